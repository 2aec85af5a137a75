#!/usr/bin/env bash
# Installs a ~300 MB mixed game archive from a loopback server with install_game and
# with two peer pipelines (curl + unzip, curl | bsdtar), measured side by side by
# hyperfine, then reports install_game's peak memory against the archive size and the
# progress-event rate of the download path.
#   scripts/bench-install.sh [BUILD_DIR] [SIZE_MB] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mb=${2:-300}
runs=${3:-5}

cmake --build "$build" --target velmora-invoke install_bench install_bench_server >/dev/null

data="$build/bench-data"
archive="$data/game-$size_mb.zip"
mkdir -p "$data"
if [ ! -s "$archive" ]; then
  echo "making $archive ..."
  python3 "$here/bench/install_bench_archive.py" "$archive.part" "$size_mb"
  mv "$archive.part" "$archive"
fi
archive_bytes=$(stat -c %s "$archive")

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/install_bench_server" "$archive" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(head -1 "$work/port")/game.zip"
mkdir -p "$work/out"
args="{\"url\":\"$url\",\"destPath\":\"$work/out/velmora/Game\",\"version\":\"1.0\"}"

echo "archive: $archive_bytes bytes, $(unzip -Z1 "$archive" | wc -l) entries"
hyperfine --warmup 1 --runs "$runs" --prepare "rm -rf '$work/out' && mkdir -p '$work/out/bsdtar'" \
  -n install_game "'$build/bin/velmora-invoke' install_game '$args' >/dev/null" \
  -n "curl -o + unzip" "curl -s '$url' -o '$work/out/f.zip' && unzip -q '$work/out/f.zip' -d '$work/out/unzip'" \
  -n "curl | bsdtar" "curl -s '$url' | bsdtar -xf - -C '$work/out/bsdtar'"

# The same content must come out of every pipeline.
rm -rf "$work/out" && mkdir -p "$work/out/unzip"
"$build/bin/velmora-invoke" install_game "$args" >"$work/events"
unzip -q "$archive" -d "$work/out/unzip"
rm "$work/out/velmora/Game/.version"
diff -r "$work/out/velmora/Game" "$work/out/unzip" >/dev/null && echo "content: identical to unzip's"
echo "progress events: $(grep -c download-progress "$work/events"), last: $(grep download-progress "$work/events" | tail -1)"

rm -rf "$work/out"
/usr/bin/time -v "$build/bin/velmora-invoke" install_game "$args" >/dev/null 2>"$work/time"
rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
budget_kib=$(( (archive_bytes * 12 / 10 + (64 << 20)) / 1024 ))
echo "peak RSS: $((rss_kib / 1024)) MiB for a $((archive_bytes >> 20)) MiB archive" \
     "(budget 1.2 x archive + 64 MiB = $((budget_kib / 1024)) MiB): $([ "$rss_kib" -lt "$budget_kib" ] && echo within || echo OVER)"

"$build/bin/install_bench" --benchmark_min_time=1
