#!/usr/bin/env bash
# Fuzzes the archive reader with libFuzzer (clang, address and undefined-behaviour
# sanitizers) for a bounded time, starting from the fixture archives as seeds.
#   scripts/fuzz-zip.sh [SECONDS]   (default 45)
# A crash, hang, leak or sanitizer report fails the script; the input that caused it is
# left in build-fuzz/ as crash-*, timeout-* or leak-*.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-45}
out="$here/build-fuzz"
mkdir -p "$out/corpus"

sources=("$here"/src/zip/*.cpp "$here/src/core/text.cpp" "$here/tests/fuzz/zip_fuzzer.cpp")
headers=("$here"/src/zip/*.hpp "$here"/src/core/*.hpp)
stale=0
[ -x "$out/zip_fuzzer" ] || stale=1
for f in "${sources[@]}" "${headers[@]}"; do [ "$f" -nt "$out/zip_fuzzer" ] && stale=1; done
[ "$stale" = 0 ] || clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$here/src" "${sources[@]}" \
  -lz -lbz2 -llzma -lzstd -o "$out/zip_fuzzer"

script="$here/tests/zip/fixtures/make_fixtures.sh"
stamp=$(sha256sum "$script" | cut -c1-16)
if [ "$(cat "$out/seeds.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$out/seeds"
  "$script" "$out/seeds" seeds >/dev/null
  rm -rf "$out/seeds/src"
  echo "$stamp" >"$out/seeds.stamp"
fi

cd "$out"
./zip_fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus seeds 2>fuzz.log || { tail -60 fuzz.log; exit 1; }
grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^Done" fuzz.log || tail -3 fuzz.log
