#!/usr/bin/env python3
"""Writes the archive reader's benchmark archive, about SIZE_MB megabytes: tens of thousands
of small deflated text files (scripts, configs), deflated binaries of moderate entropy
(levels, meshes) and stored incompressible blobs (packed textures, audio)."""
import random
import sys
import zipfile


def main():
    out, size_mb = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(11)
    mib = 1 << 20
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 10)))
             for _ in range(5000)]
    text_pool = b"".join(b" ".join(rng.choices(words, k=12)) + b"\n" for _ in range(200000))
    table = bytes.maketrans(bytes(range(256)), bytes(rng.sample(range(256), 16)) * 16)
    scale = size_mb / 300
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6,
                         allowZip64=True) as z:
        for i in range(int(30000 * scale)):  # ~120 MB of text, ~40 MB compressed
            start = rng.randrange(len(text_pool) - 9000)
            z.writestr(f"game/scripts/{i % 300:03d}/file{i}.txt",
                       text_pool[start:start + rng.randint(200, 8000)])
        for i in range(int(150 * scale)):  # ~150 MB at 4 bits per byte, ~85 MB compressed
            z.writestr(f"game/levels/level{i}.bin", rng.randbytes(mib).translate(table))
        for i in range(int(100 * scale)):  # ~150 MB that does not compress
            z.writestr(f"game/media/blob{i}.pak", rng.randbytes(mib * 3 // 2),
                       compress_type=zipfile.ZIP_STORED)


main()
