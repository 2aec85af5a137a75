#!/usr/bin/env bash
# Makes and changes the demo studio's content.
#
#   demo-content.sh make ROOT BUILD_DIR          six games, covers, logo, documents, updater
#   demo-content.sh publish ROOT BUILD_DIR SLUG VERSION
#                                                a new version of one game (archive + document)
#   demo-content.sh launcher ROOT VERSION [PLATFORM]
#                                                the launcher version the studio announces:
#                                                to every build, or only to PLATFORM's
#                                                (linux: launcher_version-linux.json, read by
#                                                the Debian package; windows and default:
#                                                launcher_version.json, read by the Windows
#                                                build and the other builds, naming the
#                                                Windows updater or the demo's own)
#   demo-content.sh windows-updater ROOT SETUP  the signed Windows setup as the Windows
#                                                build's updater
#   demo-content.sh cover-title NAME             the text a game's cover shows
#
# Documents use ${ORIGIN}, which the demo studio replaces with its own address. Archives hold
# BUILD_DIR's demo game, or the program VELMORA_DEMO_GAME names (the Windows build's).
set -euo pipefail

# slug | name | exe | method | extra data (MiB of incompressible data)
GAMES=(
  "astral-drift|Astral Drift|astral-drift|deflate|1"
  "brume|Brume|brume|zstd|1"
  "foret-argent|Les Chroniques de la Forêt d'Argent : L'Héritage des Anciens Gardiens|foret-argent|lzma|1"
  "nox|Nox|nox|deflate|1"
  "citadelle|Citadelle Écarlate|citadelle|zstd|200"
  "pixel-rally|Pixel Rally 86|pixel-rally|lzma|1"
)
COLOURS=("#1e3a8a #7c3aed" "#064e3b #10b981" "#78350f #f59e0b" "#111827 #6b7280" "#7f1d1d #ef4444" "#831843 #ec4899")

game_field() { IFS='|' read -r slug name exe method mib <<<"$1"; }

# The name as it fits on a cover: 14 characters (not bytes: "Écarlate" keeps its letters
# whole), a longer one cut to 13 and an ellipsis.
cover_title() {  # NAME
  local LC_ALL=C.UTF-8 name=$1
  if [ "${#name}" -le 14 ]; then printf '%s\n' "$name"; else printf '%s…\n' "${name:0:13}"; fi
}

make_image() {  # OUT WIDTH HEIGHT FROM TO TEXT POINTSIZE
  convert -size "$2x$3" "gradient:$4-$5" -gravity center -fill white -font DejaVu-Sans-Bold \
    -pointsize "$7" -annotate +0+0 "$6" "$1"
}

build_archive() {  # ROOT BUILD_DIR SLUG VERSION
  local root=$1 build=$2 want=$3 version=$4 entry
  for entry in "${GAMES[@]}"; do
    game_field "$entry"
    [ "$slug" = "$want" ] || continue
    local stage
    stage=$(mktemp -d)
    cp "${VELMORA_DEMO_GAME:-$build/bin/velmora-demo-game}" "$stage/$exe"
    chmod 0755 "$stage/$exe"
    printf '%s\n%s\n' "$name" "$version" >"$stage/game-info.txt"
    mkdir -p "$stage/data/levels"
    for level in 1 2 3; do
      printf 'Niveau %s de %s, version %s\n' "$level" "$name" "$version" >"$stage/data/levels/level-$level.txt"
    done
    printf 'Notes de version %s\n' "$version" >"$stage/data/notes-$version.txt"
    head -c "$((mib * 1024 * 1024))" /dev/urandom >"$stage/data/assets.pak"
    mkdir -p "$root/archives"
    "$build/bin/velmora-demo-zip" "$root/archives/$slug.zip.tmp" "$method" "$stage"
    mv "$root/archives/$slug.zip.tmp" "$root/archives/$slug.zip"
    rm -rf "$stage"
    mkdir -p "$root/versions"
    printf '{"version": "%s"}\n' "$version" >"$root/versions/$slug.json"
    return 0
  done
  echo "demo-content: no game $want" >&2
  return 1
}

