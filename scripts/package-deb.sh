#!/usr/bin/env bash
# Builds the Debian packages (velmora-launcher and its -dbgsym debug symbols) from the
# `release` preset with debhelper, then checks them: lintian, desktop-file-validate and
# appstreamcli. Leaves the packages in build-release/packages/ and the programs, built
# with the package's settings, in build-release/bin/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
dpkg-checkbuilddeps

# One version everywhere: the package's, the program's and the page's.
package_version=$(dpkg-parsechangelog -S Version)
program_version=$(sed -n 's/^project(velmora_launcher VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
page_version=$(sed -n "s/^export const launcherVersion = '\(.*\)';/\1/p" web/src/lib/launcher.svelte.ts)
if [ "$package_version" != "$program_version" ] || [ "$package_version" != "$page_version" ]; then
  echo "package-deb: versions differ: debian/changelog $package_version, CMakeLists.txt $program_version," \
    "page $page_version" >&2
  exit 1
fi

rm -rf build-release/packages
debian/rules binary

staged=debian/velmora-launcher
echo "== desktop-file-validate"
desktop-file-validate "$staged"/usr/share/applications/*.desktop
echo "== appstreamcli validate"
appstreamcli validate --no-net --pedantic "$staged"/usr/share/metainfo/*.metainfo.xml
echo "== lintian"
# Warnings fail the build as errors do; the few tags overridden are explained in the README.
lintian --fail-on error,warning --display-info build-release/packages/*.deb

echo "packages in build-release/packages/:"
ls -1 build-release/packages/
