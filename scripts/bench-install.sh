#!/usr/bin/env bash
# Installs game archives from a loopback server with install_game and with two peer
# pipelines (curl -o + unzip -q, curl | bsdtar), measured side by side by hyperfine, and
# prints install_game's speed as ratios against both peers from that one run; then checks
# install_game's peak memory against the archive size, and reports the progress-event
# rate of the download path. Two archives: a ~SIZE_MB MB mixed game (large blobs and a
# few thousand scripts) and a ~180 MB one of ~20,000 small files. Last, the mixed archive
# with a memory budget of SPILL_MB MiB, far below its size, so it spills to a file in the
# cache folder: time against the in-memory run, and the peak of the memory it holds
# (anonymous, shared and in-memory files) against the budget + 64 MiB. ONLY=spill runs that part alone.
#   scripts/bench-install.sh [BUILD_DIR] [SIZE_MB] [RUNS] [ONLY] [SPILL_MB]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mb=${2:-300}
runs=${3:-5}
only=${4:-all}
spill_mb=${5:-64}
small_mb=180

cmake --build "$build" --target velmora-invoke install_bench install_bench_server >/dev/null

data="$build/bench-data"
mkdir -p "$data"
make_archive() {  # PATH SIZE_MB KIND
  if [ ! -s "$1" ]; then
    echo "making $1 ..."
    python3 "$here/bench/install_bench_archive.py" "$1.part" "$2" "$3"
    mv "$1.part" "$1"
  fi
}
mixed="$data/game-$size_mb.zip"
small="$data/small-files-$small_mb.zip"
make_archive "$mixed" "$size_mb" mixed
[ "$only" = spill ] || make_archive "$small" "$small_mb" small

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_archive() {  # ARCHIVE
  local archive=$1
  local archive_bytes
  archive_bytes=$(stat -c %s "$archive")
  "$build/bin/install_bench_server" "$archive" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  local url="http://127.0.0.1:$(head -1 "$work/port")/game.zip"
  local args="{\"url\":\"$url\",\"destPath\":\"$work/out/velmora/Game\",\"version\":\"1.0\"}"
  mkdir -p "$work/out"

  echo
  echo "== $(basename "$archive"): $archive_bytes bytes, $(unzip -Z1 "$archive" | wc -l) entries"
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
    --prepare "rm -rf '$work/out' && mkdir -p '$work/out/bsdtar' && sync" \
    -n install_game "'$build/bin/velmora-invoke' install_game '$args' >/dev/null" \
    -n "curl -o + unzip" "curl -s '$url' -o '$work/out/f.zip' && unzip -q '$work/out/f.zip' -d '$work/out/unzip'" \
    -n "curl | bsdtar" "curl -s '$url' | bsdtar -xf - -C '$work/out/bsdtar'"
  python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours = results["install_game"]
for peer in ("curl | bsdtar", "curl -o + unzip"):
    print(f"install_game vs {peer}: {results[peer]['mean'] / ours['mean']:.2f}x faster (mean wall time; "
          f"median {results[peer]['median'] / ours['median']:.2f}x; "
          f"CPU user+sys {(results[peer]['user'] + results[peer]['system']) / (ours['user'] + ours['system']):.2f}x)")
PY

  # The same content must come out of every pipeline.
  rm -rf "$work/out" && mkdir -p "$work/out/unzip"
  "$build/bin/velmora-invoke" install_game "$args" >"$work/events"
  unzip -q "$archive" -d "$work/out/unzip"
  rm "$work/out/velmora/Game/.version"
  if diff -r "$work/out/velmora/Game" "$work/out/unzip" >/dev/null; then
    echo "content: identical to unzip's"
  else
    echo "content: DIFFERS from unzip's"
  fi
  echo "progress events: $(grep -c download-progress "$work/events"), last: $(grep download-progress "$work/events" | tail -1)"

  rm -rf "$work/out"
  /usr/bin/time -v "$build/bin/velmora-invoke" install_game "$args" >/dev/null 2>"$work/time"
  local rss_kib budget_kib
  rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  budget_kib=$(( (archive_bytes * 12 / 10 + (64 << 20)) / 1024 ))
  echo "peak RSS: $((rss_kib / 1024)) MiB for a $((archive_bytes >> 20)) MiB archive" \
       "(budget 1.2 x archive + 64 MiB = $((budget_kib / 1024)) MiB): $([ "$rss_kib" -lt "$budget_kib" ] && echo within || echo OVER)"

  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  rm -rf "$work/out"
}

