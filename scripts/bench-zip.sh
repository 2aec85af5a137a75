#!/usr/bin/env bash
# Extraction speed of the archive reader beside `unzip -q` and `bsdtar -xf` on the same
# ~300 MB mixed archive, in the same run. Each extractor runs RUNS times into a fresh
# folder; the best wall time counts (all read the archive from the page cache).
#   scripts/bench-zip.sh [BUILD_DIR] [SIZE_MB] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mb=${2:-300}
runs=${3:-3}

cmake --build "$build" --target zip_extract >/dev/null
data="$build/bench-data"
archive="$data/zip-mixed-$size_mb.zip"
mkdir -p "$data"
if [ ! -s "$archive" ]; then
  echo "making $archive ..."
  python3 "$here/bench/zip_bench_archive.py" "$archive.part" "$size_mb"
  mv "$archive.part" "$archive"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$archive" >/dev/null  # into the page cache

best() {  # best COMMAND...: "wall cpu" seconds of the fastest of RUNS runs
  local best="" t
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir "$work/out" && sync
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null
    t=$(awk '{ printf "%s %.2f", $1, $2 + $3 }' "$work/time")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[1] < y[1]) }'; then
      best=$t
    fi
  done
  echo "$best"
}

read -r ours ours_cpu <<<"$(best "$build/bin/zip_extract" "$archive" "$work/out")"
output_bytes=$(du -sb "$work/out" | cut -f1)
files=$(find "$work/out" -type f | wc -l)
read -r unzip_s unzip_cpu <<<"$(best unzip -q "$archive" -d "$work/out")"
read -r bsdtar_s bsdtar_cpu <<<"$(best bsdtar -xf "$archive" -C "$work/out")"

rate() { awk -v n="$output_bytes" -v s="$1" 'BEGIN { printf "%.1f", n / 1e6 / s }'; }
echo "archive $(stat -c %s "$archive") bytes, $files files, $output_bytes bytes of output, best of $runs"
printf '%-12s %8s s wall %8s MB/s %8s s cpu\n' "zip_extract" "$ours" "$(rate "$ours")" "$ours_cpu"
printf '%-12s %8s s wall %8s MB/s %8s s cpu\n' "unzip -q" "$unzip_s" "$(rate "$unzip_s")" "$unzip_cpu"
printf '%-12s %8s s wall %8s MB/s %8s s cpu\n' "bsdtar -xf" "$bsdtar_s" "$(rate "$bsdtar_s")" "$bsdtar_cpu"
awk -v o="$ours" -v u="$unzip_s" -v t="$bsdtar_s" \
  'BEGIN { printf "zip_extract runs at %.2fx the speed of unzip and %.2fx that of bsdtar\n", u / o, t / o }'
