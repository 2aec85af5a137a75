// Deflate64 ("enhanced deflate", ZIP method 9).
//
// The format is Deflate (RFC 1951) with three changes:
//   - the window is 64 KiB instead of 32 KiB;
//   - distance codes 30 and 31 are used: base 32769 and 49153, 14 extra bits each;
//   - length code 285 is no longer the fixed length 258 but base 3 with 16 extra bits,
//     so one match covers up to 65538 bytes.
// Everything else (block types, fixed codes, the code-length alphabet) is unchanged.
//
// The decoder reads the whole compressed input from memory through a 64-bit bit buffer and
// decodes Huffman symbols with one lookup in a 2^lit_root / 2^dist_root entry table, plus
// a second lookup in a subtable for the rare longer codes. Output goes into a buffer that
// keeps the last 64 KiB of history in front of the bytes produced since the last slide.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "zip/decoder.hpp"

namespace velmora::zip {
namespace {

constexpr std::size_t window_size = 64 * 1024;
constexpr std::size_t chunk_size = 256 * 1024;  // bytes produced between two slides
constexpr std::size_t copy_slack = 16;          // room for word-wise match copies
constexpr unsigned max_code_bits = 15;
constexpr unsigned lit_root = 10;
constexpr unsigned dist_root = 8;
constexpr unsigned len_root = 7;  // code-length code: at most 7 bits

// One table entry. `op` says what the entry is:
//   0..16       a length or distance symbol with `op` extra bits, `value` its base;
//   op_literal    a literal byte `value`;
//   end_of_block the end-of-block symbol;
//   op_invalid    no code reaches this entry;
//   op_link + n   the code is longer than the root: `value` indexes a subtable of 2^n
//               entries selected by the next n bits.
// `bits` is the full code length (root plus subtable bits for subtable entries).
struct Entry {
    std::uint16_t value;
    std::uint8_t bits;
    std::uint8_t op;
};

constexpr std::uint8_t op_literal = 32;
constexpr std::uint8_t end_of_block = 64;
constexpr std::uint8_t op_invalid = 96;
constexpr std::uint8_t op_link = 128;

struct Symbol {
    std::uint16_t base;
    std::uint8_t extra;
};

constexpr std::array<Symbol, 29> length_symbols{{
    {3, 0},  {4, 0},  {5, 0},  {6, 0},   {7, 0},   {8, 0},   {9, 0},   {10, 0},  {11, 1}, {13, 1},
    {15, 1}, {17, 1}, {19, 2}, {23, 2},  {27, 2},  {31, 2},  {35, 3},  {43, 3},  {51, 3}, {59, 3},
    {67, 4}, {83, 4}, {99, 4}, {115, 4}, {131, 5}, {163, 5}, {195, 5}, {227, 5}, {3, 16},
}};

constexpr std::array<Symbol, 32> distance_symbols{{
    {1, 0},     {2, 0},     {3, 0},     {4, 0},      {5, 1},      {7, 1},      {9, 2},      {13, 2},
    {17, 3},    {25, 3},    {33, 4},    {49, 4},     {65, 5},     {97, 5},     {129, 6},    {193, 6},
    {257, 7},   {385, 7},   {513, 8},   {769, 8},    {1025, 9},   {1537, 9},   {2049, 10},  {3073, 10},
    {4097, 11}, {6145, 11}, {8193, 12}, {12289, 12}, {16385, 13}, {24577, 13}, {32769, 14}, {49153, 14},
}};

enum class Alphabet { LiteralLength, Distance, CodeLength };

// Builds a lookup table for canonical Huffman code lengths `lengths`. Returns false for an
// over-subscribed set. An incomplete set is accepted: the unused entries are op_invalid and
// fail when the data reaches them.
bool build_table(const std::uint8_t* lengths, std::size_t count, unsigned root, Alphabet alphabet,
                 std::vector<Entry>& table) {
    std::array<unsigned, max_code_bits + 1> per_length{};
    for (std::size_t i = 0; i < count; ++i) ++per_length[lengths[i]];
    per_length[0] = 0;

    int left = 1;
    for (unsigned len = 1; len <= max_code_bits; ++len) {
        left = left * 2 - static_cast<int>(per_length[len]);
        if (left < 0) return false;
    }

    std::array<unsigned, max_code_bits + 2> next_code{};
    for (unsigned len = 1; len <= max_code_bits; ++len) next_code[len + 1] = (next_code[len] + per_length[len]) << 1;

    auto entry_for = [&](std::size_t symbol, unsigned len) -> Entry {
        const auto bits = static_cast<std::uint8_t>(len);
        switch (alphabet) {
            case Alphabet::CodeLength:
                return {static_cast<std::uint16_t>(symbol), bits, op_literal};
            case Alphabet::Distance:
                if (symbol >= distance_symbols.size()) return {0, bits, op_invalid};
                return {distance_symbols[symbol].base, bits, distance_symbols[symbol].extra};
            case Alphabet::LiteralLength:
                if (symbol < 256) return {static_cast<std::uint16_t>(symbol), bits, op_literal};
                if (symbol == 256) return {0, bits, end_of_block};
                if (symbol - 257 >= length_symbols.size()) return {0, bits, op_invalid};
                return {length_symbols[symbol - 257].base, bits, length_symbols[symbol - 257].extra};
        }
        return {0, bits, op_invalid};
    };

    // Codes are sent most significant bit first but read from a least-significant-first
    // bit buffer, so tables are indexed by the bit-reversed code.
    auto reversed = [](unsigned code, unsigned len) {
        unsigned r = 0;
        for (unsigned i = 0; i < len; ++i) {
            r = (r << 1) | (code & 1u);
            code >>= 1;
        }
        return r;
    };

    std::vector<unsigned> codes(count);
    for (std::size_t i = 0; i < count; ++i)
        if (lengths[i] != 0) codes[i] = reversed(next_code[lengths[i]]++, lengths[i]);

    // Longest code under each root prefix decides that prefix's subtable size.
    const unsigned root_size = 1u << root;
    std::vector<std::uint8_t> longest(root_size, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (lengths[i] > root) {
            auto& l = longest[codes[i] & (root_size - 1)];
            l = std::max(l, lengths[i]);
        }
    }

    table.assign(root_size, Entry{0, 1, op_invalid});
    for (unsigned prefix = 0; prefix < root_size; ++prefix) {
        if (longest[prefix] == 0) continue;
        const unsigned sub_bits = longest[prefix] - root;
        table[prefix] = Entry{static_cast<std::uint16_t>(table.size()), static_cast<std::uint8_t>(root),
                              static_cast<std::uint8_t>(op_link + sub_bits)};
        table.resize(table.size() + (std::size_t{1} << sub_bits),
                     Entry{0, static_cast<std::uint8_t>(longest[prefix]), op_invalid});
    }

    for (std::size_t i = 0; i < count; ++i) {
        const unsigned len = lengths[i];
        if (len == 0) continue;
        const Entry e = entry_for(i, len);
        if (len <= root) {
            for (unsigned at = codes[i]; at < root_size; at += 1u << len) table[at] = e;
        } else {
            const Entry link = table[codes[i] & (root_size - 1)];
            const unsigned sub_bits = link.op - op_link;
            const unsigned high = codes[i] >> root;
            for (unsigned at = high; at < (1u << sub_bits); at += 1u << (len - root)) table[link.value + at] = e;
        }
    }
    return true;
}

class Deflate64Decoder final : public Decoder {
public:
    explicit Deflate64Decoder(std::span<const std::byte> input)
        : in_(reinterpret_cast<const std::uint8_t*>(input.data())),
          size_(input.size()),
          buf_(window_size + chunk_size + copy_slack) {}

