/*
 * Exercises Archive from opening to reading, on two kinds of input: fixture archives made by
 * outside archivers, and archives that build_zip assembles in memory from ZipEntrySpec lists. The
 * usual path runs from the raw bytes through Archive::open and checks on entries() to read_entry
 * with a chosen chunk size, whose result is compared with known content. Refusals are matched by
 * their exact text at the step that has to report them: open, open_entry or read. The in-memory
 * tests damage an archive either by changing a spec before it is built or by patching bytes
 * afterwards, at fixed ZIP field positions counted from the offsets that BuiltZip reports.
 */
#include "zip/archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "support/temp_dir.hpp"
#include "zip/entry_reading.hpp"
#include "zip/tool_fixtures.hpp"
#include "zip/writer/zip_writer.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using zip::Archive;
using namespace zip_writer;
using Descriptor = ZipEntrySpec::Descriptor;

// Compared for equality, prefix included. The same text is expected from open when the directory
// is encrypted and from open_entry when only an entry is, so a change of wording in the reader has
// to be repeated here.
const std::string password_required = "unsupported Zip archive: Password required to decrypt file";

// Every file of the payload folder, by its name relative to the folder.
std::map<std::string, std::string> payload(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        // Folders are walked but not recorded, so the tests have to treat an archive's folder
        // entries apart from this map.
        if (item.is_regular_file()) {
            // generic_string gives forward slashes on every platform, which is how ZIP names are
            // written, so the keys can be looked up by entry name directly.
            files[fs::relative(item.path(), folder).generic_string()] = read_file(item.path());
        }
    }
    return files;
}

// A deterministic mix of repetitive and noisy bytes.
std::string mixed_content(std::size_t size) {
    // Returns exactly size bytes by appending blocks, each either 512 noisy bytes or one text
    // line, and cutting the last block to fit. Compressors thus meet both matches and near-random
    // literals.
    std::string out;
    out.reserve(size);
    // The fixed seed makes every run produce the same bytes, so patched offsets and expected
    // errors stay reproducible.
    std::uint32_t state = 12345;
    while (out.size() < size) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. The first step gives
        // 3554416254.
        state = state * 1103515245u + 12345u;
        // The choice uses the upper bits because the low bits of such a generator repeat after
        // short periods. The first state has 54236 in its upper half, which leaves 2 when divided
        // by 3, so the content starts with a text line.
        if ((state >> 16) % 3 == 0) {
            for (int i = 0; i < 512 && out.size() < size; ++i) {
                state = state * 1103515245u + 12345u;
                out.push_back(static_cast<char>(state >> 24));
            }
        } else {
            // The remaining room bounds the count, so the last line is cut rather than running
            // past size.
            out.append("level data line with some repetition\n", 0, std::min<std::size_t>(38, size - out.size()));
        }
    }
    return out;
}

// ---- Archives made by the archivers ------------------------------------------------------

