#!/usr/bin/env bash
# Which lines of the WebView2 backend (src/shell/win/) the Windows tests execute under Wine:
# a build tree of its own with gcov's counters in the backend, the backend's tests and the
# launcher's runs with the runtime's stand-in, then mingw's gcov per file and in all.
# Not part of the test command. Needs the Linux build's demo studio, as the Windows step does.
#   scripts/windows-coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=build-windows-coverage
# One X display for every Wine program of the run (Wine's desktop stays on the first one).
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

cmake --preset windows -B "$build" -DVELMORA_WIN_COVERAGE=ON >/dev/null
nice cmake --build "$build" --target velmora-launcher webview2_standin shell_win_backend_tests shell_win_tests \
  velmora-demo-game velmora_signed_updaters
find "$build" -name '*.gcda' -delete

export WINEPREFIX=$top/$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export VELMORA_LINUX_BUILD_DIR=${VELMORA_LINUX_BUILD_DIR:-$top/build}
trap 'timeout 60 wineserver -k >/dev/null 2>&1 || true' EXIT
mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || timeout 600 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w >/dev/null 2>&1 || true
timeout 60 wineserver -p >/dev/null 2>&1 </dev/null || true
timeout 300 wine cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
ctest --test-dir "$build" -L shell -E '_NOT_BUILT' --output-on-failure

# gcov's summary of each file of the backend, then the lines of them all. A header's lines
# are counted in every object that includes it: its best object's figure is taken.
summary=$(cd "$build" && find src/shell -name '*.gcda' -path '*win*' -exec x86_64-w64-mingw32-gcov-posix -n {} + 2>/dev/null)
awk -v root="$top/src/shell/win/" '
  /^File / { file = $2; gsub(/\047/, "", file); next }
  /^Lines executed:/ && index(file, root) == 1 {
    split($2, parts, /[:%]/)
    if (!(file in total) || parts[2] > percent[file]) { percent[file] = parts[2]; total[file] = $4 }
  }
  END {
    for (file in total) {
      done += percent[file] * total[file] / 100; all += total[file]
      printf "%-24s %6.1f%% of %d\n", substr(file, length(root) + 1), percent[file], total[file]
    }
    if (all > 0) printf "src/shell/win/ in all: %.1f%% of %d lines\n", 100 * done / all, all
  }
' <<<"$summary" | sort
