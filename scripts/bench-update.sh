#!/usr/bin/env bash
# Updates that fetch only what changed: a ~SIZE_MB MB game of a few hundred files (default
# 256) whose new version changes about 2 % of its bytes (in another entry order), and a
# game that is one big pack file changed the same way, updated with install_game from the
# demo studio on loopback, at RATE bytes a second (default 12.5M, a 100 Mbit/s line) and
# at full speed. Beside each update, today's full update: the same install_game over the
# same old folder without its stamp, which downloads the whole archive. Prints the bytes
# the studio sent ÷ the changed entries' compressed size, the time ÷ the full update, and
# an update where nothing changed (every file read, nothing fetched) as a disk read rate.
#   scripts/bench-update.sh [BUILD_DIR] [SIZE_MB] [RATE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mb=${2:-256}
rate=${3:-12.5M}

cmake --build "$build" --target velmora-invoke velmora-demo-studio >/dev/null

data="$build/bench-data/update-$size_mb"
mkdir -p "$data"
if [ ! -s "$data/done" ]; then
  echo "making the games in $data ..."
  python3 - "$data" "$size_mb" <<'PY'
import os, random, sys, zipfile
out, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(33)
mib = 1 << 20
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]

def prose(n):
    parts, total = [], 0
    while total < n:
        w = rng.choice(words)
        parts.append(w)
        total += len(w) + 1
    return b" ".join(parts)[:n]

def write(path, entries):
    with zipfile.ZipFile(path, "w", allowZip64=True) as archive:
        for name, (data, method) in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            archive.writestr(info, data, compress_type=method, compresslevel=1)
    with zipfile.ZipFile(path) as archive:
        return {i.filename: i.compress_size for i in archive.infolist()}

# A few hundred files: packed assets (stored, incompressible) and levels and scripts
# (deflated), about size_mb in all.
files = {}
total = 0
i = 0
while total < size_mb * mib:
    if i % 3 == 0:
        size = rng.randint(1, 3) * mib
        files[f"assets/{i % 7}/asset{i:03}.pak"] = (os.urandom(size), zipfile.ZIP_STORED)
    else:
        size = rng.randint(64 << 10, mib)
        files[f"levels/{i % 5}/level{i:03}.dat"] = (prose(size), zipfile.ZIP_DEFLATED)
    total += size
    i += 1
names = sorted(files)
write(f"{out}/many-1.zip", [(n, files[n]) for n in names])
# About 2 % of the bytes change: whole files rewritten, and one byte in a large asset.
changed, budget = [], total * 2 // 100
for name in rng.sample(names, len(names)):
    if budget <= 0:
        break
    data, method = files[name]
    if len(data) > budget:
        continue
    fresh = os.urandom(len(data)) if method == zipfile.ZIP_STORED else prose(len(data))
    files[name] = (fresh, method)
    changed.append(name)
    budget -= len(data)
