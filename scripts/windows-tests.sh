#!/usr/bin/env bash
# The Windows build's step of the test command: the Windows libraries (from the cache, or
# built once per version by scripts/windows-deps.sh), the windows preset's build, its tests
# under Wine, then the same black-box cases through the Linux and the Windows
# velmora-invoke, whose answers must agree (scripts/windows-compare.py).
# Needs the Linux dev build (build/) for the comparison. On a machine without mingw-w64 or
# Wine it says so and skips.
#   VELMORA_WINDOWS_BUILD_DIR  build folder (default build-windows, the preset's)
#   VELMORA_LINUX_BUILD_DIR    the Linux build to compare with (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build_dir=${VELMORA_WINDOWS_BUILD_DIR:-build-windows}
linux_dir=${VELMORA_LINUX_BUILD_DIR:-build}

for tool in x86_64-w64-mingw32-g++-posix wine wineserver wineboot timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-tests: $tool is missing; skipping the Windows build and its tests (scripts/setup.sh installs it)"
    exit 0
  fi
done

started=$SECONDS
echo "== Windows libraries"
scripts/windows-deps.sh
# The WebView2 SDK from NuGet (cached); without a NuGet client only the launcher program
# is left out of the build.
echo "== WebView2 SDK"
sdk_status=0
scripts/webview2-sdk.sh >/dev/null || sdk_status=$?
if [ "$sdk_status" -eq 3 ]; then
  echo "windows-tests: no NuGet client (dotnet); skipping the WebView2 SDK and the launcher program"
elif [ "$sdk_status" -ne 0 ]; then
  exit "$sdk_status"
fi
deps_done=$SECONDS

echo "== Windows build"
if [ "$build_dir" = build-windows ]; then
  cmake --preset windows >/dev/null
else
  cmake --preset windows -B "$build_dir" >/dev/null
fi
nice cmake --build "$build_dir"
build_done=$SECONDS

# The launcher's test with the WebView2 stand-in takes the Linux build's demo studio.
VELMORA_LINUX_BUILD_DIR=$(realpath -m "$linux_dir")
export VELMORA_LINUX_BUILD_DIR

# One wineserver for the whole run, in a private prefix inside the build tree, its output
# sent away (a wineserver holding ctest's pipes would keep ctest waiting); every Wine call
# is bounded by timeout.
export WINEPREFIX=$top/$build_dir/wine-prefix
[ "${build_dir#/}" != "$build_dir" ] && WINEPREFIX=$build_dir/wine-prefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# A launcher that cannot start (no runtime under Wine) writes its message box to its error
# stream instead of waiting for a click.
export VELMORA_FAILURE_BOX=print
# One X display for every Wine program of the run, started before the wineserver: Wine's
# desktop process keeps the display of the first program that needs one, so a program on
# a display of its own (an xvfb-run per test) would find no desktop to make windows on.
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || { echo "windows-tests: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(cat "$display_file")
  rm -f "$display_file"
fi
stop_wine() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Wine prefix"
  timeout 600 wineboot -i >"$build_dir/wineboot.log" 2>&1 || { cat "$build_dir/wineboot.log" >&2; exit 1; }
fi
# The server wineboot started ends on its own; then one that stays (-p) is started with
# its output sent away (it goes to the background by itself).
timeout 60 wineserver -w >/dev/null 2>&1 || true
timeout 60 wineserver -p >/dev/null 2>&1 </dev/null || true
# The first program of a server session starts Wine's own services, which stay for the
# session and keep the output of whoever started them: started here, with their output sent
# away, they hold none of ctest's pipes (a test's discovery would otherwise wait for them).
timeout 300 wine cmd /c exit 0 >/dev/null 2>&1 </dev/null || true

echo "== Windows tests under Wine"
ctest --test-dir "$build_dir" --output-on-failure -j 2 --timeout 600
tests_done=$SECONDS
# ctest shows no output of a skipped test: each one's reason, from the run's own log.
awk '/: Skipped$/ { getline reason; next }
     /^\[  SKIPPED \] .* \(/ && reason != "" {
       sub(/^\[  SKIPPED \] /, ""); sub(/ \(.*/, ""); print "  skipped " $0 ": " reason; reason = "" }' \
  "$build_dir/Testing/Temporary/LastTest.log"

echo "== Linux and Windows builds compared"
scripts/windows-compare.py "$linux_dir" "$build_dir"

echo "windows-tests: libraries $((deps_done - started)) s, build $((build_done - deps_done)) s," \
  "tests $((tests_done - build_done)) s, comparison $((SECONDS - tests_done)) s"

# The setup's check runs its own wineserver on a display of its own: no window of this
# run's may take the keys it sends to the setup's pages.
own_display=$xvfb_pid
stop_wine
xvfb_pid=""
[ -z "$own_display" ] || unset DISPLAY
echo "== Windows setup: signed, installed, started, updated and uninstalled under Wine"
VELMORA_WINDOWS_BUILD=$build_dir scripts/check-windows-setup.sh