    Result<std::size_t> decode(std::span<std::byte> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            if (read_ == pos_) {
                if (state_ == State::Done) break;
                if (failed_) {
                    if (done > 0) break;
                    return fail(error_);
                }
                if (pos_ == window_size + chunk_size) {
                    std::memmove(buf_.data(), buf_.data() + pos_ - window_size, window_size);
                    pos_ = read_ = window_size;
                }
                if (const char* problem = fill()) {
                    failed_ = true;
                    error_ = problem;
                    // Bytes decoded before the defect are still handed out first.
                    continue;
                }
                continue;
            }
            const std::size_t n = std::min(out.size() - done, pos_ - read_);
            std::memcpy(out.data() + done, buf_.data() + read_, n);
            read_ += n;
            done += n;
        }
        return done;
    }

private:
    enum class State { Header, Stored, Codes, Done };

    // --- bit input ----------------------------------------------------------------------
    // Past the end of the input the buffer is fed zero bytes; `overrun()` tells whether any
    // of those were consumed, which makes the stream truncated.
    void refill() {
        if (in_pos_ + 8 <= size_) {
            std::uint64_t word;
            std::memcpy(&word, in_ + in_pos_, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            bits_ |= word << count_;
            in_pos_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            const std::uint64_t byte = in_pos_ < size_ ? in_[in_pos_] : 0;
            bits_ |= byte << count_;
            ++in_pos_;
            count_ += 8;
        }
    }
    bool overrun() const { return in_pos_ > size_ && (in_pos_ - size_) * 8 > count_; }
    std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1)); }
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    std::uint32_t take(unsigned n) {
        const std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    // Decodes one symbol; the caller has refilled so at least 15 bits are present.
    Entry lookup(const std::vector<Entry>& table, unsigned root) {
        Entry e = table[peek(root)];
        if (e.op >= op_link) {
            const unsigned sub = e.op - op_link;
            e = table[e.value + ((bits_ >> root) & ((1u << sub) - 1))];
        }
        drop(e.bits);
        return e;
    }

    // --- blocks -------------------------------------------------------------------------
    const char* read_header() {
        refill();
        const std::uint32_t final_block = take(1);
        const std::uint32_t type = take(2);
        last_block_ = final_block != 0;
        switch (type) {
            case 0: {
                drop(count_ & 7u);
                refill();
                const std::uint32_t len = take(16);
                const std::uint32_t nlen = take(16);
                if (overrun()) return "unexpected end of compressed data";
                if ((len ^ 0xffffu) != nlen) return "invalid stored block lengths";
                // Hand the unread whole bytes back to the input; stored data is copied
                // straight from it.
                in_pos_ -= count_ / 8;
                bits_ = 0;
                count_ = 0;
                stored_left_ = len;
                state_ = State::Stored;
                return nullptr;
            }
            case 1:
                if (!fixed_ready_) build_fixed();
                lit_ = &fixed_lit_;
                dist_ = &fixed_dist_;
                state_ = State::Codes;
                return overrun() ? "unexpected end of compressed data" : nullptr;
            case 2:
                if (const char* problem = read_dynamic()) return problem;
                lit_ = &dyn_lit_;
                dist_ = &dyn_dist_;
                state_ = State::Codes;
                return nullptr;
            default:
                return "invalid block type";
        }
    }

    void build_fixed() {
        std::array<std::uint8_t, 288> lit{};
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        std::array<std::uint8_t, 32> dist{};
        dist.fill(5);
        build_table(lit.data(), lit.size(), lit_root, Alphabet::LiteralLength, fixed_lit_);
        build_table(dist.data(), dist.size(), dist_root, Alphabet::Distance, fixed_dist_);
        fixed_ready_ = true;
    }

    const char* read_dynamic() {
        refill();
        const unsigned nlit = take(5) + 257;
        const unsigned ndist = take(5) + 1;
        const unsigned nlen = take(4) + 4;
        if (nlit > 286) return "too many length symbols";

        static constexpr std::array<std::uint8_t, 19> code_length_order{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::array<std::uint8_t, 19> len_lengths{};
        for (unsigned i = 0; i < nlen; ++i) {
            if (count_ < 3) refill();
            len_lengths[code_length_order[i]] = static_cast<std::uint8_t>(take(3));
        }
        if (!build_table(len_lengths.data(), len_lengths.size(), len_root, Alphabet::CodeLength, len_table_))
            return "invalid code lengths set";

        std::array<std::uint8_t, 286 + 32> lengths{};
        const unsigned total = nlit + ndist;
        unsigned i = 0;
        while (i < total) {
            refill();
            if (overrun()) return "unexpected end of compressed data";
            const Entry e = lookup(len_table_, len_root);
            if (e.op == op_invalid) return "invalid code lengths set";
            unsigned repeat = 1;
            std::uint8_t value = 0;
            if (e.value < 16) {
                value = static_cast<std::uint8_t>(e.value);
            } else if (e.value == 16) {
                if (i == 0) return "invalid bit length repeat";
                value = lengths[i - 1];
                repeat = 3 + take(2);
            } else if (e.value == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (i + repeat > total) return "invalid bit length repeat";
            std::fill_n(lengths.begin() + i, repeat, value);
            i += repeat;
        }
        if (overrun()) return "unexpected end of compressed data";
        if (lengths[256] == 0) return "invalid code: missing end-of-block";
        if (!build_table(lengths.data(), nlit, lit_root, Alphabet::LiteralLength, dyn_lit_))
            return "invalid literal/lengths set";
        if (!build_table(lengths.data() + nlit, ndist, dist_root, Alphabet::Distance, dyn_dist_))
            return "invalid distances set";
        return nullptr;
    }

    // Copies a match of `len` bytes from `dist` back, as much as fits before `end`.
    void copy_match(std::uint8_t*& out, std::uint8_t* end, std::size_t len, std::size_t dist) {
        const std::size_t room = static_cast<std::size_t>(end - out);
        const std::size_t now = std::min(len, room);
        match_left_ = len - now;
        match_dist_ = dist;
        const std::uint8_t* from = out - dist;
        std::uint8_t* stop = out + now;
        if (dist >= 8) {
            // Word copies may run past `stop` by up to 7 bytes; the slack covers that and
            // the bytes are rewritten by later output.
            while (out < stop) {
                std::memcpy(out, from, 8);
                out += 8;
                from += 8;
            }
            out = stop;
        } else if (dist == 1) {
            std::memset(out, *from, now);
            out = stop;
        } else {
            while (out < stop) *out++ = *from++;
        }
    }

    // Decodes into buf_[pos_, window_size + chunk_size). Returns an error text or nullptr; always
    // makes progress or reaches the end of the stream when it returns nullptr.
    const char* fill() {
        std::uint8_t* const base = buf_.data();
        std::uint8_t* out = base + pos_;
        std::uint8_t* const end = base + window_size + chunk_size;
        const char* problem = nullptr;

        if (match_left_ > 0) copy_match(out, end, match_left_, match_dist_);

        while (out < end && problem == nullptr && state_ != State::Done) {
            switch (state_) {
                case State::Header:
                    problem = read_header();
                    break;
                case State::Stored: {
                    const std::size_t available = size_ - std::min(in_pos_, size_);
                    const std::size_t n = std::min({stored_left_, available, static_cast<std::size_t>(end - out)});
                    std::memcpy(out, in_ + in_pos_, n);
                    out += n;
                    in_pos_ += n;
                    stored_left_ -= n;
                    if (stored_left_ == 0)
                        state_ = last_block_ ? State::Done : State::Header;
                    else if (n == available)
                        problem = "unexpected end of compressed data";
                    break;
                }
                case State::Codes:
                    problem = decode_codes(out, end);
                    break;
                case State::Done:
                    break;
            }
        }
        pos_ = static_cast<std::size_t>(out - base);
        return problem;
    }

    const char* decode_codes(std::uint8_t*& out, std::uint8_t* end) {
        const std::vector<Entry>& lit = *lit_;
        const std::vector<Entry>& dist = *dist_;
        std::uint8_t* const base = buf_.data();
        while (out < end) {
            if (count_ < 32) refill();
            Entry e = lookup(lit, lit_root);
            if (e.op == op_literal) {
                if (in_pos_ > size_ && overrun()) [[unlikely]]
                    return "unexpected end of compressed data";
                *out++ = static_cast<std::uint8_t>(e.value);
                continue;
            }
            if (e.op <= 16) {
                const std::size_t len = e.value + take(e.op);
                refill();
                const Entry d = lookup(dist, dist_root);
                if (d.op > 16) return "invalid distance code";
                const std::size_t distance = d.value + take(d.op);
                if (in_pos_ > size_ && overrun()) [[unlikely]]
                    return "unexpected end of compressed data";
                if (distance > static_cast<std::size_t>(out - base)) return "invalid distance too far back";
                copy_match(out, end, len, distance);
                continue;
            }
            if (in_pos_ > size_ && overrun()) [[unlikely]]
                return "unexpected end of compressed data";
            if (e.op == end_of_block) {
                state_ = last_block_ ? State::Done : State::Header;
                return nullptr;
            }
            return "invalid literal/length code";
        }
        return nullptr;
    }

    const std::uint8_t* in_;
    std::size_t size_;
    std::size_t in_pos_ = 0;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;

    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;   // end of decoded bytes in buf_
    std::size_t read_ = 0;  // end of bytes handed out

    State state_ = State::Header;
    bool last_block_ = false;
    std::size_t stored_left_ = 0;
    std::size_t match_left_ = 0;
    std::size_t match_dist_ = 0;

    bool fixed_ready_ = false;
    std::vector<Entry> fixed_lit_, fixed_dist_, dyn_lit_, dyn_dist_, len_table_;
    const std::vector<Entry>* lit_ = nullptr;
    const std::vector<Entry>* dist_ = nullptr;

    bool failed_ = false;
    std::string error_;
};

}  // namespace

Result<std::unique_ptr<Decoder>> make_deflate64_decoder(const DecoderInput& input) {
    return std::unique_ptr<Decoder>(std::make_unique<Deflate64Decoder>(input.data));
}

}  // namespace velmora::zip