large = max((n for n in names if n not in changed and n.endswith(".pak")), key=lambda n: len(files[n][0]))
data = bytearray(files[large][0]); data[len(data) // 2] ^= 0x5A
files[large] = (bytes(data), zipfile.ZIP_STORED)
changed.append(large)
order = names[:]
rng.shuffle(order)  # entry order does not matter
sizes = write(f"{out}/many-2.zip", [(n, files[n]) for n in order])
with open(f"{out}/many-changed", "w") as f:
    f.write(f"{sum(sizes[n] for n in changed)} {len(changed)} {len(names)} {total}\n")

# One big pack file with the same change inside it, and a few small files.
pack = bytearray(os.urandom(size_mb * mib))
small = {f"bin/lib{k}.so": (os.urandom(64 << 10), zipfile.ZIP_DEFLATED) for k in range(4)}
write(f"{out}/pack-1.zip", [("data.pak", (bytes(pack), zipfile.ZIP_STORED))] + list(small.items()))
start = len(pack) // 3
pack[start:start + len(pack) // 50] = os.urandom(len(pack) // 50)
write(f"{out}/pack-2.zip", [("data.pak", (bytes(pack), zipfile.ZIP_STORED))] + list(small.items()))
PY
  touch "$data/done"
fi
read -r changed_bytes changed_count file_count game_bytes <"$data/many-changed"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/archives"
for f in many-1 many-2 pack-1 pack-2; do
  ln "$data/$f.zip" "$work/root/archives/$f.zip" 2>/dev/null || cp "$data/$f.zip" "$work/root/archives/$f.zip"
done
start_studio() {  # NAME [RATE]: sets origin to its address
  local extra=()
  [ -n "${2:-}" ] && extra=(--rate "$2")
  "$build/bin/velmora-demo-studio" --root "$work/root" --port 0 "${extra[@]}" >"$work/$1.out" 2>&1 </dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/$1.out" 2>/dev/null && break; sleep 0.05; done
  origin=$(sed -n 's/^listening on //p' "$work/$1.out")
}
start_studio fast
fast=$origin
start_studio slow "$rate"
slow=$origin

install() {  # ORIGIN ARCHIVE FOLDER VERSION
  "$build/bin/velmora-invoke" install_game \
    "{\"url\":\"$1/archives/$2.zip\",\"destPath\":\"$3\",\"version\":\"$4\"}" >/dev/null
}
# The old version installed once; each run starts from a copy of it.
for game in many pack; do
  install "$fast" "$game-1" "$work/$game-old" 1
done

# Runs one update of GAME to version 2 from ORIGIN; FULL=1 removes the stamp first, which
# makes it today's full download. Prints the wall time in seconds and the bytes sent.
update() {  # ORIGIN GAME FULL [VERSION]
  rm -rf "$work/Game" && cp -a "$work/$2-old" "$work/Game"
  if [ "$3" = 1 ]; then rm "$work/Game/.version"; fi
  sync
  curl -sf "$1/__reset" >/dev/null
  local start end
  start=$(date +%s.%N)
  install "$1" "$2-${4:-2}" "$work/Game" 2
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(curl -sf "$1/__bytes")"
}

echo "game: $file_count files, $game_bytes bytes; new version: $changed_count entries changed, $changed_bytes bytes compressed"
for speed in slow fast; do
  origin=${!speed}
  label=$([ "$speed" = slow ] && echo "at $rate bytes a second" || echo "at full loopback speed")
  read -r t_inc b_inc <<<"$(update "$origin" many 0)"
  cp -a "$work/Game" "$work/Game-inc"
  read -r t_full b_full <<<"$(update "$origin" many 1)"
  same=$(diff -rq "$work/Game-inc" "$work/Game" >/dev/null && echo "identical" || echo "DIFFERENT")
  rm -rf "$work/Game-inc"
  read -r t_pack b_pack <<<"$(update "$origin" pack 0)"
  read -r t_pack_full b_pack_full <<<"$(update "$origin" pack 1)"
  python3 - "$label" "$changed_bytes" "$t_inc" "$b_inc" "$t_full" "$b_full" "$same" \
    "$t_pack" "$b_pack" "$t_pack_full" "$b_pack_full" <<'PY'
import sys
label, changed, t_inc, b_inc, t_full, b_full, same, t_pack, b_pack, t_pf, b_pf = sys.argv[1:]
print(f"{label}:")
print(f"  many files: update {float(t_inc):.2f} s, {int(b_inc)} bytes = {int(b_inc) / int(changed):.3f}x the changed "
      f"entries; full update {float(t_full):.2f} s, {int(b_full)} bytes; time {float(t_inc) / float(t_full):.3f}x "
      f"the full update; folders {same}")
print(f"  one pack file: update {float(t_pack):.2f} s ({int(b_pack)} bytes), full update {float(t_pf):.2f} s "
      f"({int(b_pf)} bytes): time {float(t_pack) / float(t_pf):.3f}x, bytes {int(b_pack) / int(b_pf):.4f}x")
PY
done

# Nothing changed: every file is read and compared, nothing but the directory is fetched.
read -r t_same b_same <<<"$(update "$fast" many 0 1)"
python3 - "$t_same" "$b_same" "$game_bytes" "$file_count" <<'PY'
import sys
t, sent, size, files = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"nothing changed: {t:.2f} s, {sent} bytes fetched; {size / t / 1e6:.0f} MB/s read from disk "
      f"({files} files, {t / files * 1e3:.2f} ms a file)")
PY
