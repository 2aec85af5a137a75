#!/usr/bin/env bash
# Makes the Windows setup, build-windows/packages/VelmoraLauncher-Setup-<version>.exe, with
# NSIS from the Windows build's velmora-launcher.exe and WebView2Loader.dll
# (packaging/windows/velmora-launcher.nsi). When a code-signing certificate is given (see
# packaging/windows/sign.sh), the launcher, the uninstaller and the setup are signed;
# otherwise the setup is made unsigned, with a warning.
#
#   VELMORA_WINDOWS_BUILD   the Windows build tree to package (default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${VELMORA_WINDOWS_BUILD:-build-windows}
build=$(cd "$build" 2>/dev/null && pwd) || {
  echo "package-windows: no Windows build in ${VELMORA_WINDOWS_BUILD:-build-windows}: build it first" \
    "(cmake --preset windows && cmake --build --preset windows)" >&2
  exit 1
}
for file in velmora-launcher.exe WebView2Loader.dll; do
  if [ ! -f "$build/bin/$file" ]; then
    echo "package-windows: $build/bin/$file is missing: build it first" \
      "(cmake --preset windows && cmake --build --preset windows)" >&2
    exit 1
  fi
done
command -v makensis >/dev/null || { echo "package-windows: makensis is missing (scripts/setup.sh installs nsis)" >&2; exit 1; }

# The program's version, as in the launcher's version block.
version=$(sed -n 's/^project(velmora_launcher VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no x.y.z version in CMakeLists.txt's project()" >&2; exit 1; }

# The application identifier names the launcher's web engine profile, which the
# uninstaller removes.
app_id=$(sed -n 's/^VELMORA_APP_ID:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
app_id=${app_id:-com.velmora.launcher}
if ! [[ $app_id =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]]; then
  echo "package-windows: VELMORA_APP_ID '$app_id' is not a plain folder name" >&2
  exit 1
fi

out=$build/packages
setup=$out/VelmoraLauncher-Setup-$version.exe
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage"
cp "$build/bin/velmora-launcher.exe" "$build/bin/WebView2Loader.dll" "$stage/"
# Players get the program without its debugging information and symbol table (the build
# keeps both).
x86_64-w64-mingw32-strip --strip-all "$stage/velmora-launcher.exe"
# The welcome and finish pages' side picture, at the size Modern UI shows it at 96 DPI.
convert -background none MVG:assets/setup/side.mvg -flatten -type TrueColor BMP3:"$stage/side.bmp"
# A test build's setup may be pointed at a stand-in of Microsoft's runtime bootstrapper.
test_build=()
if grep -qx 'VELMORA_TEST_BUILD:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  test_build=(-DTEST_BUILD)
fi
# The setup's and the uninstaller's icon: the launcher's own icon group, or the same
# drawing rendered here when the build has none.
if [ -f "$build/src/app/velmora-launcher.ico" ]; then
  cp "$build/src/app/velmora-launcher.ico" "$stage/velmora-launcher.ico"
else
  convert -background none MVG:assets/icons/velmora-launcher.mvg -define icon:auto-resize=256,64,48,32,24,16 \
    "$stage/velmora-launcher.ico"
fi

sign=()
if packaging/windows/sign.sh --configured; then
  # The launcher is signed here; WebView2Loader.dll keeps Microsoft's signature.
  packaging/windows/sign.sh "$stage/velmora-launcher.exe"
  sign=("-DSIGN=\"$root/packaging/windows/sign.sh\"")
else
  echo "package-windows: warning: no code-signing certificate given (VELMORA_SIGN_CERT and VELMORA_SIGN_KEY," \
    "or VELMORA_SIGN_PKCS12): the setup is unsigned" >&2
fi

rm -f "$setup"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DICON="$stage/velmora-launcher.ico" \
  -DSIDE_ART="$stage/side.bmp" -DAPP_ID="$app_id" -DOUTFILE="$setup" "${sign[@]}" "${test_build[@]}" \
  packaging/windows/velmora-launcher.nsi
if ((${#sign[@]})); then
  packaging/windows/sign.sh "$setup"
fi
echo "setup: $setup ($(stat -c %s "$setup") bytes)"
