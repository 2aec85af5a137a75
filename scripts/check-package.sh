#!/usr/bin/env bash
# Checks the Debian package the way a player meets it:
#   1. the package build's velmora-invoke refuses update_launcher with the package text
#      and leaves no file;
#   2. a clean Debian 12 (mmdebstrap --variant=apt) installs the package with
#      `apt-get install ./velmora-launcher_*.deb`;
#   3. the installed launcher, started from its desktop entry's command as an ordinary
#      user under Xvfb, shows the demo studio's library: the studio's log shows the Linux
#      launcher version document, the catalogue, the studio's logo (fetched by the web
#      engine over HTTPS) and every game's cover, and the window's title bar is painted.
# The launcher keeps its compiled-in HTTPS origin: inside a private network namespace that
# host name points at loopback, where a TLS front (its CA trusted by the clean system)
# passes requests to the demo studio. The private namespace also keeps port 8787 and the
# X display apart from everything else on the machine.
#
#   check-package.sh [PACKAGE.deb]     default: the one in build-release/packages/
#
# Needs root (bootstrap, mounts, namespaces) and the Debian registry; without either it
# says why and skips. Leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

skip() {
  echo "check-package: skipped: $*"
  exit 0
}
fail() {
  echo "check-package: FAILED: $*" >&2
  exit 1
}

deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(find build-release/packages -maxdepth 1 -name 'velmora-launcher_*.deb' 2>/dev/null | sort | tail -n 1)
fi
[ -n "$deb" ] && [ -f "$deb" ] || fail "no package: run scripts/package-deb.sh first"
deb=$(realpath "$deb")
invoke=build-release/bin/velmora-invoke
studio=build/bin/velmora-demo-studio
[ -x "$invoke" ] || fail "no $invoke: run scripts/package-deb.sh first"
[ -x "$studio" ] || fail "no $studio: build the dev preset first"

