#!/usr/bin/env python3
"""Writes src/net/encoding_tables.inc, the decoding tables of the legacy encodings, from the
WHATWG Encoding Standard's index files (https://github.com/whatwg/encoding, index-*.txt),
kept in tests/net/encoding-indexes/ where the decoder tests read them too.

    tools/encoding-tables/generate.py [INDEX_DIR] [OUTPUT]

Run it again after replacing the index files; the output names each file's identifier.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
INDEX_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "tests/net/encoding-indexes"
OUTPUT = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "src/net/encoding_tables.inc"

# The single-byte encodings, in the order of the Standard's table of encodings.
SINGLE_BYTE = [
    "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7",
    "ISO-8859-8", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16",
    "KOI8-R", "KOI8-U", "macintosh", "windows-874", "windows-1250", "windows-1251", "windows-1252",
    "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258",
    "x-mac-cyrillic",
]
# Pointer-indexed two-byte tables: (index file, C++ name). Each table ends at its last
# pointer; the decoders treat pointers past the end as unmapped.
TWO_BYTE = [("jis0208", "jis0208"), ("jis0212", "jis0212"), ("euc-kr", "euc_kr"), ("gb18030", "gb18030")]
BIG5_FIRST_POINTER = (0x87 - 0x81) * 157  # the index has no pointer below this one
BIG5_POINTERS = (0xFE - 0x81 + 1) * 157


def read_index(name):
    """Pointer -> code point, and the file's identifier line."""
    path = INDEX_DIR / f"index-{name}.txt"
    mapping = {}
    identifier = None
    for line in path.read_text(encoding="utf-8").split("\n"):  # not splitlines(): U+0085 is data
        if line.startswith("# Identifier:"):
            identifier = line.split(":", 1)[1].strip()
        if not line.strip() or line.startswith("#"):
            continue
        pointer, code_point = line.split("\t")[:2]
        mapping[int(pointer)] = int(code_point, 16)
    if identifier is None:
        sys.exit(f"{path}: no identifier line")
    return mapping, identifier


def rows(values, width, per_line=12):
    text = [f"0x{v:0{width}X}" for v in values]
    return "\n".join("    " + ", ".join(text[i:i + per_line]) + "," for i in range(0, len(text), per_line))


def main():
    out = []
    sources = []

    def add_source(name, identifier):
        sources.append(f"//   index-{name}.txt  {identifier}")

    tables = []
    for encoding in SINGLE_BYTE:
        mapping, identifier = read_index(encoding.lower())
        add_source(encoding.lower(), identifier)
        if any(p >= 128 or c > 0xFFFF or c == 0 for p, c in mapping.items()):
            sys.exit(f"{encoding}: unexpected index entry")
        tables.append((encoding, [mapping.get(p, 0) for p in range(128)]))
    out.append("// The upper half (bytes 0x80 to 0xFF) of every single-byte encoding; 0: no code point.")
    out.append(f"constexpr std::array<SingleByteTable, {len(tables)}> single_byte_tables = {{{{")
    for encoding, values in tables:
        out.append(f'    {{"{encoding}", {{{{')
        out.append("\n".join("    " + line for line in rows(values, 4, 8).splitlines()))
        out.append("    }}},")
    out.append("}};\n")

    for name, cxx in TWO_BYTE:
        mapping, identifier = read_index(name)
        add_source(name, identifier)
        size = max(mapping) + 1
        if any(c > 0xFFFF or c == 0 for c in mapping.values()):
            sys.exit(f"{name}: unexpected index entry")
        out.append(f"// index {name}: the code point for each pointer; 0: none.")
        out.append(f"constexpr std::array<char16_t, {size}> {cxx} = {{{{")
        out.append(rows([mapping.get(p, 0) for p in range(size)], 4))
        out.append("}};\n")

    # Big5 reaches into plane 2: the low 16 bits here, and one bit per pointer for 0x2xxxx.
    mapping, identifier = read_index("big5")
    add_source("big5", identifier)
    if min(mapping) < BIG5_FIRST_POINTER or max(mapping) >= BIG5_POINTERS:
        sys.exit("big5: pointer out of range")
    count = BIG5_POINTERS - BIG5_FIRST_POINTER
    low = []
    plane2 = [0] * ((count + 63) // 64)
    for i in range(count):
        c = mapping.get(BIG5_FIRST_POINTER + i, 0)
        if c > 0xFFFF:
            if c >> 16 != 2:
                sys.exit(f"big5: code point {c:X} outside the BMP and plane 2")
            plane2[i // 64] |= 1 << (i % 64)
        low.append(c & 0xFFFF)
    out.append(f"constexpr std::size_t big5_first_pointer = {BIG5_FIRST_POINTER};")
    out.append("// index Big5 from big5_first_pointer: the code point's low 16 bits; 0: none.")
    out.append(f"constexpr std::array<char16_t, {count}> big5_low = {{{{")
    out.append(rows(low, 4))
    out.append("}};")
    out.append("// One bit per entry of big5_low: set when the code point lies in plane 2 (U+2xxxx).")
    out.append(f"constexpr std::array<std::uint64_t, {len(plane2)}> big5_plane2 = {{{{")
    out.append(rows(plane2, 16, 4))
    out.append("}};\n")

    mapping, identifier = read_index("gb18030-ranges")
    add_source("gb18030-ranges", identifier)
    out.append("// index gb18030 ranges: (pointer, code point) where each run of four-byte sequences starts.")
    out.append(f"constexpr std::array<Gb18030Range, {len(mapping)}> gb18030_ranges = {{{{")
    items = [f"{{{p}, 0x{c:04X}}}" for p, c in sorted(mapping.items())]
    out.append("\n".join("    " + ", ".join(items[i:i + 6]) + "," for i in range(0, len(items), 6)))
    out.append("}};")

    header = [
        "// Generated by tools/encoding-tables/generate.py; do not edit.",
        "// Data: the WHATWG Encoding Standard's index files (https://github.com/whatwg/encoding,",
        "// copied to tests/net/encoding-indexes/), by file and identifier:",
        *sources,
        "// Included by encoding.cpp, which defines SingleByteTable and Gb18030Range.",
        "",
    ]
    OUTPUT.write_text("\n".join(header + out) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