start_server() {  # ARCHIVE; sets url
  "$build/bin/install_bench_server" "$1" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  url="http://127.0.0.1:$(head -1 "$work/port")/game.zip"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Runs a command and prints the peak of the memory it holds that no file on disk backs
# (KiB), sampled from /proc through the whole run: anonymous (RssAnon) and shared
# (RssShmem) resident memory, plus its open in-memory files, where a body held in memory
# lives before it is mapped.
peak_held_kib() {
  "$@" >/dev/null &
  local pid=$! peak=0 value fd target
  while kill -0 "$pid" 2>/dev/null; do
    value=$(awk '/^(RssAnon|RssShmem):/ {sum += $2} END {print sum + 0}' "/proc/$pid/status" 2>/dev/null || echo 0)
    for fd in /proc/"$pid"/fd/*; do
      target=$(readlink "$fd" 2>/dev/null) || continue
      case $target in
        /memfd:*) value=$((value + $(stat -L -c %s "$fd" 2>/dev/null || echo 0) / 1024)) ;;
      esac
    done
    if [ "$value" -gt "$peak" ]; then peak=$value; fi
    sleep 0.01
  done
  wait "$pid" || true
  echo "$peak"
}

# The same archive held in memory and spilled past a small budget (test builds read the
# budget from VELMORA_MEMORY_BUDGET), in one hyperfine run.
bench_spill() {  # ARCHIVE
  local archive=$1 archive_bytes budget=$((spill_mb << 20))
  archive_bytes=$(stat -c %s "$archive")
  start_server "$archive"
  local args="{\"url\":\"$url\",\"destPath\":\"$work/out/velmora/Game\",\"version\":\"1.0\"}"
  local held="env VELMORA_MEMORY_BUDGET=$((1 << 50)) XDG_CACHE_HOME=$work/cache"
  local spilled="env VELMORA_MEMORY_BUDGET=$budget XDG_CACHE_HOME=$work/cache"
  mkdir -p "$work/out" "$work/cache"

  echo
  echo "== $(basename "$archive") spilled past a $spill_mb MiB budget: $archive_bytes bytes"
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/spill.json" \
    --prepare "rm -rf '$work/out' && mkdir -p '$work/out' && sync" \
    -n "in memory" "$held '$build/bin/velmora-invoke' install_game '$args' >/dev/null" \
    -n "spilled" "$spilled '$build/bin/velmora-invoke' install_game '$args' >/dev/null"
  python3 - "$work/spill.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
held, spilled = results["in memory"], results["spilled"]
print(f"spilled vs in memory: {spilled['mean'] / held['mean']:.2f}x the time (mean wall time; "
      f"median {spilled['median'] / held['median']:.2f}x)")
PY

  rm -rf "$work/out"
  local held_kib spilled_kib limit_kib=$(((budget + (64 << 20)) / 1024))
  # shellcheck disable=SC2086
  held_kib=$(peak_held_kib $held "$build/bin/velmora-invoke" install_game "$args")
  rm -rf "$work/out"
  # shellcheck disable=SC2086
  spilled_kib=$(peak_held_kib $spilled "$build/bin/velmora-invoke" install_game "$args")
  echo "peak memory held (anonymous, shared and in-memory files): in memory $((held_kib / 1024)) MiB, spilled $((spilled_kib / 1024)) MiB" \
       "(budget $spill_mb MiB + 64 MiB = $((limit_kib / 1024)) MiB): $([ "$spilled_kib" -le "$limit_kib" ] && echo within || echo OVER)"
  echo "cache folder afterwards: $(find "$work/cache" -type f | wc -l) files"
  stop_server
  rm -rf "$work/out"
}

if [ "$only" != spill ]; then
  bench_archive "$mixed"
  bench_archive "$small"
fi
bench_spill "$mixed"

if [ "$only" != spill ]; then
  echo
  "$build/bin/install_bench" --benchmark_min_time=1
fi
