#!/usr/bin/env python3
"""Writes a mixed game-like ZIP archive of about SIZE_MB megabytes for the install benchmark:
incompressible stored blobs (packed textures, audio), large deflated files of moderate
entropy (levels, meshes) and a few thousand small deflated files (scripts, configs)."""
import os
import random
import sys
import zipfile

def main():
    out = sys.argv[1]
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(7)
    mib = 1 << 20
    alphabet = bytes(rng.sample(range(256), 16)) * 16  # 16 symbols: about 4 bits per byte
    table = bytes.maketrans(bytes(range(256)), alphabet)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]

    stored_mb = size_mb * 2 // 5
    deflated_raw_mb = size_mb
    with zipfile.ZipFile(out, "w", allowZip64=True) as archive:
        def add(name, data, method, mode=0o100644):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = mode << 16
            info.create_system = 3
            archive.writestr(info, data, compress_type=method, compresslevel=6)

        archive.writestr(zipfile.ZipInfo("game/"), b"")
        add("game/game.x86_64", os.urandom(8 * mib), zipfile.ZIP_DEFLATED, 0o100755)
        for i in range(stored_mb // 16):
            add(f"game/textures/pack{i:02}.bin", os.urandom(16 * mib), zipfile.ZIP_STORED)
        for i in range(deflated_raw_mb // 32):
            add(f"game/levels/level{i:02}.dat", os.urandom(32 * mib).translate(table), zipfile.ZIP_DEFLATED)
        for i in range(3000):
            text = b" ".join(rng.choice(words) for _ in range(rng.randint(200, 3000)))
            add(f"game/scripts/{i % 40:02}/script{i:04}.lua", text, zipfile.ZIP_DEFLATED)

if __name__ == "__main__":
    main()