TEST(ZipToolArchives, EveryMethodDecodesByteExactly) {
    const fs::path dir = tool_fixtures("methods");
    const auto files = payload(dir / "src");
    // More than 16 MiB means that even the larger chunk size below needs at least 16 reads for
    // this file, so decoders have to carry their state across calls.
    ASSERT_GT(files.at("big.bin").size(), std::size_t{16} << 20);

    struct Case {
        // File name inside the fixture folder, also used as the trace label.
        const char* archive;
        // ZIP method number that the directory must record for entries big enough to be
        // compressed.
        std::uint16_t method;
    };
    const Case cases[] = {
        {"7z-copy.zip", 0},   {"7z-deflate.zip", 8},     {"7z-deflate64.zip", 9},    {"7z-bzip2.zip", 12},
        {"7z-lzma.zip", 14},  {"7z-lzma-noeos.zip", 14}, {"7z-xz.zip", 95},          {"7z-ppmd.zip", 98},
        {"py-stored.zip", 0}, {"py-deflate.zip", 8},     {"infozip-deflate.zip", 8}, {"infozip-stored.zip", 0},
    };
    // Odd sizes so that reads end at every offset within the decoders' own buffers.
    const std::size_t chunks[] = {4093, (std::size_t{1} << 20) + 7};
    // Runs on across archives and counts folders too, so the chunk size alternates from one entry
    // to the next and is not tied to an entry's position in its archive.
    std::size_t checked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        if (!fs::exists(dir / c.archive)) {
            // Records a failure and moves on, so one absent archiver fails the test without hiding
            // the results for the others.
            ADD_FAILURE() << "fixture missing (is its archiver installed?)";
            continue;
        }
        const std::string bytes = read_file(dir / c.archive);
        auto archive = Archive::open(as_bytes(bytes));
        ASSERT_TRUE(archive) << archive.error().text;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < archive->entries().size(); ++i) {
            const auto& entry = archive->entries()[i];
            SCOPED_TRACE(entry.name);
            if (entry.name.starts_with("./")) ADD_FAILURE() << "unexpected name";
            auto content = read_entry(*archive, i, chunks[checked++ % 2]);
            ASSERT_TRUE(content) << content.error().text;
            if (entry.is_folder) {
                // A folder has to be readable as well, and gives no bytes. It is left out of the
                // name count below.
                EXPECT_EQ(*content, "");
                continue;
            }
            // Fatal on purpose: the at() call on the next line would throw for an unknown name.
            ASSERT_TRUE(files.contains(entry.name));
            // Compared as a bool so that a mismatch does not print megabytes of binary content.
            EXPECT_TRUE(*content == files.at(entry.name)) << "content differs";
            if (entry.uncompressed_size > 1000) {  // archivers store tiny files as they are
                EXPECT_EQ(entry.method, c.method);
            }
            if (entry.name == "tool.sh") {
                // Only the permission bits are expected; the file type bits that Unix archivers
                // store beside them must be gone.
                EXPECT_EQ(entry.unix_mode, std::optional<std::uint32_t>{0755});
            }
            seen.insert(entry.name);
        }
        // Each seen name was found in the payload and a set drops repeats, so equal counts mean
        // that no payload file is missing from the archive.
        EXPECT_EQ(seen.size(), files.size());
    }
}