make_all() {  # ROOT BUILD_DIR
  local root=$1 build=$2 i=0 entry catalogue="["
  mkdir -p "$root/covers" "$root/updater"
  make_image "$root/logo.png" 256 256 "#155dfc" "#0b1f4d" "V" 160
  for entry in "${GAMES[@]}"; do
    game_field "$entry"
    read -r from to <<<"${COLOURS[$i]}"
    make_image "$root/covers/$slug.png" 300 400 "$from" "$to" "$(cover_title "$name")" 28
    [ -f "$root/archives/$slug.zip" ] || build_archive "$root" "$build" "$slug" "1.0.0"
    [ $i -gt 0 ] && catalogue+=","
    catalogue+=$(printf '\n  {"id": %d, "name": "%s", "logo": "${ORIGIN}/covers/%s.png", "installDir": "%s", "exeName": "%s", "versionUrl": "${ORIGIN}/versions/%s.json", "gameUrl": "${ORIGIN}/archives/%s.zip"}' \
      $((i + 1)) "$(echo "$name" | sed 's/"/\\"/g')" "$slug" "$slug" "$exe" "$slug" "$slug")
    i=$((i + 1))
  done
  printf '%s\n]\n' "$catalogue" >"$root/games.json"
  set_launcher "$root" "2.0.0"
  make_updater "$root" "$build"
}

# The demo updater: a script that notes it ran, signed with the build's demo publisher key.
make_updater() {  # ROOT BUILD_DIR
  local root=$1 build=$2 out="$1/updater/VELMORALAUNCHER_UPDATE.exe"
  [ -x "$build/bin/velmora-sign" ] && [ -f "$build/demo-keys/publisher.key" ] || return 0
  cat >"$out" <<'SCRIPT'
#!/bin/sh
# Demo updater: a real updater would replace the launcher here.
echo "updater ran $(date -u +%Y-%m-%dT%H:%M:%SZ) pid $$" >>updater-ran.log
exit 0
SCRIPT
  "$build/bin/velmora-sign" sign "$build/demo-keys/publisher.key" "$out" >/dev/null
}

# One launcher version document per platform; a build reads the one its settings name.
# The Windows build and the builds that hand over to the studio's updater both read
# /launcher_version.json, so in the demo it names one of their updaters: the Windows one
# with the platform "windows", the demo's own otherwise.
set_launcher() {  # ROOT VERSION [PLATFORM]
  local names updater='${ORIGIN}/updater/VELMORALAUNCHER_UPDATE.exe'
  case "${3:-}" in
    "") names="launcher_version.json launcher_version-linux.json" ;;
    default) names="launcher_version.json" ;;
    linux) names="launcher_version-linux.json" ;;
    # The Windows updater is the signed setup, which updates silently when started under
    # the updater's name.
    windows) names="launcher_version.json" updater='${ORIGIN}/updater/windows/VELMORALAUNCHER_UPDATE.exe' ;;
    *) echo "demo-content: no platform $3 (linux, windows or default)" >&2; return 1 ;;
  esac
  for name in $names; do
    printf '{"version": "%s", "url": "%s"}\n' "$2" "$updater" >"$1/$name"
  done
}

# The Windows updater: the setup from scripts/package-windows.sh, which must be signed
# (the Windows launcher starts no updater without a valid Authenticode signature).
windows_updater() {  # ROOT SETUP
  local signature
  signature=$(mktemp -u)  # osslsigncode writes no file that exists
  if ! osslsigncode extract-signature -in "$2" -out "$signature" >/dev/null 2>&1; then
    rm -f "$signature"
    echo "demo-content: $2 carries no signature: make it with a certificate (scripts/package-windows.sh)" >&2
    return 1
  fi
  rm -f "$signature"
  mkdir -p "$1/updater/windows"
  cp "$2" "$1/updater/windows/VELMORALAUNCHER_UPDATE.exe.tmp"
  mv "$1/updater/windows/VELMORALAUNCHER_UPDATE.exe.tmp" "$1/updater/windows/VELMORALAUNCHER_UPDATE.exe"
}

case "${1:-}" in
  make) make_all "$2" "$3" ;;
  publish) build_archive "$2" "$3" "$4" "$5" ;;
  launcher) set_launcher "$2" "$3" "${4:-}" ;;
  windows-updater) windows_updater "$2" "$3" ;;
  cover-title) cover_title "$2" ;;
  *) sed -n '2,20p' "$0"; exit 2 ;;
esac
