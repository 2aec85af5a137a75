#!/usr/bin/env bash
# Starts the launcher under Wine, which has no WebView2 runtime: the program must stop at
# once with the fatal report and the engine's error on its error stream, tell the player in
# a French message box that offers the runtime's download page (written to the error stream
# by the test switch instead of waiting for a click), exit with 1, and leave no process and
# no file behind (the engine's profile is made only by a runtime).
#   start-without-runtime.sh velmora-launcher.exe
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")/../../.." && pwd)
run=$here/tools/wine/run.sh
: "${WINEPREFIX:=$(cd "$(dirname "$exe")/.." && pwd)/wine-prefix}"
export WINEPREFIX WINEDEBUG=-all
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A prefix made beforehand, so that what appears below comes from the launcher alone.
VELMORA_WINE_TIMEOUT=120 "$run" cmd /c exit >/dev/null 2>&1 || true
touch "$work/before"
sleep 1

# On a display, as a user's start would have one: the run's own when it has one (Wine's
# desktop process is already on it), else one of its own.
display=("$(dirname "$0")/on-display.sh")
status=0
VELMORA_FAILURE_BOX=print VELMORA_WINE_TIMEOUT=120 "${display[@]}" "$run" "$exe" >"$work/out" 2>"$work/err" || status=$?
# Wine's own messages are not the program's; its C runtime ends lines with CR LF.
tr -d '\r' <"$work/err" | grep -v -E '^(wine: |[0-9a-f]{4}:(err|fixme|warn):|X connection to .* broken)' >"$work/report" || true
echo "exit status: $status"
echo "error stream:"
cat "$work/report"

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
[ "$status" -eq 1 ] || fail "exit status $status, not 1"
prefix='error while running the Velmora Launcher application: no Microsoft Edge WebView2 runtime is installed: '
grep -qF "$prefix" "$work/report" || fail "no fatal report naming the missing runtime"
# The engine's error follows the report: the system's text and the HRESULT's code.
grep -qE "^${prefix//./\\.}.+ \(HRESULT 0x80070002\)\$" "$work/report" || fail "the engine's error does not follow the report"
box='failure box (yes opens the download page): Velmora Launcher ne peut pas démarrer : le runtime Microsoft Edge WebView2'
grep -qF "$box" "$work/report" || fail "no message box offering the runtime's download page"
grep -qF "Détail technique : no Microsoft Edge WebView2 runtime is installed: " "$work/report" ||
  fail "the message box does not carry the technical text"
[ "$(grep -c . "$work/report")" -eq 2 ] || fail "more than the box and the report line"
[ ! -s "$work/out" ] || fail "output on the standard stream"

# Nothing left running, nothing written into the prefix's user folders or drive C.
sleep 2
# Only a process whose program is the launcher counts: other tests that run beside this one
# name the launcher's file in their arguments.
ps -eo args= | awk '$1 ~ /velmora-launcher\.exe$/' >"$work/running"
if [ -s "$work/running" ]; then
  fail "a launcher process is still running: $(cat "$work/running")"
fi
left=$(find "$WINEPREFIX/drive_c" -newer "$work/before" \( -type f -o -type d \) \
  ! -path '*/windows/*' ! -path '*/Temp' ! -path '*/Temp/*' 2>/dev/null | head -20)
[ -z "$left" ] || fail "files left behind: $left"
exit $((failures > 0))