work=""
cleanup() {
  # Every mount lives in a namespace that ended with its processes; only files remain.
  # rm stays on this file system, so it could never reach through a mount into the host.
  if [ -n "$work" ] && [ -d "$work" ]; then rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT
work=$(mktemp -d /var/tmp/velmora-package-check.XXXXXX)

echo "== update_launcher in the package build"
mkdir "$work/invoke"
set +e
(cd "$work/invoke" && "$top/$invoke" update_launcher '{"url":"http://127.0.0.1:9/updater"}') >"$work/invoke.out"
code=$?
set -e
expected='{"error":"this launcher is updated by the system'"'"'s package manager: install the new version from there"}'
[ "$code" -eq 1 ] || fail "velmora-invoke update_launcher exited with $code, not 1"
[ "$(cat "$work/invoke.out")" = "$expected" ] || fail "velmora-invoke update_launcher printed: $(cat "$work/invoke.out")"
[ -z "$(ls -A "$work/invoke")" ] || fail "velmora-invoke update_launcher left files: $(ls -A "$work/invoke")"
echo "ok: $(cat "$work/invoke.out"), no file written"

[ "$(id -u)" -eq 0 ] || skip "the clean-system install needs root (bootstrap, mounts and namespaces)"

# The machine's own Debian mirrors for bookworm, as one-line sources.
mirrors=$(
  {
    cat /etc/apt/sources.list 2>/dev/null || true
    cat /etc/apt/sources.list.d/*.list 2>/dev/null || true
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # deb822 stanzas to one-line entries.
      awk 'BEGIN { RS = ""; FS = "\n" }
        {
          types = uris = suites = comps = ""
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^Types:/) types = substr($i, 8)
            if ($i ~ /^URIs:/) uris = substr($i, 6)
            if ($i ~ /^Suites:/) suites = substr($i, 8)
            if ($i ~ /^Components:/) comps = substr($i, 12)
          }
          if (types !~ /(^| )deb( |$)/) next
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print "deb " u[a] " " s[b] " " comps
        }' "$f"
    done
  } | awk '$1 == "deb" && $2 !~ /^\[/ && $3 ~ /^bookworm(-updates|-security)?$/ && $2 ~ /debian(-security)?\/?$/ { print $1, $2, $3, "main" }' |
    sort -u
)
[ -n "$mirrors" ] || skip "no Debian bookworm mirror in /etc/apt/sources.list*"
main_mirror=$(echo "$mirrors" | awk '$3 == "bookworm" { print $2; exit }')
[ -n "$main_mirror" ] || skip "no Debian bookworm mirror in /etc/apt/sources.list*"
curl -fsS -o /dev/null --max-time 20 "${main_mirror%/}/dists/bookworm/InRelease" ||
  skip "the Debian registry ${main_mirror} cannot be reached"

echo "== clean Debian 12 with the package"
# A CA and a certificate for the launcher's compiled-in host, made for this run only.
origin_host=$(strings "$top/build-release/bin/velmora-launcher" | grep -m1 -o '^https://[A-Za-z0-9.-]*$' || true)
[ -n "$origin_host" ] || fail "cannot find the studio origin in build-release/bin/velmora-launcher"
origin_host=${origin_host#https://}
tls="$work/tls"
mkdir "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmora package check CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$origin_host" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\n' "$origin_host" >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/ext" -out "$tls/server.crt" 2>/dev/null
cat "$tls/server.crt" "$tls/server.key" >"$tls/server.pem"

root="$work/root"
sources=()
while read -r line; do sources+=("$line"); done <<<"$mirrors"
deb_name=$(basename "$deb")
# The customize hooks run inside the new system once it is bootstrapped: the install as a
# player would type it, the player's account, the test CA and the studio's host name.
# The system is thrown away afterwards: dpkg need not sync every file, nor man-db index pages.
# In a mount namespace of its own, so that its mounts go with it even when it is killed.
unshare --mount --propagation private mmdebstrap --variant=apt --quiet --dpkgopt=force-unsafe-io \
  --customize-hook="chroot \"\$1\" sh -c 'echo man-db man-db/auto-update boolean false | debconf-set-selections'" \
  --customize-hook="copy-in '$deb' /root" \
  --customize-hook="chroot \"\$1\" sh -c 'cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$deb_name'" \
  --customize-hook="chroot \"\$1\" useradd --create-home --shell /bin/bash player" \
  --customize-hook="copy-in '$tls/ca.crt' /usr/local/share/ca-certificates" \
  --customize-hook="chroot \"\$1\" update-ca-certificates" \
  --customize-hook="echo '127.0.0.1 $origin_host' >>\"\$1/etc/hosts\"" \
  bookworm "$root" "${sources[@]}" >"$work/bootstrap.log" 2>&1 || {
  tail -n 40 "$work/bootstrap.log" >&2
  fail "bootstrap or install failed"
}
grep -E '^(Setting up velmora-launcher|[0-9]+ upgraded, [0-9]+ newly installed)' "$work/bootstrap.log" || true
[ -x "$root/usr/games/velmora-launcher" ] || fail "the package installed no /usr/games/velmora-launcher"
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/velmora-launcher.desktop")
[ -n "$exec_line" ] || fail "the installed desktop entry has no Exec line"

content="$top/build/demo-studio"
[ -f "$content/games.json" ] || scripts/demo-content.sh make "$content" "$top/build"
# Content made before the studio had per-platform documents has only the shared one.
[ -f "$content/launcher_version-linux.json" ] || scripts/demo-content.sh launcher "$content" 2.0.0 linux
out="$top/build-release/package-check"
rm -rf "$out"
mkdir -p "$out"
covers=$(sed -n 's/.*"logo": "${ORIGIN}\(\/covers\/[^"]*\)".*/\1/p' "$content/games.json")

# Inside a private network and mount namespace: loopback, a private /tmp, the studio, the
# TLS front, Xvfb; then the clean system entered with pivot_root (WebKit's sandbox cannot
# make its namespaces inside a plain chroot) and the launcher started as the player.
# The private /tmp hides a checkout that lives under /tmp, so what the namespace reads and
# writes sits in the work folder, and the logs are copied out afterwards.
cp "$top/$studio" "$work/studio"
cp -a "$content" "$work/content"
mkdir "$work/out"
copy_out() { cp -a "$work/out/." "$out/"; }
export root covers exec_line tls
out="$work/out" content="$work/content" studio="$work/studio" unshare --net --mount --fork bash -euo pipefail -c '
  pids=()
  stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
  trap stop EXIT
  ip link set lo up
  # GLib (and so the web engine, for the logo) resolves names with AI_ADDRCONFIG, which
  # finds nothing while the only IPv4 address is 127.0.0.1; a player'"'"'s machine has another.
  ip addr add 10.254.0.1/32 dev lo
  mount --make-rprivate /
  mount -t tmpfs tmpfs /tmp
  "$studio" --root "$content" --port 8787 --log "$out/requests.log" >"$out/studio.log" 2>&1 &
  pids+=($!)
  socat OPENSSL-LISTEN:443,bind=127.0.0.1,reuseaddr,fork,cert="$tls/server.pem",verify=0 TCP:127.0.0.1:8787 \
    2>"$out/tls-front.log" &
  pids+=($!)
  Xvfb :0 -screen 0 1600x1000x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
  pids+=($!)
  # Ready when the display, the studio and its TLS front all answer.
  for _ in $(seq 100); do
    [ -S /tmp/.X11-unix/X0 ] && curl -fs -o /dev/null http://127.0.0.1:8787/__requests &&
      curl -fsk -o /dev/null https://127.0.0.1/__requests && break
    sleep 0.1
  done
  [ -S /tmp/.X11-unix/X0 ] || { echo "Xvfb did not start" >&2; exit 1; }

  unshare --mount --fork bash -euo pipefail -c "
    mount --bind \"\$root\" \"\$root\"
    mount -t proc proc \"\$root/proc\"
    mount --rbind /sys \"\$root/sys\"
    mount --rbind /dev \"\$root/dev\"
    mount -t tmpfs tmpfs \"\$root/tmp\"
    mount -t tmpfs tmpfs \"\$root/run\"
    mkdir \"\$root/tmp/.X11-unix\"
    mount --bind /tmp/.X11-unix \"\$root/tmp/.X11-unix\"
    cd \"\$root\"
    mkdir -p .old-root
    pivot_root . .old-root
    umount -l /.old-root
    rmdir /.old-root
    mkdir -m 0700 /run/player && chown player:player /run/player
    exec runuser -l player -c \"DISPLAY=:0 XDG_RUNTIME_DIR=/run/player exec \$exec_line\"
  " >"$out/launcher.log" 2>&1 &
  launcher=$!
  pids+=($launcher)

  # The main window, once mapped: its geometry as "WIDTH HEIGHT X Y".
  main_window() {
    local id info
    for id in $(DISPLAY=:0 xwininfo -root -tree | sed -n "s/^ *\(0x[0-9a-f]*\) \"Velmora Launcher\".*/\1/p"); do
      info=$(DISPLAY=:0 xwininfo -id "$id") || continue
      grep -q "Map State: IsViewable" <<<"$info" || continue
      awk "/Absolute upper-left X:/ { x = \$NF } /Absolute upper-left Y:/ { y = \$NF }
           /^ *Width:/ { w = \$NF } /^ *Height:/ { h = \$NF } END { print w, h, x, y }" <<<"$info"
      return 0
    done
    return 1
  }
  # The library is shown once the logo and every cover have been asked for and the main
  # window is up.
  shown=""
  for _ in $(seq 600); do
    kill -0 "$launcher" 2>/dev/null || break
    missing=0
    for c in /games.json /logo.png $covers; do grep -qxF "$c" "$out/requests.log" 2>/dev/null || missing=1; done
    if [ "$missing" -eq 0 ] && main_window >"$out/main-window.txt"; then
      shown=yes
      break
    fi
    sleep 0.2
  done
  sleep 1  # let the page finish painting before the picture
  DISPLAY=:0 import -window root "$out/screen.png" || true
  kill -0 "$launcher" 2>/dev/null || echo "the launcher ended early" >>"$out/launcher.log"
  [ -n "$shown" ]
' || {
  copy_out
  echo "--- studio requests:" >&2
  cat "$out/requests.log" >&2 || true
  echo "--- launcher output:" >&2
  tail -n 40 "$out/launcher.log" >&2 || true
  fail "the installed launcher did not show the library (see $out)"
}

copy_out
echo "== what the player saw"
grep -qxF /launcher_version-linux.json "$out/requests.log" || fail "the launcher did not read /launcher_version-linux.json"
! grep -qxF /launcher_version.json "$out/requests.log" || fail "the package read the shared /launcher_version.json"
# The main window's title bar: its top 48 pixels.
read -r width height x y <"$out/main-window.txt"
convert "$out/screen.png" -crop "${width}x${height}+${x}+${y}" +repage "$out/window.png"
convert "$out/window.png" -crop "${width}x48+0+0" +repage "$out/title-bar.png"
colours=$(convert "$out/title-bar.png" -format '%k' info:)
echo "main window ${width}x${height} at +${x}+${y}; title bar has $colours colours"
[ "$colours" -ge 16 ] || fail "the title bar is not painted ($colours colours, see $out/window.png)"
echo "ok: the installed launcher showed the library ($(echo $covers | wc -w) covers); screenshots in $out"
