#!/usr/bin/env python3
"""Writes a game-like ZIP archive for the install benchmark.

  install_bench_archive.py OUT [SIZE_MB] [KIND]

KIND "mixed" (default, about SIZE_MB megabytes): incompressible stored blobs (packed
textures, audio), large deflated files of moderate entropy (levels, meshes) and a few
thousand small deflated files (scripts, configs).
KIND "small": about 20,000 small deflated files totalling about SIZE_MB megabytes
compressed (documentation, headers, shared objects, some random data), the shape of a
game that ships its engine's runtime and tools loose."""
import os
import random
import sys
import zipfile


def writer(archive):
    def add(name, data, method, mode=0o100644):
        info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = method
        info.external_attr = mode << 16
        info.create_system = 3
        archive.writestr(info, data, compress_type=method, compresslevel=6)
    return add


def mixed(out, size_mb, rng):
    mib = 1 << 20
    alphabet = bytes(rng.sample(range(256), 16)) * 16  # 16 symbols: about 4 bits per byte
    table = bytes.maketrans(bytes(range(256)), alphabet)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]

    stored_mb = size_mb * 2 // 5
    deflated_raw_mb = size_mb
    with zipfile.ZipFile(out, "w", allowZip64=True) as archive:
        add = writer(archive)
        archive.writestr(zipfile.ZipInfo("game/"), b"")
        add("game/game.x86_64", os.urandom(8 * mib), zipfile.ZIP_DEFLATED, 0o100755)
        for i in range(stored_mb // 16):
            add(f"game/textures/pack{i:02}.bin", os.urandom(16 * mib), zipfile.ZIP_STORED)
        for i in range(deflated_raw_mb // 32):
            add(f"game/levels/level{i:02}.dat", os.urandom(32 * mib).translate(table), zipfile.ZIP_DEFLATED)
        for i in range(3000):
            text = b" ".join(rng.choice(words) for _ in range(rng.randint(200, 3000)))
            add(f"game/scripts/{i % 40:02}/script{i:04}.lua", text, zipfile.ZIP_DEFLATED)


def small(out, size_mb, rng):
    """Kinds of file by share of entries: text documentation, C headers, shared objects
    (code-like bytes: compressible about 2:1) and random data (incompressible)."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 12)))
             for _ in range(6000)]
    code = bytes(rng.choice(range(256)) for _ in range(1 << 16))

    def text(n):
        return b" ".join(rng.choice(words) for _ in range(n // 7 + 1))[:n]

    def header(n):
        lines = []
        while sum(len(line) for line in lines) < n:
            name = rng.choice(words).decode()
            lines.append(f"int {name}_{rng.randint(0, 999)}(struct {rng.choice(words).decode()} *p, "
                         f"unsigned flags); /* {rng.choice(words).decode()} */\n".encode())
        return b"".join(lines)[:n]

    def shared_object(n):
        out = bytearray()
        while len(out) < n:
            start = rng.randrange(0, len(code) - 256)
            out += code[start:start + rng.randint(16, 256)]
            out += os.urandom(rng.randint(8, 64))
        return bytes(out[:n])

    target = size_mb << 20
    entries = 20000
    with zipfile.ZipFile(out, "w", allowZip64=True) as archive:
        add = writer(archive)
        written = 0
        for i in range(entries):
            folder = f"game/{['doc', 'include', 'lib', 'data'][i % 4]}/{(i // 4) % 250:03}"
            # Sizes spread like a runtime tree: most files a few KiB, a tail up to ~200 KiB,
            # scaled so that the whole lands near the requested compressed size.
            left = max(target - written, 0)
            mean = left / max(entries - i, 1)
            size = max(64, int(rng.expovariate(1.0 / max(mean * 1.4, 512))))
            size = min(size, 256 << 10)
            kind = i % 4
            if kind == 0:
                add(f"{folder}/page{i:05}.txt", text(size), zipfile.ZIP_DEFLATED)
            elif kind == 1:
                add(f"{folder}/api{i:05}.h", header(size), zipfile.ZIP_DEFLATED)
            elif kind == 2:
                add(f"{folder}/libpart{i:05}.so", shared_object(size), zipfile.ZIP_DEFLATED, 0o100755)
            else:
                add(f"{folder}/blob{i:05}.bin", os.urandom(size), zipfile.ZIP_DEFLATED)
            written = archive.fp.tell()


def main():
    out = sys.argv[1]
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    kind = sys.argv[3] if len(sys.argv) > 3 else "mixed"
    rng = random.Random(7)
    if kind == "mixed":
        mixed(out, size_mb, rng)
    elif kind == "small":
        small(out, size_mb, rng)
    else:
        sys.exit(f"unknown kind {kind!r}: mixed or small")


if __name__ == "__main__":
    main()