TEST(ZipToolArchives, ContainerShapesAndNames) {
    const fs::path dir = tool_fixtures("container");
    // The files common to all the archives in this folder; each case adds only what its own
    // archive holds beyond them.
    const auto files = payload(dir / "src");

    struct Case {
        const char* archive;
        std::map<std::string, std::string> extra_files;  // entries beyond the payload
    };
    const Case cases[] = {
        {"infozip-zip64.zip", {}},
        {"infozip-descriptors.zip", {}},
        {"infozip-links.zip", {{"link", "sub/dir/small.txt"}}},  // a link holds its target
        {"py-bzip2.zip", {}},
        {"py-lzma.zip", {}},
        {"7z-unicode-path.zip", {{"sub/naïve café.txt", "hello\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string bytes = read_file(dir / c.archive);
        auto archive = Archive::open(as_bytes(bytes));
        ASSERT_TRUE(archive) << archive.error().text;
        std::map<std::string, std::string> expected = files;
        expected.insert(c.extra_files.begin(), c.extra_files.end());
        std::map<std::string, std::string> got;
        for (std::size_t i = 0; i < archive->entries().size(); ++i) {
            // Folders have no counterpart in the payload map and would make the whole-map
            // comparison fail.
            if (archive->entries()[i].is_folder) continue;
            // One byte at a time: every decoder stops and resumes at every output position.
            auto content = read_entry(*archive, i, 1);
            ASSERT_TRUE(content) << archive->entries()[i].name << ": " << content.error().text;
            got[archive->entries()[i].name] = *content;
        }
        // Comparing whole maps catches missing, surplus and altered files at once.
        EXPECT_TRUE(got == expected);
    }

    // Names pass through as stored; only a trailing "/" makes a folder.
    const std::string names = read_file(dir / "py-names.zip");
    auto archive = Archive::open(as_bytes(names));
    ASSERT_TRUE(archive) << archive.error().text;
    // Kept as a vector, so the comparison also fixes the order of the entries, not just their
    // names.
    std::vector<std::pair<std::string, bool>> listed;
    for (const auto& e : archive->entries()) listed.emplace_back(e.name, e.is_folder);
    const std::vector<std::pair<std::string, bool>> expected_names = {
        {"../escape.txt", false}, {"日本/ünïcode.txt", false}, {"back\\slash\\", false}, {"folder/", true}};
    EXPECT_EQ(listed, expected_names);

    const std::string commented = read_file(dir / "py-comment.zip");
    auto with_comment = Archive::open(as_bytes(commented));
    ASSERT_TRUE(with_comment) << with_comment.error().text;
    // The archive comment follows the end record, so that record is not the last thing in the file
    // and has to be searched for. Reading an entry shows that the right one was found.
    EXPECT_EQ(*read_entry(*with_comment, 0, 64), "a\n");
}

TEST(ZipToolArchives, EncryptedAndSplitArchivesAreRefused) {
    const fs::path dir = tool_fixtures("container");
    for (const char* name : {"7z-aes.zip", "7z-zipcrypto.zip", "infozip-encrypted.zip"}) {
        SCOPED_TRACE(name);
        const std::string bytes = read_file(dir / name);
        auto archive = Archive::open(as_bytes(bytes));
        // Encrypted entries do not stop the archive from opening: names and sizes stay readable,
        // and the refusal comes per entry from open_entry.
        ASSERT_TRUE(archive) << archive.error().text;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < archive->entries().size(); ++i) {
            // Nothing is claimed about entries without content, so they are neither opened nor
            // counted.
            if (archive->entries()[i].uncompressed_size == 0) continue;
            auto reader = archive->open_entry(i);
            ASSERT_FALSE(reader);
            EXPECT_EQ(reader.error().text, password_required);
            ++refused;
        }
        // Keeps the loop from passing without having tested anything, for example if every entry
        // were listed with size 0.
        EXPECT_GE(refused, 3u);
    }
    const std::string split = read_file(dir / "infozip-split.zip");
    auto archive = Archive::open(as_bytes(split));
    // Unlike encryption, a split archive is refused as a whole, before any entry is listed.
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().text, "invalid Zip archive: archives split over several disks are not supported");
}

// ---- Archives written byte by byte -------------------------------------------------------

TEST(ZipReader, LayoutsAroundTheArchive) {
    const std::string big = mixed_content(3 << 20);
    const std::vector<ZipEntrySpec> entries = {
        stored_entry("dir/", ""),
        deflated_entry("dir/big.bin", big),
        stored_entry("stored.txt", "plain bytes"),
        zstd_entry("frames.bin", {big.substr(0, 100000), "", big.substr(100000, 900000)}),
    };
    // Runs parallel to entries, index by index. The last item joins the three Zstandard pieces:
    // 100000 + 0 + 900000 bytes make the first 1000000 of big, so the empty piece in the middle
    // must not end the stream.
    const std::string expected[] = {"", big, "plain bytes", big.substr(0, 1000000)};
    auto with_descriptors = [&](Descriptor d) {
        // Works on a copy, so entries stays unchanged and can serve as the reference for every
        // case.
        auto copy = entries;
        for (auto& e : copy) e.descriptor = d;
        return copy;
    };
    struct Case {
        const char* what;
        // Usually the shared list; the descriptor cases differ from it only in their descriptor
        // setting, so checks against entries hold for them as well.
        std::vector<ZipEntrySpec> entries;
        ZipShape shape;
    };
    // Stubs shift the archive by 5000 bytes; without adjusted offsets, the first local header is
    // recorded at 0 but lies at 5000, and the reader has to work out the difference. The comment
    // case holds 4 + 30 = 34 bytes, enough for a whole false 22-byte end record that a search from
    // the end meets before the real one. Read as a record, its zeros would describe an empty
    // archive, which the entry count check would catch.
    const Case cases[] = {
        {"plain", entries, {}},
        {"self-extractor stub, offsets not adjusted", entries, {.prefix = std::string(5000, 'M')}},
        {"self-extractor stub, offsets adjusted",
         entries,
         {.prefix = std::string(5000, 'M'), .offsets_include_prefix = true}},
        {"comment holding an end record signature",
         entries,
         {.comment = std::string("PK\x05\x06", 4) + std::string(30, '\0')}},
        {"trailing bytes", entries, {.trailing = std::string(3000, '\0')}},
        {"zip64", entries, {.zip64 = true}},
        {"zip64 with stub", entries, {.prefix = "stub", .zip64 = true}},
        {"descriptors with signature", with_descriptors(Descriptor::with_signature), {}},
        {"descriptors without signature", with_descriptors(Descriptor::without_signature), {}},
        {"zip64 descriptors", with_descriptors(Descriptor::with_signature), {.zip64 = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BuiltZip built = build_zip(c.entries, c.shape);
        auto archive = Archive::open(as_bytes(built.bytes));
        ASSERT_TRUE(archive) << archive.error().text;
        // Fatal, because the loop indexes the archive's entries by the positions of the reference
        // list.
        ASSERT_EQ(archive->entries().size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = archive->entries()[i];
            EXPECT_EQ(e.name, entries[i].name);
            EXPECT_EQ(e.method, entries[i].method);
            EXPECT_EQ(e.uncompressed_size, entries[i].uncompressed_size);
            // Must hold with data descriptors too, where the sizes are repeated behind the data.
            EXPECT_EQ(e.compressed_size, entries[i].data.size());
            auto content = read_entry(*archive, i, 65521);
            ASSERT_TRUE(content) << e.name << ": " << content.error().text;
            EXPECT_TRUE(*content == expected[i]) << e.name;
        }
        // Goes back to an entry after a later one was read, so reads need not follow archive
        // order. The 11 bytes come in threes, which leaves a short last read of 2.
        EXPECT_EQ(*read_entry(*archive, 2, 3), "plain bytes");
        EXPECT_TRUE(archive->entries()[0].is_folder);
        EXPECT_FALSE(archive->entries()[2].is_folder);
    }
    // An archive without entries is valid: it opens and lists nothing, unlike the empty body in
    // the defects test, which is refused.
    auto empty = Archive::open(as_bytes(build_zip({}).bytes));
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_TRUE(empty->entries().empty());
}

TEST(ZipReader, NamesAndAttributes) {
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the b and e of "ber" would become part of the first escape.
    auto cp437 = stored_entry(
        "\x81"
        "ber\xE1\x9C.txt",
        "x");  // ü, ß, £ in code page 437
    auto utf8 = stored_entry("caf\xC3\xA9/", "");
    // Bit 11 marks the name as UTF-8. Without it the two bytes of é would be decoded as two code
    // page 437 characters.
    utf8.flags = 1 << 11;
    auto unicode_path = stored_entry("bad?name.txt", "y");
    {
        // Content of a Unicode path field: a version byte, the CRC-32 of the name in the header,
        // then the replacement name in UTF-8.
        std::string body = "\x01";
        body += std::string(4, '\0');
        body += "bon nom é.txt";
        // Fills in the four zero bytes reserved after the version. The CRC ties the field to the
        // header name; one that does not match makes open refuse the archive, as the defects test
        // shows.
        put32(body, 1, crc32_of("bad?name.txt"));
        // Field id, then a 16-bit little-endian length, then the body. Writing the length's high
        // byte as 0 works only while the body is under 256 bytes; here it has 1 + 4 + 14 = 19.
        unicode_path.central_extra =
            std::string("\x75\x70", 2) + std::string(1, static_cast<char>(body.size())) + std::string(1, '\0') + body;
    }
    auto executable = stored_entry("run.sh", "z");
    // The Unix mode sits in the upper 16 bits. Octal 0100755 is a regular file with mode 0755, and
    // only the 0755 is expected back.
    executable.external_attributes = 0100755u << 16;
    auto from_dos = stored_entry("dos.txt", "w");
    // The upper byte, 0, names DOS as the host system, so the attributes are DOS flags and no Unix
    // mode may be derived from them.
    from_dos.made_by = 0x0014;
    from_dos.external_attributes = 0x20;
    auto back = stored_entry("trailing\\", "v");

    const BuiltZip built = build_zip({cp437, utf8, unicode_path, executable, from_dos, back});
    auto archive = Archive::open(as_bytes(built.bytes));
    ASSERT_TRUE(archive) << archive.error().text;
    const auto& e = archive->entries();
    EXPECT_EQ(e[0].name, "überß£.txt");
    EXPECT_EQ(e[1].name, "café/");
    EXPECT_TRUE(e[1].is_folder);
    EXPECT_EQ(e[2].name, "bon nom é.txt");
    EXPECT_EQ(e[3].unix_mode, std::optional<std::uint32_t>{0755});
    EXPECT_EQ(e[4].unix_mode, std::nullopt);
    EXPECT_EQ(e[5].name, "trailing\\");
    EXPECT_FALSE(e[5].is_folder);
    // The local header still holds "bad?name.txt" while the entry is listed under its replacement
    // name. The check of local against central names therefore has to use the stored bytes, or
    // this read would fail.
    EXPECT_EQ(*read_entry(*archive, 2, 16), "y");
}

// Entries that share bytes let a small archive unpack to far more than its size; each
// shape is consistent (CRCs and sizes agree), so only the overlap can refuse it.
TEST(ZipReader, RefusesEntriesThatOverlap) {
    // Expected from open itself, so an overlapping archive is turned down before any data is
    // unpacked.
    const std::string overlap = "invalid Zip archive: entries overlap each other in the archive";
    struct Case {
        const char* what;
        std::function<std::string()> make;
    };
    // Stretches entry 0 (stored) over the entries after it, so its data hold their headers.
    auto swallowing = [](std::size_t entries) {
        std::vector<ZipEntrySpec> specs;
        for (std::size_t i = 0; i < entries; ++i) specs.push_back(stored_entry("e" + std::to_string(i), "data"));
        auto b = build_zip(specs);
        // Skips the 30 fixed bytes of the local header and the two-letter name "e0".
        const std::size_t data_start = b.local_offsets[0] + 30 + 2;
        // The directory starts right behind the last entry, so the stretched data take in
        // everything between. With two entries that is 4 bytes of data plus e1's 30 + 2 + 4, 40 in
        // all.
        const std::size_t data_end = b.central_offsets[0];
        const std::string data = b.bytes.substr(data_start, data_end - data_start);
        // CRC, compressed size and uncompressed size follow each other in both headers, at 14 in
        // the local one and 16 in the central one, so one loop body patches both. The two sizes
        // are equal because the entry is stored.
        for (const std::size_t at : {b.local_offsets[0] + 14, b.central_offsets[0] + 16}) {
            put32(b.bytes, at, crc32_of(data));
            put32(b.bytes, at + 4, static_cast<std::uint32_t>(data.size()));
            put32(b.bytes, at + 8, static_cast<std::uint32_t>(data.size()));
        }
        return b.bytes;
    };
    const Case cases[] = {
        {"two records naming one local header",
         [] {
             // Equal content and name lengths give both records the same CRC and sizes, so record
             // b fits a's local header once its offset and one letter are changed.
             auto b = build_zip({stored_entry("a.txt", "same"), stored_entry("b.txt", "same")});
             // Record b points at a's header; both names then differ from it, so name them alike.
             put32(b.bytes, b.central_offsets[1] + 42, static_cast<std::uint32_t>(b.local_offsets[0]));
             b.bytes[b.central_offsets[1] + 46] = 'a';
             return b.bytes;
         }},
        {"first entry's data hold the second entry", [=] { return swallowing(2); }},
        {"first entry's data hold a hundred entries", [=] { return swallowing(100); }},
        {"an entry's header inside another's data",
         [] {
             // The second record points into the middle of the first entry's stored data,
             // where a local header for it has been planted.
             const std::string inner = build_zip({stored_entry("b.txt", "bee")}).bytes;
             // Everything before the first directory record, which is the complete local header,
             // name and data of b.txt.
             const std::string planted = inner.substr(0, inner.find(std::string("PK\x01\x02", 4)));
             auto b = build_zip({stored_entry("a.bin", "head" + planted + "tail"), stored_entry("b.txt", "bee")});
             // The planted header lies behind a's 30 header bytes, the 5 of "a.bin" and the 4 of
             // "head". It matches record b in every field, so only its position is wrong.
             put32(b.bytes, b.central_offsets[1] + 42, static_cast<std::uint32_t>(b.local_offsets[0] + 30 + 5 + 4));
             return b.bytes;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.make();
        auto archive = Archive::open(as_bytes(bytes));
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error().text, overlap);
    }
    // Entries that merely touch, with and without data descriptors between them, still open.
    auto described = stored_entry("d.txt", "descr");
    // The descriptor takes up room between this entry's data and the next header, and must not be
    // mistaken for an overlap.
    described.descriptor = Descriptor::with_signature;
    const std::string fine =
        build_zip({stored_entry("a", ""), stored_entry("b", "b"), described, deflated_entry("c", "c")}).bytes;
    auto archive = Archive::open(as_bytes(fine));
    ASSERT_TRUE(archive) << archive.error().text;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(read_entry(*archive, i, 7)) << i;
}

// Each case damages or varies one archive and names the text expected from the first
// step that fails: opening the archive, opening the entry, or reading it to the end.
TEST(ZipReader, DefectsAndRefusalsGiveTheirTexts) {
    const std::string content = mixed_content(200000);
    // In the order in which a caller reaches them. A case also states that every earlier step
    // succeeds.
    enum class Step { open, open_entry, read };
    struct Case {
        const char* what;
        std::function<std::string()> make;
        Step step;
        std::string text;
    };
    auto one = [](ZipEntrySpec e, ZipShape shape = {}) { return build_zip({std::move(e)}, shape); };
    auto deflated = [&] { return deflated_entry("a.bin", content); };
    // Changes the spec before building, so local header and directory agree on the altered value.
    // The returned maker copies change, because the parameter is gone by the time the maker runs.
    auto with = [&](std::function<void(ZipEntrySpec&)> change) {
        return [=] {
            auto e = deflated_entry("a.bin", content);
            change(e);
            return build_zip({e}).bytes;
        };
    };
    // Changes the finished bytes, so a single field can be made to contradict the rest. The second
    // entry gives the directory two records, and damage to the second one must already be noticed
    // by open.
    auto patched = [&](std::function<void(BuiltZip&)> patch) {
        return [=] {
            auto built = build_zip({deflated_entry("a.bin", content), stored_entry("b.txt", "bee")});
            patch(built);
            return built.bytes;
        };
    };
    const std::string eocd = "invalid Zip archive: Could not find EOCD";
    const std::string unsupported = "unsupported Zip archive: Compression method not supported";
    const std::string split = "invalid Zip archive: archives split over several disks are not supported";
    const std::string mismatch = "invalid Zip archive: a local header does not match the central directory";

    // Field positions used by the patches: in the end record 8 and 10 are the entry counts, 12 the
    // directory size, 16 its offset; in a directory record 20 and 24 are the sizes, 42 the local
    // header offset; in a local header 8 is the method, 14 the CRC, 18 the compressed size, 30 the
    // name. A directory size of 100 is too short for two records of 46 + 5 bytes, 102 in all. A
    // size of 0xFFFFFFFF refers to a Zip64 extra field, which this archive lacks.
    const Case cases[] = {
        {"empty body", [] { return std::string(); }, Step::open, eocd},
        {"an HTML error page", [] { return std::string("<html><body>404 Not Found</body></html>\n"); }, Step::open,
         eocd},
        {"cut inside the end record", patched([](BuiltZip& b) { b.bytes.resize(b.bytes.size() - 5); }), Step::open,
         eocd},
        {"directory shorter than its entries", patched([](BuiltZip& b) { put32(b.bytes, b.end_offset + 12, 100); }),
         Step::open, "invalid Zip archive: the central directory is truncated"},
        {"entry count past the directory", patched([](BuiltZip& b) {
             // Both counts, for this disk and in total, get the same value, so they do not
             // contradict each other. 900 records need at least 900 * 46 = 41400 bytes, far more
             // than the directory has.
             put16(b.bytes, b.end_offset + 8, 900);
             put16(b.bytes, b.end_offset + 10, 900);
         }),
         Step::open, "invalid Zip archive: the entry count does not fit the central directory"},
        {"directory offset past its place", patched([](BuiltZip& b) { put32(b.bytes, b.end_offset + 16, 0x7FFFFFFF); }),
         Step::open, "invalid Zip archive: the central directory offset is out of range"},
        {"second directory record damaged", patched([](BuiltZip& b) { b.bytes[b.central_offsets[1]] = 'X'; }),
         Step::open, "invalid Zip archive: a central directory record is damaged"},
        {"local header offset past the directory",
         patched([](BuiltZip& b) { put32(b.bytes, b.central_offsets[1] + 42, 0x7FFFFFF0); }), Step::open,
         "invalid Zip archive: a local header offset is out of range"},
        {"end record on another disk", [&] { return one(deflated(), {.end_disk = 1}).bytes; }, Step::open, split},
        {"zip64 end record on another disk", [&] { return one(deflated(), {.zip64 = true, .end_disk = 2}).bytes; },
         Step::open, split},
        {"entry on another disk", with([](ZipEntrySpec& e) { e.disk = 1; }), Step::open, split},
        {"zip64 extra field missing",
         patched([](BuiltZip& b) { put32(b.bytes, b.central_offsets[0] + 24, 0xFFFFFFFF); }), Step::open,
         "invalid Zip archive: a Zip64 extra field is missing or too short"},
        {"Unicode path field for another name",
         with([](ZipEntrySpec& e) { e.central_extra = std::string("\x75\x70\x06\x00\x01\x00\x00\x00\x00x", 10); }),
         Step::open, "invalid Zip archive: a Unicode path field does not match the entry name"},
        {"UTF-8 flag on bytes that are not UTF-8", with([](ZipEntrySpec& e) {
             // 0xC3 opens a two-byte sequence, but "(" is no continuation byte. Only the flag set
             // below makes this an error, since unflagged names are decoded as code page 437.
             e.name = "bad\xC3(.txt";
             e.flags = 1 << 11;
         }),
         Step::open, "invalid Zip archive: an entry name is not valid UTF-8"},
        {"NUL inside a name", with([](ZipEntrySpec& e) { e.name = std::string("a\0b.txt", 7); }), Step::open,
         "invalid Zip archive: an entry name contains a NUL byte"},
        {"encrypted directory",
         [&] {
             auto b = one(deflated(), {.zip64 = true});
             // A version 2 Zip64 end record naming an encryption algorithm.
             std::string extension(28, '\0');
             // The algorithm id follows a 2-byte method and two 8-byte sizes, hence position 18.
             put16(extension, 18, 0x660E);
             const std::size_t record = b.bytes.find(std::string("PK\x06\x06", 4));
             // Goes behind the record's 56 fixed bytes and pushes the locator and the end record
             // back by 28.
             b.bytes.insert(record + 56, extension);
             // The size field does not count the signature or itself: 56 - 12 = 44, plus the
             // extension.
             put32(b.bytes, record + 4, 44 + 28);
             // The locator now starts at record + 84 and keeps the record's offset 8 bytes in. The
             // record itself has not moved, as the insertion came after its start.
             put32(b.bytes, record + 56 + 28 + 8, static_cast<std::uint32_t>(record));
             return b.bytes;
         },
         Step::open, password_required},
        {"traditional encryption", with([](ZipEntrySpec& e) { e.flags = 1; }), Step::open_entry, password_required},
        {"masked local headers", with([](ZipEntrySpec& e) { e.flags = 1 << 13; }), Step::open_entry, password_required},
        {"AES method", with([](ZipEntrySpec& e) { e.method = 99; }), Step::open_entry, password_required},
        {"AES extra field", with([](ZipEntrySpec& e) {
             // The method stays Deflate, so the extra field alone has to give the encryption away.
             // The literal is split so that the A and E are not read as hex digits of the escape
             // before them.
             e.central_extra = std::string(
                 "\x01\x99\x07\x00\x02\x00"
                 "AE\x03\x08\x00",
                 11);
         }),
         Step::open_entry, password_required},
        {"method 1", with([](ZipEntrySpec& e) { e.method = 1; }), Step::open_entry, unsupported},
        {"method 97", with([](ZipEntrySpec& e) { e.method = 97; }), Step::open_entry, unsupported},
        {"local header signature damaged", patched([](BuiltZip& b) { b.bytes[b.local_offsets[0]] = 'Q'; }),
         Step::open_entry, "invalid Zip archive: a local header is missing"},
        {"local CRC differs", patched([](BuiltZip& b) { b.bytes[b.local_offsets[0] + 14] ^= 1; }), Step::open_entry,
         mismatch},
        {"local name differs", patched([](BuiltZip& b) { b.bytes[b.local_offsets[0] + 30] = 'z'; }), Step::open_entry,
         mismatch},
        {"local method differs", patched([](BuiltZip& b) { put16(b.bytes, b.local_offsets[0] + 8, 0); }),
         Step::open_entry, mismatch},
        {"data descriptor differs",
         [&] {
             auto e = deflated_entry("a.bin", content);
             e.descriptor = Descriptor::with_signature;
             // The second entry is needed for its offset, which marks where the first entry's
             // descriptor ends. The last 12 bytes before it are the CRC and two 4-byte sizes.
             auto b = build_zip({e, stored_entry("b.txt", "bee")});
             b.bytes[b.local_offsets[1] - 12] ^= 1;  // the descriptor's CRC-32
             return b.bytes;
         },
         Step::open_entry, "invalid Zip archive: a data descriptor does not match the central directory"},
        {"entry data past the directory", patched([](BuiltZip& b) {
             // Both headers get the same size, or the mismatch between them would be reported
             // instead.
             put32(b.bytes, b.local_offsets[0] + 18, 0x00FFFFFF);
             put32(b.bytes, b.central_offsets[0] + 20, 0x00FFFFFF);
         }),
         Step::open_entry, "invalid Zip archive: entry data run past the central directory"},
        {"stored sizes differ", with([](ZipEntrySpec& e) {
             // Replaces the Deflate entry altogether. A stored entry's data are its content, so 3
             // bytes of data with a recorded size of 2 contradict each other before anything is
             // read.
             e = stored_entry("a.bin", "abc");
             e.uncompressed_size = 2;
         }),
         Step::open_entry, "invalid Zip archive: a stored entry's sizes differ"},
        {"stored byte flipped",
         [&] {
             auto b = one(stored_entry("a.bin", content));
             // The data start at 30 + 5 = 35, so byte 200 is well inside them. Stored data have no
             // structure that could fail to decode, which leaves the checksum as the only check to
             // notice.
             b.bytes[200] ^= 0x40;
             return b.bytes;
         },
         Step::read, "Invalid checksum"},
        {"CRC wrong in both headers", with([](ZipEntrySpec& e) { e.crc ^= 0x80000000u; }), Step::read,
         "Invalid checksum"},
        {"recorded size too small", with([](ZipEntrySpec& e) { e.uncompressed_size -= 1; }), Step::read,
         "i/o error: entry data longer than recorded"},
        {"recorded size too large", with([](ZipEntrySpec& e) { e.uncompressed_size += 1; }), Step::read,
         "i/o error: entry data shorter than recorded"},
        {"Deflate data cut short", with([](ZipEntrySpec& e) { e.data.resize(e.data.size() / 2); }), Step::read,
         "i/o error: unexpected end of compressed data"},
        {"Deflate block type 3", with([](ZipEntrySpec& e) { e.data[0] = '\x07'; }), Step::read,
         "i/o error: invalid block type"},
        {"Zstandard frame cut short", with([&](ZipEntrySpec& e) {
             e = zstd_entry("a.bin", {content});
             e.data.resize(e.data.size() - 9);
         }),
         Step::read, "i/o error: unexpected end of compressed data"},
        {"Zstandard frame needing a 256 MiB window", with([&](ZipEntrySpec& e) {
             e = zstd_entry("a.bin", {content});
             // Swaps in a frame that asks for a window of 2^28 bytes and keeps the other fields.
             // The content has just 200000 bytes, so the refusal comes from what the frame
             // demands, not from what it holds.
             e.data = zstd_frames({content}, 28);
         }),
         Step::read, "i/o error: Frame requires too much memory for decoding"},
        {"empty Zstandard data", with([](ZipEntrySpec& e) {
             e = stored_entry("a.bin", "");
             // No bytes at all are not a Zstandard frame, so this fails even though the recorded
             // size is 0.
             e.method = 93;
         }),
         Step::read, "i/o error: unexpected end of compressed data"},
        {"LZMA dictionary of 1 GiB", with([](ZipEntrySpec& e) {
             e.method = 14;
             // Two version bytes, the properties length 5, then the properties: one byte and the
             // dictionary size, little-endian 0x40000000. The zeros behind them keep the data from
             // ending early, which would give a different error.
             e.data = std::string("\x10\x02\x05\x00\x5D\x00\x00\x00\x40", 9) + std::string(64, '\0');
         }),
         Step::open_entry, "i/o error: the LZMA dictionary is larger than allowed"},
        {"LZMA header cut short", with([](ZipEntrySpec& e) {
             e.method = 14;
             // The length promises 5 bytes of properties but one is there. The header is parsed
             // while the entry is being opened, so the error comes before the first read.
             e.data = std::string("\x10\x02\x05\x00\x5D", 5);
         }),
         Step::open_entry, "i/o error: unexpected end of compressed data"},
        {"BZIP2 data that is not BZIP2", with([](ZipEntrySpec& e) { e.method = 12; }), Step::read,
         "i/o error: invalid BZIP2 data"},
        {"XZ data that is not XZ", with([](ZipEntrySpec& e) { e.method = 95; }), Step::read,
         "i/o error: not an XZ stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.make();
        auto archive = Archive::open(as_bytes(bytes));
        if (c.step == Step::open) {
            ASSERT_FALSE(archive);
            EXPECT_EQ(archive.error().text, c.text);
            continue;
        }
        ASSERT_TRUE(archive) << archive.error().text;
        // Only entry 0 is opened, so cases for the later steps have to place their damage there.
        auto reader = archive->open_entry(0);
        if (c.step == Step::open_entry) {
            ASSERT_FALSE(reader);
            EXPECT_EQ(reader.error().text, c.text);
            continue;
        }
        // Shows that the defect did not surface too early. The reader is not used further;
        // read_entry does the reading from the archive and the index.
        ASSERT_TRUE(reader) << reader.error().text;
        auto content_read = read_entry(*archive, 0, 4096);
        ASSERT_FALSE(content_read);
        EXPECT_EQ(content_read.error().text, c.text);
    }
}

}  // namespace
}  // namespace velmora::test
