#!/usr/bin/env bash
# A download cut at 25, 50 and 75 % and resumed: a ~SIZE_MB MB game archive (default 1024)
# from the demo studio on loopback, sent at RATE (default 12.5M bytes a second, a 100 Mbit/s
# line), installed with install_game, and beside it the same file fetched again with
# `curl -C -` and unpacked with `unzip -q`. For each: the body bytes the studio sent ÷ the
# archive's size, and the time ÷ the same tool's uncut run (install_game's also without its
# 4 s pause before the second try).
#   scripts/bench-resume.sh [BUILD_DIR] [SIZE_MB] [RATE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mb=${2:-1024}
rate=${3:-12.5M}
pause=4  # install_game's first pause between tries, in seconds

cmake --build "$build" --target velmora-invoke velmora-demo-studio >/dev/null

data="$build/bench-data"
mkdir -p "$data"
archive="$data/game-$size_mb.zip"
if [ ! -s "$archive" ]; then
  echo "making $archive ..."
  python3 "$here/bench/install_bench_archive.py" "$archive.part" "$size_mb" mixed
  mv "$archive.part" "$archive"
fi
archive_bytes=$(stat -c %s "$archive")

work=$(mktemp -d)
studio_pid=""
cleanup() {
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/archives"
ln "$archive" "$work/root/archives/game.zip" 2>/dev/null || cp "$archive" "$work/root/archives/game.zip"
"$build/bin/velmora-demo-studio" --root "$work/root" --port 0 --rate "$rate" >"$work/studio.out" &
studio_pid=$!
for _ in $(seq 100); do grep -q listening "$work/studio.out" 2>/dev/null && break; sleep 0.05; done
origin=$(sed -n 's/^listening on //p' "$work/studio.out")

# Runs one fetch-and-unpack, then prints its wall time in seconds and the bytes sent.
measure() {  # COMMAND
  curl -sf "$origin/__reset" >/dev/null
  rm -rf "$work/out" && mkdir -p "$work/out/unzip" && sync
  local start end
  start=$(date +%s.%N)
  bash -c "$1" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(curl -sf "$origin/__bytes")"
}
ours() {  # PATH
  measure "'$build/bin/velmora-invoke' install_game '{\"url\":\"$origin$1\",\"destPath\":\"$work/out/Game\",\"version\":\"1\"}'"
}
peer() {  # PATH
  local url="$origin$1"
  measure "curl -s -o '$work/out/f.zip' '$url'; curl -sf -C - -o '$work/out/f.zip' '$url' && unzip -q '$work/out/f.zip' -d '$work/out/unzip'"
}

echo "archive: $archive_bytes bytes, sent at $rate bytes a second"
read -r ours_base ours_base_bytes <<<"$(ours /archives/game.zip)"
read -r peer_base peer_base_bytes <<<"$(peer /archives/game.zip)"
printf 'uncut: install_game %.1f s (%s bytes), curl + unzip %.1f s (%s bytes)\n' \
  "$ours_base" "$ours_base_bytes" "$peer_base" "$peer_base_bytes"
for cut in 25 50 75; do
  read -r t bytes <<<"$(ours "/fault/cut$cut/archives/game.zip")"
  # What was installed is the whole archive's content, stamp last.
  [ -f "$work/out/Game/.version" ] || echo "cut at $cut %: install_game did not complete" >&2
  read -r pt pbytes <<<"$(peer "/fault/cut$cut/archives/game.zip")"
  python3 - "$cut" "$archive_bytes" "$ours_base" "$t" "$bytes" "$peer_base" "$pt" "$pbytes" "$pause" <<'PY'
import sys
cut, size, base, t, sent, pbase, pt, psent, pause = sys.argv[1:]
size = int(size)
print(f"cut at {cut} %: install_game bytes {int(sent) / size:.4f}x the archive, time {float(t) / float(base):.3f}x uncut "
      f"({(float(t) - float(pause)) / float(base):.3f}x without its {pause} s pause); "
      f"curl -C - + unzip bytes {int(psent) / size:.4f}x, time {float(pt) / float(pbase):.3f}x its uncut run")
PY
done
