#!/usr/bin/env bash
# Checks the house style and runs clang-tidy's bug and performance checks.
#   scripts/lint.sh [BUILD_DIR]     BUILD_DIR holds compile_commands.json (default: build)
# Formatting is checked on every C/C++ file; clang-tidy runs over the product and its tools.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}

echo "-- clang-format"
git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "-- clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 1
fi
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "^$root/(src|tools)/" >"$build/clang-tidy.log" 2>&1 || {
  grep -E '(warning|error): ' "$build/clang-tidy.log" | sort -u >&2
  exit 1
}
echo "clean"
