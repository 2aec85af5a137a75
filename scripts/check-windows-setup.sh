#!/usr/bin/env bash
# Checks the Windows setup under Wine, signed with a test certificate made by openssl:
# the signatures of the launcher, the uninstaller and the setup (and that a tampered copy
# fails), the shipped program (no symbol table, its version block, its 16-pixel icon), a
# silent install (files, Start menu shortcut, installed programs entry), the installed
# launcher's start without the WebView2 runtime, the setup's updater mode, its pages (texts,
# sizes, the runtime's offer through a stand-in of Microsoft's bootstrapper, the finish page,
# the desktop shortcut), an uninstall while the launcher runs, and a silent uninstall that
# leaves the player's games alone. Prints the setup's size and the install and uninstall times.
#
#   VELMORA_WINDOWS_BUILD   the Windows build tree (default: build-windows)
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

# The launcher may open a window: run under Xvfb when there is no display.
if [ -z "${DISPLAY:-}" ] && [ -z "${VELMORA_SETUP_CHECK_XVFB:-}" ]; then
  export VELMORA_SETUP_CHECK_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$self" "$@"
fi

build=${VELMORA_WINDOWS_BUILD:-build-windows}
build=$(cd "$build" 2>/dev/null && pwd) || {
  echo "check-windows-setup: no Windows build in ${VELMORA_WINDOWS_BUILD:-build-windows}: build it first" >&2
  exit 1
}
if [ ! -f "$build/bin/velmora-launcher.exe" ]; then
  # The launcher program needs the WebView2 SDK, which comes through NuGet.
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "check-windows-setup: no NuGet client (dotnet), so no velmora-launcher.exe: the setup is not checked"
    exit 0
  fi
  if grep -qx 'VELMORA_BUILD_SHELL:BOOL=OFF' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "check-windows-setup: $build is configured without the launcher program (VELMORA_BUILD_SHELL=OFF):" \
      "the setup is not checked"
    exit 0
  fi
fi
version=$(sed -n 's/^project(velmora_launcher VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' CMakeLists.txt)

failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-setup-check.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No Mono or Gecko prompts; winemenubuilder would copy the shortcut into this machine's
# menus, winebrowser open pages in its browser.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winebrowser.exe=d"
# The launcher is a test build: a start-up failure (no runtime under Wine) is written to
# the error stream instead of waiting on its message box.
export VELMORA_FAILURE_BOX=print
cleanup() {
  [ -z "${bootstrappers_pid:-}" ] || kill "$bootstrappers_pid" 2>/dev/null || true
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The test certificate: the demo code-signing certificate the Windows build makes for its
# updater check (cmake/DemoCodeSigning.cmake), so the launcher built beside this setup
# accepts it as its updater. The key gets a password here, as a studio's would have.
certificate=$build/demo-keys/publisher.crt
if [ ! -f "$certificate" ] || [ ! -f "$build/demo-keys/publisher.key" ]; then
  echo "check-windows-setup: no demo code-signing certificate in $build/demo-keys/: configure the windows" \
    "preset without VELMORA_PUBLISHER_IDENTITY first" >&2
  exit 1
fi
openssl rand -hex 16 >"$work/password"
openssl pkey -in "$build/demo-keys/publisher.key" -aes256 -passout "file:$work/password" -out "$work/publisher.key"

echo "== setup, signed with the test certificate"
export VELMORA_SIGN_CERT=$certificate VELMORA_SIGN_KEY=$work/publisher.key VELMORA_SIGN_PASSWORD_FILE=$work/password
unset VELMORA_SIGN_PKCS12 VELMORA_SIGN_PASSWORD VELMORA_SIGN_TIMESTAMP_URL
VELMORA_WINDOWS_BUILD=$build scripts/package-windows.sh
setup=$build/packages/VelmoraLauncher-Setup-$version.exe
signed_launcher=$build/packages/stage/velmora-launcher.exe

# The helper that reads the setup's pages and stands in for a running launcher and for
# Microsoft's bootstrapper (packaging/windows/check/setup-probe.c); windowed like them, so
# Wine opens no console for it.
probe_exe=$work/setup-probe.exe
x86_64-w64-mingw32-gcc -municode -mwindows -O2 -s -Wall -Wextra -Werror packaging/windows/check/setup-probe.c \
  -o "$probe_exe" -lversion

w() { timeout --kill-after=10 "${WINE_TIMEOUT:-120}" wine "$@"; }

verify() { osslsigncode verify -CAfile "$certificate" -in "$1" >"$work/verify.log" 2>&1; }
tampered_fails() {  # FILE: a copy with one byte changed in the middle must fail verification
  local copy=$work/tampered.exe middle byte
  cp "$1" "$copy"
  middle=$(($(stat -c %s "$copy") / 2))
  byte=$(od -An -tu1 -j "$middle" -N1 "$copy" | tr -d ' ')
  printf "\\x$(printf %02x $((byte ^ 0xff)))" | dd of="$copy" bs=1 seek="$middle" conv=notrunc status=none
  ! cmp -s "$1" "$copy" && ! verify "$copy"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

echo "== signatures"
check "the launcher's signature verifies" verify "$signed_launcher"
check "the setup's signature verifies" verify "$setup"
check "a tampered launcher fails verification" tampered_fails "$signed_launcher"
check "a tampered setup fails verification" tampered_fails "$setup"

echo "== the shipped program"
# PE header: the COFF symbol table's offset and count (both 0 when fully stripped).
symbols() { python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
print(*struct.unpack_from("<II", data, pe + 12))' "$1"; }
check "the shipped launcher has no symbol table" [ "$(symbols "$signed_launcher")" = "0 0" ]
x86_64-w64-mingw32-strip --strip-debug -o "$work/debug-stripped.exe" "$build/bin/velmora-launcher.exe"
echo "     program: $(stat -c %s "$signed_launcher") bytes shipped; $(stat -c %s "$work/debug-stripped.exe") with" \
  "its symbol table ($(symbols "$work/debug-stripped.exe" | cut -d' ' -f2) records)"
# The 16-pixel image of the icon group is the drawing made for that size, pixel for pixel.
icotool -x -w 16 -o "$work/icon-16.png" "$build/src/app/velmora-launcher.ico"
convert -background none +antialias MVG:assets/icons/velmora-launcher-16.mvg PNG32:"$work/drawn-16.png"
same_pixels() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }
check "the 16-pixel icon is the one drawn at 16 pixels" same_pixels "$work/icon-16.png" "$work/drawn-16.png"

echo "== Wine prefix"
mkdir -p "$WINEPREFIX"
timeout 300 wineboot -i >/dev/null 2>&1 || true
# Wine links the user's Desktop and documents to this machine's home: make them the prefix's own.
for folder in "$WINEPREFIX"/drive_c/users/*/*; do
  if [ -L "$folder" ]; then rm "$folder" && mkdir "$folder"; fi
done
timeout 30 wineserver -p >/dev/null 2>&1 </dev/null || true
# The first windowed program starts Wine's desktop (about 14 s here): not the setup's time.
w rundll32.exe >/dev/null 2>&1 || true
# Wine's own paths for this user, as the setup sees them.
win_path() { w cmd /C echo "$1" 2>/dev/null | tr -d '\r'; }
local_appdata=$(win_path '%LOCALAPPDATA%')
appdata=$(win_path '%APPDATA%')
install_win="$local_appdata\\Programs\\Velmora Launcher"
install_dir=$(winepath -u "$install_win" 2>/dev/null)
shortcut=$(winepath -u "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Velmora Launcher.lnk" 2>/dev/null)
desktop_shortcut=$(winepath -u "$(win_path '%USERPROFILE%')\\Desktop\\Velmora Launcher.lnk" 2>/dev/null)
launcher_data=$(winepath -u "$local_appdata\\velmora-launcher" 2>/dev/null)
games=$WINEPREFIX/drive_c/VELMORA_LAUNCHER/jeux
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoraLauncher'

# A game the player installed earlier, which the uninstaller must leave alone.
mkdir -p "$games/brume/data"
printf 'MZ demo game\n' >"$games/brume/brume.exe"
printf '1.0.0' >"$games/brume/.version"
printf 'niveau 1\n' >"$games/brume/data/level-1.txt"
games_before=$(cd "$games" && find . -type f -exec sha256sum {} + | sort)

echo "== silent install"
# The yardstick for the times below: a windowed Wine program that does nothing (rundll32
# without arguments), in the same prefix at the same moment; the second of two runs, as
# the first may pay for starting Wine's desktop.
for _ in 1 2; do
  start=$(now_ms)
  w rundll32.exe >/dev/null 2>&1 || true
  bare_ms=$(($(now_ms) - start))
done
start=$(now_ms)
install_rc=0
w "$setup" /S || install_rc=$?
install_ms=$(($(now_ms) - start))
check "the silent setup ends with 0" [ "$install_rc" -eq 0 ]
check "the launcher is installed, byte for byte the signed one" cmp -s "$signed_launcher" "$install_dir/velmora-launcher.exe"
check "WebView2Loader.dll is installed beside it" cmp -s "$build/bin/WebView2Loader.dll" "$install_dir/WebView2Loader.dll"
check "the uninstaller is installed" [ -f "$install_dir/uninstall.exe" ]
check "nothing else is installed" [ "$(ls "$install_dir" | sort | tr '\n' ' ')" = "WebView2Loader.dll uninstall.exe velmora-launcher.exe " ]
cp "$install_dir/uninstall.exe" "$work/uninstall.exe"
check "the uninstaller's signature verifies" verify "$work/uninstall.exe"
check "a tampered uninstaller fails verification" tampered_fails "$work/uninstall.exe"

check "the Start menu shortcut exists" [ -f "$shortcut" ]
# A shell link holds its target's path and its working folder as text (ANSI or UTF-16).
{ strings -a "$shortcut"; strings -a -el "$shortcut"; } >"$work/shortcut.txt"
# A line that is the path, maybe after the one length byte that strings keeps.
shortcut_holds() { WANT=$1 awk '$0 == ENVIRON["WANT"] || substr($0, 2) == ENVIRON["WANT"] { found = 1 } END { exit !found }' "$work/shortcut.txt"; }
check "the shortcut starts the installed launcher" shortcut_holds "$install_win\\velmora-launcher.exe"
check "the shortcut starts it in its own folder (where its updater file goes)" shortcut_holds "$install_win"
check "a silent install makes no desktop shortcut" [ ! -e "$desktop_shortcut" ]
version_value() { w "$probe_exe" version "$(winepath -w "$install_dir/velmora-launcher.exe")" "$1" 2>/dev/null | tr -d '\r'; }
check "the program's version block holds its copyright line" [ "$(version_value LegalCopyright)" = "© 2026 Velmora" ]

w reg query "$key" >"$work/reg.txt" 2>/dev/null || true
tr -d '\r' <"$work/reg.txt" >"$work/reg-unix.txt"
value() { sed -n "s/^    $1    REG_[A-Z_]*    //p" "$work/reg-unix.txt"; }
has_value() {  # NAME EXPECTED
  local got
  got=$(value "$1")
  [ "$got" = "$2" ] || { echo "     $1 is '$got', expected '$2'"; return 1; }
}
echo "installed programs entry:"
sed -n 's/^    /     /p' "$work/reg-unix.txt"
check "DisplayName" has_value DisplayName "Velmora Launcher"
check "Publisher" has_value Publisher "Velmora"
check "DisplayVersion" has_value DisplayVersion "$version"
check "DisplayIcon" has_value DisplayIcon "$install_win\\velmora-launcher.exe,0"
check "InstallLocation" has_value InstallLocation "$install_win"
check "UninstallString" has_value UninstallString "\"$install_win\\uninstall.exe\""
check "QuietUninstallString" has_value QuietUninstallString "\"$install_win\\uninstall.exe\" /S"
check "NoModify" has_value NoModify 0x1
check "NoRepair" has_value NoRepair 0x1
installed_kib=$(($(du -cb "$install_dir"/* | tail -1 | cut -f1) / 1024))
check "EstimatedSize is the installed size in KiB" has_value EstimatedSize "$(printf '0x%x' "$installed_kib")"

echo "== the installed launcher starts (no WebView2 runtime under Wine)"
set +e
(cd "$install_dir" && WINE_TIMEOUT=60 w velmora-launcher.exe) >"$work/launcher.out" 2>"$work/launcher.err"
launcher_rc=$?
set -e
echo "     exit code $launcher_rc; standard error: $(head -c 400 "$work/launcher.err")"
failed_by_itself() { [ "$launcher_rc" -ne 0 ] && [ "$launcher_rc" -lt 124 ]; }
check "the launcher exits non-zero (not killed by the time limit)" failed_by_itself
check "the launcher reports that running the application failed" \
  grep -q "^error while running the Velmora Launcher application: ." "$work/launcher.err"

# The updater ends after restarting the launcher, which fails at once without the runtime.
updater_done() {
  for _ in $(seq 60); do
    w tasklist 2>/dev/null | grep -qi 'VELMORALAUNCHER_UPDATE\|velmora-launcher' || break
    sleep 0.5
  done
}
echo "== updater mode: the setup under the updater's name, started as the launcher starts it"
rm "$install_dir/WebView2Loader.dll"
cp "$setup" "$install_dir/VELMORALAUNCHER_UPDATE.exe"
(cd "$install_dir" && w cmd /C start VELMORALAUNCHER_UPDATE.exe)
for _ in $(seq 120); do
  [ -f "$install_dir/WebView2Loader.dll" ] && break
  sleep 0.5
done
updater_done
check "the updater reinstalled the launcher's files, silently" cmp -s "$build/bin/WebView2Loader.dll" "$install_dir/WebView2Loader.dll"
check "the updater kept the install where it was" has_value InstallLocation "$install_win"

echo "== self-update: the launcher's own command downloads, checks and starts the setup"
studio_program=${VELMORA_LINUX_BUILD_DIR:-build}/bin/velmora-demo-studio
if [ ! -x "$build/bin/velmora-invoke.exe" ] || [ ! -x "$studio_program" ]; then
  echo "     skipped: needs $build/bin/velmora-invoke.exe and the Linux build's velmora-demo-studio"
else
  # The demo studio serves the signed setup as the Windows updater, an unsigned copy, and a
  # copy signed with another key (Wine's trust check takes any root: the signer pin refuses it).
  studio=$work/studio
  mkdir -p "$studio"
  scripts/demo-content.sh launcher "$studio" 2.1.0 windows
  scripts/demo-content.sh windows-updater "$studio" "$setup"
  osslsigncode remove-signature -in "$setup" -out "$studio/unsigned.exe" >/dev/null
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Velmora Demo Publisher/O=Velmora" \
      -addext "extendedKeyUsage=codeSigning" -keyout other.key -out other.crt 2>/dev/null
  )
  cp "$setup" "$studio/other.exe"
  VELMORA_SIGN_CERT=$work/other.crt VELMORA_SIGN_KEY=$work/other.key VELMORA_SIGN_PASSWORD_FILE='' \
    packaging/windows/sign.sh "$studio/other.exe" >/dev/null
  "$studio_program" --root "$studio" --port 0 >"$work/studio.out" 2>&1 &
  studio_pid=$!
  for _ in $(seq 50); do grep -q '^listening on ' "$work/studio.out" && break; sleep 0.1; done
  origin=$(sed -n 's/^listening on //p' "$work/studio.out")
  update_from() {  # PATH: update_launcher from the install folder, as the launcher runs
    (cd "$install_dir" && WINE_TIMEOUT=120 w "$build/bin/velmora-invoke.exe" update_launcher "{\"url\": \"$origin/$1\"}") \
      >"$work/invoke.out" 2>&1
  }
  rm -f "$install_dir/WebView2Loader.dll" "$install_dir/VELMORALAUNCHER_UPDATE.exe"
  refused() { ! update_from "$1" && grep -q 'failed verification' "$work/invoke.out"; }
  check "an unsigned updater is refused" refused unsigned.exe
  check "an updater signed with another key is refused" refused other.exe
  check "  and neither was started" [ ! -f "$install_dir/WebView2Loader.dll" ]
  handed_over() { update_from updater/windows/VELMORALAUNCHER_UPDATE.exe; }
  check "the studio's signed setup is accepted, started, and the command ends the process with 0" handed_over
  for _ in $(seq 120); do
    [ -f "$install_dir/WebView2Loader.dll" ] && break
    sleep 0.5
  done
  updater_done
  check "the setup it started updated the install silently" cmp -s "$build/bin/WebView2Loader.dll" "$install_dir/WebView2Loader.dll"
  check "the updater file is the studio's setup" cmp -s "$setup" "$install_dir/VELMORALAUNCHER_UPDATE.exe"
  kill "$studio_pid" 2>/dev/null || true
  wait "$studio_pid" 2>/dev/null || true
fi

echo "== the setup's pages and the WebView2 runtime"
caption="Installation de Velmora Launcher"
setup_windows() { xdotool search --onlyvisible --name "^$caption" 2>/dev/null || true; }
# The controls of the windows whose title starts with $1, as "class|visible|enabled|checked|text".
page_texts() { { w "$probe_exe" texts "$1" 2>/dev/null || true; } | tr -d '\r'; }
# Runs the setup with its pages, pressing Enter on the welcome and folder pages (their
# controls saved in welcome.txt and directory.txt), answering the runtime message, when it
# shows, with the key ANSWER (n: No, Return: Yes), saving the finish page's controls in
# finish.txt and pressing Enter there; prints "message" when the runtime message showed.
install_with_pages() {  # ANSWER
  local pid shown=no window ids
  rm -f "$install_dir/WebView2Loader.dll" "$work/finish.txt"
  w "$setup" >/dev/null 2>&1 &
  pid=$!
  for page in welcome directory; do
    for _ in $(seq 120); do [ -n "$(setup_windows)" ] && break; sleep 0.5; done
    window=$(setup_windows | head -1)
    page_texts "$caption" >"$work/$page.txt"
    xdotool key --window "$window" Return 2>/dev/null
    sleep 1
  done
  for _ in $(seq 120); do [ -f "$install_dir/WebView2Loader.dll" ] && break; sleep 0.5; done
  # The message follows the files at once; a busy machine gets a few seconds.
  for _ in $(seq 16); do
    ids=$(setup_windows)
    if [ "$(echo "$ids" | grep -c .)" -ge 2 ]; then
      shown=message
      xdotool key --window "$(echo "$ids" | tail -1)" "$1" 2>/dev/null
      break
    fi
    sleep 0.5
  done
  for _ in $(seq 120); do
    page_texts "$caption" >"$work/finish.txt"
    grep -q "|Fin de l'installation" "$work/finish.txt" && break
    sleep 0.5
  done
  for _ in $(seq 60); do
    kill -0 "$pid" 2>/dev/null || break
    ids=$(setup_windows)
    [ "$(echo "$ids" | grep -c .)" -eq 1 ] && xdotool key --window "$ids" Return 2>/dev/null
    sleep 1
  done
  wait "$pid" 2>/dev/null || true
  echo "$shown"
}
shows() { grep -q "^[^|]*|1|[01]|[01]|.*$1" "$2"; }  # TEXT FILE: a visible control holds TEXT
launch_box() { grep "|Lancer Velmora Launcher$" "$work/finish.txt" | cut -d'|' -f3,4; }  # enabled|checked
webview2='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
set_pv() { w reg add "$1\\$webview2" /v pv /t REG_SZ /d "$2" /f >/dev/null 2>&1; }
check "no runtime: the setup offers to install it" [ "$(install_with_pages n)" = message ]
check "  and installs all the same" cmp -s "$build/bin/WebView2Loader.dll" "$install_dir/WebView2Loader.dll"
check "the welcome page says what the setup does, for this user only" \
  shows "pour votre compte Windows seulement : aucun droit d'administrateur" "$work/welcome.txt"
check "  and not the stock advice to close programs to update system files" \
  bash -c "! grep -q 'fichiers système' '$work/welcome.txt'"
check "the folder page writes sizes as French does (6,1 Mo)" shows "Espace requis : [0-9]*\(,[0-9] Mo\| Ko\)$" "$work/directory.txt"
check "  with the free space too" shows "Espace disponible : [0-9]*,[0-9] [MGT]o$" "$work/directory.txt"
check "  and shows no size with a decimal point" bash -c "! grep -q '^[^|]*|1|.*[0-9]\.[0-9] [KMGT]o$' '$work/directory.txt'"
check "declined: the finish page's launch box is off" [ "$(launch_box)" = "0|0" ]
check "  and the page says why" shows "n'est pas installé.*la case « Lancer Velmora Launcher » est désactivée" "$work/finish.txt"
check "the finish page offers a desktop shortcut, which was made" [ -f "$desktop_shortcut" ]
set_pv 'HKLM\SOFTWARE\WOW6432Node' 0.0.0.0
check "a runtime recorded as 0.0.0.0 counts as none" [ "$(install_with_pages n)" = message ]
set_pv 'HKCU\Software' 131.0.2903.70
check "a per-user runtime (HKCU) is found: no message" [ "$(install_with_pages n)" = no ]
check "  and the finish page's launch box is on" [ "$(launch_box)" = "1|1" ]
w reg delete "HKCU\\Software\\$webview2" /f >/dev/null 2>&1
set_pv 'HKLM\SOFTWARE\WOW6432Node' 131.0.2903.70
check "a machine-wide runtime (HKLM, WOW6432Node) is found: no message" [ "$(install_with_pages n)" = no ]
w reg delete "HKLM\\SOFTWARE\\WOW6432Node\\$webview2" /f >/dev/null 2>&1

echo "== the runtime's bootstrapper, from a stand-in of Microsoft's link on loopback"
# The stand-in records the runtime for this user and its command line, as the real one
# installs it. Wine takes any root, so a certificate named as Microsoft's signs the good one.
bootstrappers=$work/bootstrappers
mkdir -p "$bootstrappers"
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Microsoft Corporation/O=Microsoft Corporation" \
    -addext "extendedKeyUsage=codeSigning" -keyout microsoft.key -out microsoft.crt 2>/dev/null
)
cp "$probe_exe" "$bootstrappers/unsigned.exe"
cp "$probe_exe" "$bootstrappers/microsoft.exe"
cp "$probe_exe" "$bootstrappers/velmora.exe"
VELMORA_SIGN_CERT=$work/microsoft.crt VELMORA_SIGN_KEY=$work/microsoft.key VELMORA_SIGN_PASSWORD_FILE='' \
  packaging/windows/sign.sh "$bootstrappers/microsoft.exe" >/dev/null
packaging/windows/sign.sh "$bootstrappers/velmora.exe" >/dev/null
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$bootstrappers" >"$work/bootstrappers.out" 2>&1 &
bootstrappers_pid=$!
for _ in $(seq 50); do grep -q 'port [0-9]' "$work/bootstrappers.out" && break; sleep 0.1; done
bootstrapper_origin=http://127.0.0.1:$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/bootstrappers.out" | head -1)
ran=$WINEPREFIX/drive_c/bootstrapper-ran.txt
accept_from() {  # FILE: the setup's pages, the offer accepted, the bootstrapper taken from FILE
  rm -f "$ran"
  w reg delete "HKCU\\Software\\$webview2" /f >/dev/null 2>&1 || true
  # As in the other checks' command substitutions: a window that closes between its search
  # and its key is not a failure of the setup, so the pages' driver never ends the script.
  VELMORA_TEST_WEBVIEW2_BOOTSTRAPPER_URL=$bootstrapper_origin/$1 install_with_pages Return >/dev/null || true
}
accept_from microsoft.exe
ran_with() { [ -f "$ran" ] && iconv -f UTF-16LE -t UTF-8 "$ran" | grep -q '" /silent /install$'; }
check "accepted: Microsoft's signed bootstrapper is downloaded and run silently" ran_with
check "  the runtime is then found and the launch box is on" [ "$(launch_box)" = "1|1" ]
check "  and the finish page gives no reason" bash -c "! grep -q 'désactivée' '$work/finish.txt'"
accept_from unsigned.exe
check "an unsigned bootstrapper is refused, not run" [ ! -f "$ran" ]
check "  the finish page says so and the launch box is off" \
  bash -c "grep -q \"n'a pas été lancé : il n'est pas signé\" '$work/finish.txt' && [ '$(launch_box)' = '0|0' ]"
accept_from velmora.exe
check "a bootstrapper signed by another publisher is refused, not run" [ ! -f "$ran" ]
check "  the finish page names its signer" shows "signé par « Velmora Demo Publisher » et non par Microsoft" "$work/finish.txt"
kill "$bootstrappers_pid" 2>/dev/null || true
wait "$bootstrappers_pid" 2>/dev/null || true

echo "== uninstalling while the launcher runs"
# The probe, in the launcher's place, holds the program file as the running launcher does.
cp "$probe_exe" "$install_dir/velmora-launcher.exe"
w "$install_dir/velmora-launcher.exe" wait 'C:\stop-launcher' >/dev/null 2>&1 &
running_pid=$!
sleep 1
stop_launcher() {
  : >"$WINEPREFIX/drive_c/stop-launcher"
  wait "$running_pid" 2>/dev/null || true
  rm -f "$WINEPREFIX/drive_c/stop-launcher"
}
# In place (_?=, unquoted, through cmd), so its exit code is the uninstaller's own.
uninstall_rc=0
(cd "$install_dir" && w cmd /C "uninstall.exe /S _?=$install_win") >/dev/null 2>&1 || uninstall_rc=$?
check "silent: the uninstaller fails (exit code 2)" [ "$uninstall_rc" -eq 2 ]
check "  and removes nothing: program, loader, entry, shortcut" bash -c "[ -f '$install_dir/velmora-launcher.exe' ] &&
  [ -f '$install_dir/WebView2Loader.dll' ] && [ -f '$shortcut' ] && timeout 60 wine reg query '$key' >/dev/null 2>&1"
# What the launcher made under %LOCALAPPDATA%: its archive cache and its install locks.
mkdir -p "$launcher_data/cache/locks"
printf 'lock\n' >"$launcher_data/cache/locks/C__VELMORA_LAUNCHER_jeux_brume.lock"
printf 'archive\n' >"$launcher_data/cache/brume-1.0.0.zip.part"
uncaption="Désinstallation de Velmora Launcher"
uninstall_windows() { xdotool search --onlyvisible --name "^$uncaption" 2>/dev/null || true; }
w "$install_dir/uninstall.exe" >/dev/null 2>&1 &
for _ in $(seq 120); do [ -n "$(uninstall_windows)" ] && break; sleep 0.5; done
page_texts "$uncaption" >"$work/unconfirm.txt"
check "the uninstaller's page says the games are kept, and where" \
  shows "Vos jeux sont conservés dans C:.VELMORA_LAUNCHER.jeux." "$work/unconfirm.txt"
xdotool key --window "$(uninstall_windows | head -1)" Return 2>/dev/null
asked=no
for _ in $(seq 60); do
  ids=$(uninstall_windows)
  if [ "$(echo "$ids" | grep -c .)" -ge 2 ]; then asked=yes; break; fi
  sleep 0.5
done
check "with the pages: it asks the player to close the launcher" [ "$asked" = yes ]
stop_launcher
# Retry (the message's default button), then close the finished uninstaller.
for _ in $(seq 60); do
  ids=$(uninstall_windows)
  [ -z "$ids" ] && break
  xdotool key --window "$(echo "$ids" | tail -1)" Return 2>/dev/null
  sleep 1
done
for _ in $(seq 120); do [ -e "$install_dir" ] || break; sleep 0.25; done
check "  and once it is closed, removes the program and the folder" [ ! -e "$install_dir" ]
check "  the launcher's cache and install locks" [ ! -e "$launcher_data" ]
check "  and the desktop shortcut" [ ! -e "$desktop_shortcut" ]
games_after=$(cd "$games" && find . -type f -exec sha256sum {} + | sort)
check "  but not the player's games" [ "$games_before" = "$games_after" ]
w "$setup" /S || true

echo "== silent uninstall"
# What the launcher writes on a machine with the runtime: its web engine profile.
app_id=$(sed -n 's/^VELMORA_APP_ID:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
profile=$(winepath -u "$local_appdata\\${app_id:-com.velmora.launcher}" 2>/dev/null)
mkdir -p "$profile/WebView2/EBWebView/Default/Cache"
printf 'cache\n' >"$profile/WebView2/EBWebView/Default/Cache/data_0"
start=$(now_ms)
uninstall_rc=0
w "$install_dir/uninstall.exe" /S || uninstall_rc=$?
# The uninstaller runs on from a copy in the temporary folder, so that it can remove itself.
for _ in $(seq 120); do
  [ -e "$install_dir" ] || break
  sleep 0.25
done
uninstall_ms=$(($(now_ms) - start))
check "the silent uninstaller ends with 0" [ "$uninstall_rc" -eq 0 ]
check "the install folder is gone (launcher, loader, updater file, uninstaller)" [ ! -e "$install_dir" ]
check "the Start menu shortcut is gone" [ ! -e "$shortcut" ]
check "the launcher's web engine profile is gone" [ ! -e "$profile" ]
check "the installed programs entry is gone" bash -c "! timeout 60 wine reg query '$key' >/dev/null 2>&1"
games_after=$(cd "$games" && find . -type f -exec sha256sum {} + | sort)
check "the player's games under C:\\VELMORA_LAUNCHER\\jeux\\ are untouched" [ "$games_before" = "$games_after" ]

echo "== figures"
echo "setup size: $(stat -c %s "$setup") bytes"
seconds() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }
ratio() { printf '%d.%d' $(($1 / $2)) $(($1 * 10 / $2 % 10)); }
echo "silent install under Wine: $(seconds "$install_ms"), $(ratio "$install_ms" "$bare_ms")x an empty Wine program's start ($(seconds "$bare_ms"))"
echo "silent uninstall (until the folder is gone): $(seconds "$uninstall_ms"), $(ratio "$uninstall_ms" "$bare_ms")x"

if ((failures)); then
  echo "check-windows-setup: $failures check(s) failed" >&2
  exit 1
fi
echo "check-windows-setup: all checks passed"
