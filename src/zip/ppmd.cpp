// PPMd variant I revision 1 (ZIP method 98).
//
// Stream layout: a little-endian 16-bit word
//     bits 0-3   model order - 1         (order 2..16)
//     bits 4-11  model memory in MiB - 1 (1..256 MiB)
//     bits 12-15 restoration method      (0 restart, 1 cut-off; 2 "freeze" is not supported)
// followed by the output of a carry-less range coder driven by a PPM model with
// information inheritance, SEE for escapes and adaptive binary contexts. The encoder ends
// the stream with an escape out of the order -1 context; the entry's size tells where the
// data ends, so decoding stops there and never needs that mark.
//
// The decoder must rebuild exactly the encoder's model, including the moments at which its
// fixed memory runs out, so the model lives in one arena addressed by 32-bit offsets with
// the record layouts and allocator policy of the format:
//   context (12 bytes): NumStats-1 u8, Flags u8, SummFreq u16, Stats u32, Suffix u32;
//     a context with one symbol keeps that state in place of SummFreq/Stats (offset 2);
//   state (6 bytes):    Symbol u8, Freq u8, Successor u32 (unaligned);
//   free block:         Stamp u32 (all ones), Next u32, units u32.
// Offset 0 is the null reference. Fields are read and written with memcpy, never through
// casts, so the arena is plain bytes.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zip/decoder.hpp"

namespace velmora::zip {
namespace {

// Turns a PPMd stream back into bytes, relearning the model as it goes. make_ppmd_decoder parses
// the header word, sizes a Model and wraps it in a PpmdDecoder, whose decode asks
// Model::decode_symbol for one byte after another. That call splits the coder's range by the
// frequencies of the current context, climbs to shorter contexts on an escape, then updates the
// frequencies and grows the context tree through the arena allocator. When an allocation fails,
// restore_model restarts or prunes the tree. Coder, arena and context offsets are shared by all
// these steps, so symbols must be decoded in order, after start() has succeeded.
constexpr unsigned unit_size = 12;
constexpr unsigned indexes = 38;
// A state whose frequency passes this makes its multi-symbol context rescale, which keeps
// frequencies within their one-byte field even after the usual step of 4.
constexpr unsigned max_freq = 124;
// Sets the adaptation speed: binary probabilities move by about 1/128 per symbol, and a See entry
// stops slowing down once its shift reaches this value.
constexpr unsigned period_bits = 7;
// Single-symbol contexts store the chance of a hit out of 2^14, so the decoder can split the range
// with a shift instead of a division.
constexpr unsigned bin_scale = 1u << 14;
constexpr std::uint32_t range_top = 1u << 24;
constexpr std::uint32_t range_bottom = 1u << 15;
// Marks the first word of a free block. No context can look like this, because its flags byte uses
// just the bits 0x04, 0x08 and 0x10.
constexpr std::uint32_t free_stamp = 0xffffffffu;
constexpr std::uint8_t flag_rescaled = 0x04;
constexpr std::uint8_t flag_prev_high = 0x10;

// Indexed by the top four bits of a 14-bit binary probability; gives the escape share that a
// context starts with when it grows from one symbol to two.
constexpr std::array<std::uint8_t, 16> exp_escape{25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::array<std::uint16_t, 8> init_bin_esc{0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

// Size classes of the allocator (in 12-byte units) and the context-size buckets of the
// SEE and binary tables; fixed by the format.
struct Tables {
    // index_units maps a class to its block size: 1, 2, 3, 4, then 6, 8, 10, 12, then 15 to 24 by
    // threes, then 28 to 128 by fours. units_index maps a unit count minus 1 to the smallest class
    // that holds it, so 5 units give class 4, a block of 6.
    std::array<std::uint8_t, indexes> index_units{};
    std::array<std::uint8_t, 128> units_index{};
    std::array<std::uint8_t, 260> ns_index{};
    std::array<std::uint8_t, 256> ns_bin_index{};

    // k counts the units covered so far. Each class claims the next 1 to 4 unit counts, so after
    // the last class k is 128, the largest block the allocator hands out in one piece.
    Tables() {
        unsigned k = 0;
        for (unsigned i = 0; i < indexes; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step-- > 0) units_index[k++] = static_cast<std::uint8_t>(i);
            index_units[i] = static_cast<std::uint8_t>(k);
        }
        ns_bin_index[0] = 0;
        ns_bin_index[1] = 2;
        std::fill(ns_bin_index.begin() + 2, ns_bin_index.begin() + 11, 4);
        std::fill(ns_bin_index.begin() + 11, ns_bin_index.end(), 6);
        unsigned i = 0;
        for (; i < 5; ++i) ns_index[i] = static_cast<std::uint8_t>(i);
        // From 5 on, each bucket is one entry longer than the one before: 5 gets bucket 5, 6 and 7
        // get bucket 6, 8 to 10 get bucket 7, and so on.
        for (unsigned m = i, left = 1; i < 260; ++i) {
            ns_index[i] = static_cast<std::uint8_t>(m);
            if (--left == 0) left = ++m - 4;
        }
    }
};

const Tables& tables() {
    // Built on first use and then shared read-only by every Model, each of which keeps a reference
    // to it.
    static const Tables t;
    return t;
}

// Adaptive estimate of the escape frequency: the estimate is summ >> shift. A larger shift makes
// it react more slowly, and count is the number of decoded symbols left until the shift grows by
// one.
struct See {
    std::uint16_t summ;
    std::uint8_t shift;
    std::uint8_t count;
};

// Owns the arena and the coder state. From the bottom, the arena holds the raw text (up to text_),
// unused room, then the units from units_start_, with an untouched gap between lo_unit_ and
// hi_unit_. A state's successor is therefore read by its value: 0 is none, below units_start_ it
// is a position in the text, and from units_start_ up it is a context. Between symbols min_ctx_
// equals max_ctx_.
class Model {
public:
    // Keeps a pointer to the input without copying it, so the input must outlive the model. The
    // allocation can fail without an exception; check allocated() before calling start().
    Model(std::uint32_t size, unsigned order, unsigned restore, const std::uint8_t* in, std::size_t in_size)
        : t_(tables()),
          size_(size),
          align_((4 - size) & 3u),
          in_(in),
          in_size_(in_size),
          max_order_(order),
          restore_(restore) {
        arena_ = static_cast<std::uint8_t*>(std::calloc(std::size_t{align_} + size_, 1));
    }
    ~Model() { std::free(arena_); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    bool allocated() const { return arena_ != nullptr; }

    // Reads the range coder's first bytes and builds the initial model; false when the
    // coder's start value is impossible.
    bool start() {
        // range_ starts at 0xffffffff and the code must lie below it, which is why a first word of
        // all ones is rejected below. A short input shows up in overrun(), not in the return
        // value.
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
        restart_model();
        return code_ != 0xffffffffu;
    }

    // One byte, or -1 for the end mark, -2 for data that no encoder produces.
    int decode_symbol();

    // Once true, zeros have been fed to the coder in place of missing input, so the symbol just
    // decoded can't be relied on.
    bool overrun() const { return overrun_; }

private:
    // --- arena access ---------------------------------------------------------------------
    std::uint8_t& byte(std::uint32_t at) { return arena_[at]; }
    std::uint16_t u16(std::uint32_t at) const {
        std::uint16_t v;
        std::memcpy(&v, arena_ + at, 2);
        return v;
    }
    void set_u16(std::uint32_t at, unsigned v) {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(arena_ + at, &w, 2);
    }
    std::uint32_t u32(std::uint32_t at) const {
        std::uint32_t v;
        std::memcpy(&v, arena_ + at, 4);
        return v;
    }
    void set_u32(std::uint32_t at, std::uint32_t v) { std::memcpy(arena_ + at, &v, 4); }

    // context fields
    unsigned num_stats(std::uint32_t c) const { return arena_[c]; }
    void set_num_stats(std::uint32_t c, unsigned v) { arena_[c] = static_cast<std::uint8_t>(v); }
    std::uint8_t& flags(std::uint32_t c) { return arena_[c + 1]; }
    // Valid for multi-symbol contexts. In a single-symbol context these two bytes are the symbol
    // and its frequency.
    unsigned summ(std::uint32_t c) const { return u16(c + 2); }
    void set_summ(std::uint32_t c, unsigned v) { set_u16(c + 2, v); }
    std::uint32_t stats(std::uint32_t c) const { return u32(c + 4); }
    void set_stats(std::uint32_t c, std::uint32_t v) { set_u32(c + 4, v); }
    std::uint32_t suffix(std::uint32_t c) const { return u32(c + 8); }
    // The embedded state covers bytes 2 to 7, over SummFreq and Stats, and leaves Suffix at byte 8
    // intact. Writing either form destroys the other, so values needed from the old form must be
    // read first.
    static std::uint32_t one_state(std::uint32_t c) { return c + 2; }

    // state fields
    std::uint8_t symbol(std::uint32_t s) const { return arena_[s]; }
    unsigned freq(std::uint32_t s) const { return arena_[s + 1]; }
    void set_freq(std::uint32_t s, unsigned v) { arena_[s + 1] = static_cast<std::uint8_t>(v); }
    std::uint32_t successor(std::uint32_t s) const { return u32(s + 2); }
    void set_successor(std::uint32_t s, std::uint32_t v) { set_u32(s + 2, v); }
    void copy_state(std::uint32_t to, std::uint32_t from) { std::memmove(arena_ + to, arena_ + from, 6); }
    void swap_states(std::uint32_t a, std::uint32_t b) {
        std::uint8_t tmp[6];
        std::memcpy(tmp, arena_ + a, 6);
        std::memcpy(arena_ + a, arena_ + b, 6);
        std::memcpy(arena_ + b, tmp, 6);
    }

    // Gives 0x08 for symbols from 0x40 up, else 0: 0x61 + 0xC0 is 0x121, which shifts to 9 and
    // keeps bit 8, while 0x20 + 0xC0 is 0xE0 and leaves nothing.
    static unsigned high_flag3(unsigned sym) { return ((sym + 0xC0) >> 5) & 0x08; }
    // The same test as high_flag3 at bit 0x10, used for the symbol that led into a context rather
    // than one inside it.
    static unsigned high_flag4(unsigned sym) { return ((sym + 0xC0) >> 4) & 0x10; }

    // The state of `sym` in multi-symbol context `c`. The model guarantees it is there;
    // should it not be, the model is marked broken and the search stays in bounds.
    std::uint32_t find_state(std::uint32_t c, unsigned sym) {
        std::uint32_t s = stats(c);
        for (unsigned n = num_stats(c); symbol(s) != sym; s += 6) {
            if (n-- == 0) {
                broken_ = true;
                return stats(c);
            }
        }
        return s;
    }

    // --- allocator ------------------------------------------------------------------------
    unsigned i2u(unsigned i) const { return t_.index_units[i]; }
    // Needs nu in 1 to 128; 0 would index before the table.
    unsigned u2i(unsigned nu) const { return t_.units_index[nu - 1]; }
    static std::uint32_t u2b(unsigned nu) { return nu * unit_size; }

    // Overwrites the first 12 bytes of the block, so whatever the caller still needs from it must
    // be copied out beforehand. The counter in stamps_ has to follow the list, since used_memory
    // derives the free space from it.
    void insert_node(std::uint32_t node, unsigned i) {
        set_u32(node, free_stamp);
        set_u32(node + 4, free_list_[i]);
        set_u32(node + 8, i2u(i));
        free_list_[i] = node;
        ++stamps_[i];
    }
    // The list must not be empty. The free stamp stays in the block until the caller writes its
    // own data over the first word.
    std::uint32_t remove_node(unsigned i) {
        const std::uint32_t node = free_list_[i];
        free_list_[i] = u32(node + 4);
        --stamps_[i];
        return node;
    }
    // Keeps the front of the block for new_i and frees the tail. If the tail is no exact class
    // size it becomes two blocks: splitting 28 units for 1 leaves 27, which go back as 24 and 3.
    void split_block(std::uint32_t block, unsigned old_i, unsigned new_i) {
        const unsigned nu = i2u(old_i) - i2u(new_i);
        block += u2b(i2u(new_i));
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            const unsigned k = i2u(--i);
            // Neighbouring classes differ by at most 4 units, so the rest is 1 to 3 units, and for
            // such sizes the class is simply the unit count minus 1.
            insert_node(block + u2b(k), nu - k - 1);
        }
        insert_node(block, i);
    }
    // The bounds test comes first because callers step to the end of a block, which may be the end
    // of the arena.
    bool is_free_block(std::uint32_t at) const { return at + unit_size <= align_ + size_ && u32(at) == free_stamp; }

    // Merges neighbouring free blocks and sorts them back into the size lists.
    void glue_free_blocks() {
        // Gluing walks every free block, so it is rationed: the next one waits until 8192 requests
        // have fallen through to the text area's room, unless restore_model resets the count.
        glue_count_ = 1u << 13;
        // The counters are rebuilt from nothing, as each surviving block passes through
        // insert_node again below.
        stamps_.fill(0);
        if (lo_unit_ != hi_unit_) set_u32(lo_unit_, 0);  // guard: the gap is not free

        // Chain every free block through its Next field, in list order, merging each with
        // the free blocks that follow it in memory.
        std::uint32_t head = 0;
        std::uint32_t link = 0;  // Next field of the last chained block; 0 means `head`
        auto set_link = [&](std::uint32_t v) {
            if (link == 0)
                head = v;
            else
                set_u32(link, v);
        };
        for (unsigned i = 0; i < indexes; ++i) {
            std::uint32_t next = free_list_[i];
            free_list_[i] = 0;
            while (next != 0) {
                const std::uint32_t node = next;
                std::uint32_t nu = u32(node + 8);
                // Linked first, kept later: link advances just for a block that still has units. A
                // block already absorbed by an earlier one has 0 units, so the next set_link
                // overwrites this reference and drops it.
                set_link(next);
                next = u32(node + 4);
                if (nu != 0) {
                    link = node + 4;
                    while (is_free_block(node + u2b(nu))) {
                        const std::uint32_t node2 = node + u2b(nu);
                        nu += u32(node2 + 8);
                        // Zero units mark the neighbour as absorbed. If it was chained earlier, it
                        // stays in the chain and the second pass skips it.
                        set_u32(node2 + 8, 0);
                        set_u32(node + 8, nu);
                    }
                }
            }
        }
        set_link(0);

        for (std::uint32_t n = head; n != 0;) {
            std::uint32_t node = n;
            std::uint32_t nu = u32(node + 8);
            // Read before insert_node overwrites the Next field. Cutting up a merged block can't
            // damage the rest of the chain either: any absorbed block still chained comes before
            // its absorber, so the walk has already passed it.
            n = u32(node + 4);
            if (nu == 0) continue;
            // The largest class is 128 units, so a merged run of 300 goes back as 128, 128 and 44.
            for (; nu > 128; nu -= 128, node += u2b(128)) insert_node(node, indexes - 1);
            unsigned i = u2i(nu);
            if (i2u(i) != nu) {
                const unsigned k = i2u(--i);
                insert_node(node + u2b(k), nu - k - 1);
            }
            insert_node(node, i);
        }
    }

    // Last resort once the exact list and the gap are used up: glue if due, then split the next
    // larger free block, then take from below units_start_. A return of 0 means out of memory, and
    // callers answer it with restore_model. The order of these attempts decides every later
    // address, so it must stay as the encoder has it.
    std::uint32_t alloc_units_rare(unsigned index) {
        if (glue_count_ == 0) {
            glue_free_blocks();
            if (free_list_[index] != 0) return remove_node(index);
        }
        unsigned i = index;
        do {
            if (++i == indexes) {
                // Nothing free: take units from the top of the text area if it has room.
                const std::uint32_t bytes = u2b(i2u(index));
                --glue_count_;
                // The strict comparison keeps at least one byte between the text and the units.
                if (units_start_ - text_ > bytes) return units_start_ -= bytes;
                return 0;
            }
        } while (free_list_[i] == 0);
        const std::uint32_t block = remove_node(i);
        split_block(block, i, index);
        return block;
    }
    std::uint32_t alloc_units(unsigned index) {
        if (free_list_[index] != 0) return remove_node(index);
        const std::uint32_t bytes = u2b(i2u(index));
        // States are taken from the bottom of the gap and contexts from its top, so the two meet
        // in the middle. Both ends move in whole units.
        if (hi_unit_ - lo_unit_ >= bytes) {
            const std::uint32_t at = lo_unit_;
            lo_unit_ += bytes;
            return at;
        }
        return alloc_units_rare(index);
    }
    std::uint32_t alloc_context() {
        // Unlike alloc_units, this tries the gap before the free list. The gap is a multiple of 12
        // bytes, so if it isn't empty, one unit fits.
        if (hi_unit_ != lo_unit_) return hi_unit_ -= unit_size;
        if (free_list_[0] != 0) return remove_node(0);
        return alloc_units_rare(0);
    }
    // May move the data, so callers must store the returned offset. A free block of the smaller
    // class is preferred to splitting the old one, which keeps large blocks whole.
    std::uint32_t shrink_units(std::uint32_t old, unsigned old_nu, unsigned new_nu) {
        const unsigned i0 = u2i(old_nu);
        const unsigned i1 = u2i(new_nu);
        if (i0 == i1) return old;
        if (free_list_[i1] != 0) {
            const std::uint32_t block = remove_node(i1);
            std::memmove(arena_ + block, arena_ + old, u2b(new_nu));
            insert_node(old, i0);
            return block;
        }
        split_block(old, i0, i1);
        return old;
    }
    void free_units(std::uint32_t block, unsigned nu) { insert_node(block, u2i(nu)); }
    // For a single unit, either a context or a one-unit state block. At the very bottom of the
    // unit area it goes straight back to the text room instead of into a list.
    void special_free_unit(std::uint32_t block) {
        if (block != units_start_)
            insert_node(block, 0);
        else
            units_start_ += unit_size;
    }
    // Gives the free blocks right above the text area back to the text area.
    void expand_text_area() {
        std::array<std::uint32_t, indexes> count{};
        if (lo_unit_ != hi_unit_) set_u32(lo_unit_, 0);
        std::uint32_t node = units_start_;
        while (is_free_block(node)) {
            const std::uint32_t nu = u32(node + 8);
            // Clearing the stamp marks the block as taken back. The block is still in its free
            // list; the loop below finds it there by this mark, and count tells how many to look
            // for in each class.
            set_u32(node, 0);
            ++count[u2i(nu)];
            node += u2b(nu);
        }
        units_start_ = node;
        for (unsigned i = 0; i < indexes; ++i) {
            std::uint32_t left = count[i];
            if (left == 0) continue;
            stamps_[i] -= left;
            std::uint32_t link = 0;  // 0: the list head
            std::uint32_t n = free_list_[i];
            for (;;) {
                const std::uint32_t cur = n;
                n = u32(cur + 4);
                if (u32(cur) != 0) {
                    link = cur + 4;
                    continue;
                }
                if (link == 0)
                    free_list_[i] = n;
                else
                    set_u32(link, n);
                // Each list holds exactly as many marked blocks as were counted, so the walk stops
                // here before it runs off the end of the list.
                if (--left == 0) break;
            }
        }
    }
    // What is left after subtracting the gap, the room between text and units, and all listed free
    // blocks; the stored text counts as used.
    std::uint32_t used_memory() const {
        std::uint32_t units = 0;
        for (unsigned i = 0; i < indexes; ++i) units += stamps_[i] * i2u(i);
        return size_ - (hi_unit_ - lo_unit_) - (units_start_ - text_) - u2b(units);
    }

    // --- model ----------------------------------------------------------------------------
    void restart_model();
    void refresh(std::uint32_t c, unsigned old_nu, unsigned scale);
    std::uint32_t cut_off(std::uint32_t c, unsigned order);
    void restore_model(std::uint32_t ctx_error);
    std::uint32_t create_successors(bool skip, std::uint32_t s1, std::uint32_t c);
    std::uint32_t reduce_order(std::uint32_t s1, std::uint32_t c);
    void update_model();
    void rescale();
    See* make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq);
    // Fast path: at full order with a context already waiting, the tree needs no change. A
    // successor in the text, or none at all, must be turned into a context by update_model first.
    void next_context() {
        const std::uint32_t c = successor(found_);
        if (order_fall_ == 0 && c >= units_start_)
            max_ctx_ = min_ctx_ = c;
        else
            update_model();
    }
    void update1();
    void update1_0();
    void update2();
    void update_bin();

    // --- range decoder --------------------------------------------------------------------
    std::uint8_t next_byte() {
        if (in_pos_ < in_size_) return in_[in_pos_++];
        overrun_ = true;
        return 0;
    }
    // Splits the range by `total`; false when the range cannot be split (corrupt data).
    bool threshold(std::uint32_t total, std::uint32_t& count) {
        if (total == 0) return false;
        range_ /= total;
        if (range_ == 0) return false;
        count = code_ / range_;
        return true;
    }
    // Narrows the range to `size` steps from `start`, then shifts in bytes while the top byte is
    // settled.
    void decode(std::uint32_t start, std::uint32_t size) {
        start *= range_;
        low_ += start;
        code_ -= start;
        range_ *= size;
        for (;;) {
            if ((low_ ^ (low_ + range_)) >= range_top) {
                if (range_ >= range_bottom) break;
                // The interval is small yet straddles a top-byte boundary. Cutting it at the next
                // multiple of 0x8000 avoids a carry: with low 0x12FFFFF0 and range 0x20, the range
                // becomes 0x10 and ends at 0x13000000. The encoder must cut at the same points.
                range_ = (0 - low_) & (range_bottom - 1);
            }
            // Without this exit the loop would shift a zero range forever. broken_ makes later
            // decode_symbol calls fail.
            if (range_ == 0) {  // only reachable from corrupt data
                broken_ = true;
                range_ = 1;
                return;
            }
            code_ = (code_ << 8) | next_byte();
            range_ <<= 8;
            low_ <<= 8;
        }
    }

    const Tables& t_;
    std::uint8_t* arena_ = nullptr;
    std::uint32_t size_;
    std::uint32_t align_;
    // Borrowed, not owned; it starts after the two header bytes.
    const std::uint8_t* in_;
    std::size_t in_size_;
    std::size_t in_pos_ = 0;
    bool overrun_ = false;
    bool broken_ = false;

    std::uint32_t range_ = 0xffffffffu, code_ = 0, low_ = 0;

    // All are arena offsets except glue_count_. text_ grows up towards units_start_, which moves
    // down when units are taken from the text room.
    std::uint32_t lo_unit_ = 0, hi_unit_ = 0, text_ = 0, units_start_ = 0, glue_count_ = 0;
    std::array<std::uint32_t, indexes> free_list_{};
    std::array<std::uint32_t, indexes> stamps_{};

    // max_ctx_ is the longest context at the current position and min_ctx_ the one where the
    // symbol was found, reached through suffix links. found_ is the symbol's state and goes stale
    // whenever its state block moves.
    std::uint32_t min_ctx_ = 0, max_ctx_ = 0, found_ = 0;
    // order_fall_ counts how many orders the model is below its maximum; it rises with each escape
    // step and falls as update_model adds longer contexts. 0 means full order.
    unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0;
    unsigned max_order_;
    unsigned restore_;
    // run_length_ grows with well-predicted symbols and drops back to init_rl_ after an escape.
    // Just its sign matters: it selects half of the binary table.
    std::int32_t run_length_ = 0, init_rl_ = 0;

    See dummy_see_{};
    // Rows follow the number of symbols in the context; the 32 columns combine two size
    // comparisons with the context's flags.
    std::array<std::array<See, 32>, 24> see_{};
    std::array<std::array<std::uint16_t, 64>, 25> bin_summ_{};
};

// Resets the model but not the range coder, since it also runs in mid-stream when memory is
// exhausted.
void Model::restart_model() {
    free_list_.fill(0);
    stamps_.fill(0);
    text_ = align_;
    hi_unit_ = text_ + size_;
    // Units get about seven eighths of the arena, rounded to whole units, and the text gets the
    // rest: of 1 MiB, 917448 bytes go to units and 131128 to text.
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / unit_size * 7 * unit_size;
    glue_count_ = 0;

    order_fall_ = max_order_;
    // Starts below zero by the order, capped at 12, plus 1: order 6 gives -7.
    run_length_ = init_rl_ = -static_cast<std::int32_t>(std::min(max_order_, 12u)) - 1;
    prev_success_ = 0;

    hi_unit_ -= unit_size;
    // The root context holds all 256 byte values with frequency 1, and the total of 257 leaves 1
    // for the escape. Its suffix of 0 ends every climb.
    const std::uint32_t mc = hi_unit_;
    const std::uint32_t s = lo_unit_;
    lo_unit_ += u2b(256 / 2);
    max_ctx_ = min_ctx_ = mc;
    found_ = s;
    flags(mc) = 0;
    set_num_stats(mc, 255);
    set_summ(mc, 256 + 1);
    set_stats(mc, s);
    set_u32(mc + 8, 0);
    for (unsigned i = 0; i < 256; ++i) {
        byte(s + 6 * i) = static_cast<std::uint8_t>(i);
        set_freq(s + 6 * i, 1);
        set_successor(s + 6 * i, 0);
    }

    // i ends up as the number of frequencies covered by buckets up to m, so higher frequencies
    // start with a smaller escape share. In row 0, i is 1 and the first entry is 16384 - 15581 / 2
    // = 8594, a hit chance of about 52%.
    for (unsigned i = 0, m = 0; m < 25; ++m) {
        while (t_.ns_index[i] == m) ++i;
        for (unsigned k = 0; k < 8; ++k) {
            const auto v = static_cast<std::uint16_t>(bin_scale - init_bin_esc[k] / (i + 1));
            for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = v;
        }
    }
    for (unsigned i = 0, m = 0; m < 24; ++m) {
        while (t_.ns_index[i + 3] == m + 3) ++i;
        // Stored scaled by the initial shift of 3, so the first estimate is 2 * i + 5: row 0 holds
        // 56, which reads as 7.
        const auto summ = static_cast<std::uint16_t>((2 * i + 5) << (period_bits - 4));
        for (See& see : see_[m]) see = See{summ, period_bits - 4, 7};
    }
    // Its shift is already at the limit, so decode_symbol leaves its count alone, and
    // make_esc_freq doesn't read its summ.
    dummy_see_ = See{0, period_bits, 64};
}

// Rescales a context's frequencies after some of its symbols were dropped.
void Model::refresh(std::uint32_t c, unsigned old_nu, unsigned scale) {
    unsigned i = num_stats(c);
    std::uint32_t s = shrink_units(stats(c), old_nu, (i + 2) >> 1);
    set_stats(c, s);
    // Halving is forced from 32768 up, so the 16-bit total keeps room to grow.
    scale |= summ(c) >= (1u << 15) ? 1u : 0u;

    unsigned high = symbol(s) + 0xC0u;
    unsigned f = freq(s);
    std::uint32_t esc = summ(c) - f;
    // Rounds up, so a symbol that is kept doesn't fall to frequency 0.
    f = (f + scale) >> scale;
    std::uint32_t sum = f;
    set_freq(s, f);
    do {
        s += 6;
        f = freq(s);
        esc -= f;
        f = (f + scale) >> scale;
        sum += f;
        set_freq(s, f);
        high |= symbol(s) + 0xC0u;
    } while (--i);
    set_summ(c, sum + ((esc + scale) >> scale));
    flags(c) = static_cast<std::uint8_t>((flags(c) & (flag_prev_high + flag_rescaled * scale)) + ((high >> 5) & 0x08));
}

// Drops successors that point into the text area or past the maximum order, and the
// contexts left without any; returns the context, or 0 when it was freed.
std::uint32_t Model::cut_off(std::uint32_t c, unsigned order) {
    int ns = static_cast<int>(num_stats(c));
    if (ns == 0) {
        const std::uint32_t s = one_state(c);
        std::uint32_t next = successor(s);
        if (next >= units_start_) {
            next = order < max_order_ ? cut_off(next, order + 1) : 0;
            set_successor(s, next);
            // A single-symbol context whose child was just freed is kept up to order 9. Above that
            // it is freed too.
            if (next != 0 || order <= 9) return c;
        }
        special_free_unit(c);
        return 0;
    }

    const unsigned nu = (static_cast<unsigned>(ns) + 2) >> 1;
    const unsigned index = u2i(nu);
    std::uint32_t st = stats(c);
    // Move the states up, away from the text area, when a lower free block exists.
    if (st - units_start_ <= (1u << 14) && st <= free_list_[index]) {
        const std::uint32_t block = remove_node(index);
        set_stats(c, block);
        std::memmove(arena_ + block, arena_ + st, u2b(nu));
        if (st != units_start_)
            insert_node(st, index);
        else
            units_start_ += u2b(i2u(index));
        st = block;
    }

    // Runs from the last state to the first, so the state copied into a hole has already been
    // handled.
    std::uint32_t s = st + 6u * static_cast<unsigned>(ns);
    for (;;) {
        const std::uint32_t next = successor(s);
        if (next < units_start_) {
            const std::uint32_t last = st + 6u * static_cast<unsigned>(ns--);
            if (order != 0) {
                if (s != last) copy_state(s, last);
            } else {
                // The root must keep all its symbols, so a dead entry is moved behind the live
                // ones with no successor instead of being dropped.
                swap_states(s, last);
                set_successor(last, 0);
            }
        } else {
            set_successor(s, order < max_order_ ? cut_off(next, order + 1) : 0);
        }
        if (s == st) break;
        s -= 6;
    }

    if (ns != static_cast<int>(num_stats(c)) && order != 0) {
        if (ns < 0) {
            free_units(st, nu);
            special_free_unit(c);
            return 0;
        }
        set_num_stats(c, static_cast<unsigned>(ns));
        // One symbol left: copy it into the context, then free the block. The frequency is cut to
        // about an eighth to fit the scale of single-symbol contexts; 21 becomes 32 >> 3 = 4.
        if (ns == 0) {
            const std::uint8_t sym = symbol(st);
            flags(c) = static_cast<std::uint8_t>((flags(c) & flag_prev_high) + high_flag3(sym));
            const std::uint32_t one = one_state(c);
            byte(one) = sym;
            set_freq(one, (freq(st) + 11) >> 3);
            set_successor(one, successor(st));
            free_units(st, nu);
        } else {
            refresh(c, nu, summ(c) > 16 * static_cast<unsigned>(ns) ? 1 : 0);
        }
    }
    return c;
}

// The memory ran out while adding the current symbol: undo the partial update, then
// restart the model or cut it down, as the stream's restoration method says.
void Model::restore_model(std::uint32_t ctx_error) {
    text_ = align_;
    std::uint32_t c = max_ctx_;
    for (; c != ctx_error; c = suffix(c)) {
        set_num_stats(c, num_stats(c) - 1);
        if (num_stats(c) == 0) {
            const std::uint32_t s = stats(c);
            flags(c) = static_cast<std::uint8_t>((flags(c) & flag_prev_high) + high_flag3(symbol(s)));
            const std::uint32_t one = one_state(c);
            byte(one) = symbol(s);
            set_freq(one, (freq(s) + 11) >> 3);
            set_successor(one, successor(s));
            special_free_unit(s);
        } else {
            // NumStats is already decremented, so the former size is (n + 1 + 2) >> 1 units.
            refresh(c, (num_stats(c) + 3) >> 1, 0);
        }
    }
    // Contexts between the failure and min_ctx_ never received the symbol, so their frequencies
    // are adjusted instead: a single symbol is halved and a larger context gets 4 more escape
    // weight.
    for (; c != min_ctx_; c = suffix(c)) {
        if (num_stats(c) == 0) {
            set_freq(one_state(c), (freq(one_state(c)) + 1) >> 1);
        } else {
            set_summ(c, summ(c) + 4);
            if (summ(c) > 128 + 4 * num_stats(c)) refresh(c, (num_stats(c) + 2) >> 1, 1);
        }
    }

    if (restore_ == 0 || used_memory() < (size_ >> 1)) {
        restart_model();
    } else {
        while (suffix(max_ctx_) != 0) max_ctx_ = suffix(max_ctx_);
        // One pass may free too little, because blocks must reach the bottom of the unit area or
        // the lists first; pruning repeats until at most three quarters of the memory is in use.
        do {
            cut_off(max_ctx_, 0);
            expand_text_area();
        } while (used_memory() > 3 * (size_ >> 2));
        // Makes the next request that finds neither a listed block nor a gap glue the freed pieces
        // together.
        glue_count_ = 0;
        order_fall_ = max_order_;
    }
    min_ctx_ = max_ctx_;
}

// Builds the contexts that follow found_'s symbol for each order where its successor is still the
// same text position. The climb collects those states; the loop at the end gives each a new
// single-symbol context. s1 is the state in the first suffix if the caller has located and counted
// it already. With skip set, found_ is left for the caller to link. Returns the longest context,
// or 0 when memory runs out.
std::uint32_t Model::create_successors(bool skip, std::uint32_t s1, std::uint32_t c) {
    std::uint32_t up_branch = successor(found_);
    std::array<std::uint32_t, 64> ps;
    unsigned num = 0;
    if (!skip) ps[num++] = found_;

    while (suffix(c) != 0) {
        c = suffix(c);
        std::uint32_t s;
        if (s1 != 0) {
            s = s1;
            s1 = 0;
        } else if (num_stats(c) != 0) {
            s = find_state(c, symbol(found_));
            if (freq(s) < max_freq - 9) {
                set_freq(s, freq(s) + 1);
                set_summ(c, summ(c) + 1);
            }
        } else {
            s = one_state(c);
            const bool grow = num_stats(suffix(c)) == 0 && freq(s) < 24;
            set_freq(s, freq(s) + (grow ? 1 : 0));
        }
        const std::uint32_t next = successor(s);
        // A different successor is a context that already exists, so it becomes the suffix of the
        // shortest new one. With nothing collected, it is the answer itself.
        if (next != up_branch) {
            c = next;
            if (num == 0) return c;
            break;
        }
        if (num == ps.size()) {
            broken_ = true;
            return 0;
        }
        ps[num++] = s;
    }

    // The text byte at this position is the symbol that followed last time; the new contexts
    // predict it and point to the byte after it.
    const std::uint8_t new_sym = byte(up_branch);
    ++up_branch;
    const auto new_flags = static_cast<std::uint8_t>(high_flag4(symbol(found_)) + high_flag3(new_sym));
    unsigned new_freq;
    if (num_stats(c) == 0) {
        new_freq = freq(one_state(c));
    } else {
        const std::uint32_t s = find_state(c, new_sym);
        // Estimates how often new_sym should count, from its share in the shorter context. With 4
        // symbols, total 20 and frequency 7, cf is 6 and s0 is 11, so the ratio is 25 / 11 = 2 and
        // the new frequency is 3.
        const std::uint32_t cf = freq(s) - 1u;
        const std::uint32_t s0 = summ(c) - num_stats(c) - cf;
        const std::uint32_t ratio =
            2 * cf <= s0 ? (5 * cf > s0 ? 1u : 0u) : (cf + 2 * s0 - 3) / std::max<std::uint32_t>(s0, 1);
        new_freq = 1 + ratio;
    }

    // Goes from the shortest order to the longest, because each new context is the suffix of the
    // next one.
    do {
        const std::uint32_t c1 = alloc_context();
        if (c1 == 0) return 0;
        flags(c1) = new_flags;
        set_num_stats(c1, 0);
        byte(one_state(c1)) = new_sym;
        set_freq(one_state(c1), new_freq);
        set_successor(one_state(c1), up_branch);
        set_u32(c1 + 8, c);
        set_successor(ps[--num], c1);
        c = c1;
    } while (num != 0);
    return c;
}

// Handles a symbol with no successor yet: the states for it along the suffix chain are pointed at
// the current text position until one has a successor or the root is reached. Each step adds 1 to
// order_fall_. Returns the context to continue from, or 0 when create_successors ran out of
// memory.
std::uint32_t Model::reduce_order(std::uint32_t s1, std::uint32_t c) {
    std::uint32_t s = 0;
    const std::uint32_t c1 = c;
    const std::uint32_t up_branch = text_;
    set_successor(found_, up_branch);
    ++order_fall_;

    for (;;) {
        if (s1 != 0) {
            c = suffix(c);
            s = s1;
            s1 = 0;
        } else {
            if (suffix(c) == 0) return c;
            c = suffix(c);
            if (num_stats(c) != 0) {
                s = find_state(c, symbol(found_));
                if (freq(s) < max_freq - 9) {
                    set_freq(s, freq(s) + 2);
                    set_summ(c, summ(c) + 2);
                }
            } else {
                s = one_state(c);
                set_freq(s, freq(s) + (freq(s) < 32 ? 1 : 0));
            }
        }
        if (successor(s) != 0) break;
        set_successor(s, up_branch);
        ++order_fall_;
    }

    // Contexts lie above the text, so a value up to text_ is a text position and needs a real
    // context. create_successors works on found_, which is why it is swapped for the call.
    if (successor(s) <= up_branch) {
        const std::uint32_t saved = found_;
        found_ = s;
        set_successor(s, create_successors(false, 0, c));
        found_ = saved;
    }
    const std::uint32_t next = successor(s);
    // The order is back to full after the caller's decrement, so the text byte isn't needed. The
    // caller takes a byte back just when max_ctx_ and min_ctx_ differ, so it isn't removed twice.
    if (order_fall_ == 1 && c1 == max_ctx_) {
        set_successor(found_, next);
        --text_;
    }
    return next;
}

// Finishes a symbol that next_context couldn't settle: counts it in the next shorter context too,
// finds or builds the context to move to, then adds the symbol to every context from max_ctx_ down
// to, but not including, min_ctx_. Each failed allocation goes to restore_model and ends the
// update there.
void Model::update_model() {
    std::uint32_t min_successor = successor(found_);
    const unsigned f_freq = freq(found_);
    const std::uint8_t f_sym = symbol(found_);
    std::uint32_t s = 0;

    if (f_freq < max_freq / 4 && suffix(min_ctx_) != 0) {
        const std::uint32_t c = suffix(min_ctx_);
        if (num_stats(c) == 0) {
            s = one_state(c);
            if (freq(s) < 32) set_freq(s, freq(s) + 1);
        } else {
            s = stats(c);
            if (symbol(s) != f_sym) {
                s = find_state(c, f_sym);
                // Keeps frequent symbols near the front; s must follow the state when it moves.
                if (s != stats(c) && freq(s) >= freq(s - 6)) {
                    swap_states(s, s - 6);
                    s -= 6;
                }
            }
            if (freq(s) < max_freq - 9) {
                set_freq(s, freq(s) + 2);
                set_summ(c, summ(c) + 2);
            }
        }
    }

    std::uint32_t c = max_ctx_;
    // At full order the successor is a text position here, as next_context has handled real
    // contexts. No context is missing the symbol, so building the successors is all there is to
    // do.
    if (order_fall_ == 0 && min_successor != 0) {
        const std::uint32_t cs = create_successors(true, s, min_ctx_);
        if (cs == 0) {
            // The text is about to be discarded, so the old position must not survive in this
            // state.
            set_successor(found_, 0);
            restore_model(c);
            return;
        }
        set_successor(found_, cs);
        min_ctx_ = max_ctx_ = cs;
        return;
    }

    byte(text_++) = f_sym;
    if (text_ >= units_start_) {
        restore_model(c);
        return;
    }
    // Points just past the stored symbol, where the next one will be written; new states use it as
    // a provisional successor.
    std::uint32_t max_successor = text_;

    if (min_successor == 0) {
        const std::uint32_t cs = reduce_order(s, min_ctx_);
        if (cs == 0) {
            restore_model(c);
            return;
        }
        min_successor = cs;
    } else if (min_successor < units_start_) {
        const std::uint32_t cs = create_successors(false, s, min_ctx_);
        if (cs == 0) {
            restore_model(c);
            return;
        }
        min_successor = cs;
    }

    // Back at full order, new states can link to the real context. The stored text byte is then
    // unreferenced and is taken back.
    if (--order_fall_ == 0) {
        max_successor = min_successor;
        text_ -= (max_ctx_ != min_ctx_) ? 1 : 0;
    }

    const unsigned flag = high_flag3(f_sym);
    const unsigned ns = num_stats(min_ctx_);
    // Everything in the total beyond one count per extra symbol and the found symbol's own share.
    // For a single-symbol min_ctx_ the value means nothing, but then it equals max_ctx_ and the
    // loop doesn't run.
    const std::uint32_t s0 = summ(min_ctx_) - ns - f_freq;

    for (; c != min_ctx_; c = suffix(c)) {
        const unsigned ns1 = num_stats(c);
        std::uint32_t sum;
        if (ns1 != 0) {
            if ((ns1 & 1) != 0) {
                // The states fill their units: move them to a block one unit larger.
                const unsigned old_nu = (ns1 + 1) >> 1;
                const unsigned i = u2i(old_nu);
                // The block moves just when its class has no spare unit: going from 5 to 6 units
                // stays in class 4, while 6 to 7 needs class 5.
                if (i != u2i(old_nu + 1)) {
                    const std::uint32_t block = alloc_units(i + 1);
                    if (block == 0) {
                        restore_model(c);
                        return;
                    }
                    const std::uint32_t old = stats(c);
                    std::memmove(arena_ + block, arena_ + old, u2b(old_nu));
                    insert_node(old, i);
                    set_stats(c, block);
                }
            }
            sum = summ(c) + (3 * ns1 + 1 < ns ? 1u : 0u);
        } else {
            const std::uint32_t st = alloc_units(0);
            if (st == 0) {
                restore_model(c);
                return;
            }
            const std::uint32_t one = one_state(c);
            unsigned f = freq(one);
            byte(st) = symbol(one);
            // Must come before set_stats, which overwrites the same four bytes of the context.
            set_successor(st, successor(one));
            set_stats(c, st);
            // Brings the frequency to the scale of larger contexts: 12 becomes 24, and anything
            // from 30 up becomes 120.
            f = f < max_freq / 4 - 1 ? f * 2 : max_freq - 4;
            set_freq(st, f);
            sum = f + init_esc_ + (ns > 2 ? 1u : 0u);
        }

        const std::uint32_t st = stats(c) + 6 * (ns1 + 1);
        // Sets the new symbol's first frequency from its weight in min_ctx_, giving 1 to 3 if it
        // is rare and 4 to 7 if not. With f_freq 3, sum 10 and s0 20, cf is 96 and sf is 30, so
        // the frequency is 2 and the total grows to 14.
        std::uint32_t cf = 2 * (sum + 6) * f_freq;
        const std::uint32_t sf = s0 + sum;
        byte(st) = f_sym;
        set_num_stats(c, ns1 + 1);
        set_successor(st, max_successor);
        flags(c) = static_cast<std::uint8_t>(flags(c) | flag);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf ? 1u : 0u) + (cf >= 4 * sf ? 1u : 0u);
            sum += 4;
        } else {
            cf = 4 + (cf > 9 * sf ? 1u : 0u) + (cf > 12 * sf ? 1u : 0u) + (cf > 15 * sf ? 1u : 0u);
            sum += cf;
        }
        set_summ(c, sum);
        set_freq(st, cf);
    }
    max_ctx_ = min_ctx_ = min_successor;
}

// Halves all frequencies of min_ctx_ and drops symbols that reach 0. May move the states or fold
// them into the context, so found_ is set again on every way out.
void Model::rescale() {
    const std::uint32_t st = stats(min_ctx_);
    std::uint32_t s = found_;
    // Move the found state to the front.
    if (s != st) {
        std::uint8_t tmp[6];
        std::memcpy(tmp, arena_ + s, 6);
        for (; s != st; s -= 6) copy_state(s, s - 6);
        std::memcpy(arena_ + s, tmp, 6);
    }

    std::uint32_t sum = freq(s);
    std::uint32_t esc = summ(min_ctx_) - sum;
    // Below full order the halving rounds up, so no symbol vanishes; at full order a frequency of
    // 1 becomes 0.
    const unsigned adder = order_fall_ != 0 ? 1 : 0;
    sum = (sum + 4 + adder) >> 1;
    unsigned i = num_stats(min_ctx_);
    set_freq(s, sum);
    do {
        s += 6;
        unsigned f = freq(s);
        esc -= f;
        f = (f + adder) >> 1;
        sum += f;
        set_freq(s, f);
        if (f > freq(s - 6)) {  // keep the states sorted by frequency
            std::uint8_t tmp[6];
            std::memcpy(tmp, arena_ + s, 6);
            std::uint32_t s1 = s;
            do {
                copy_state(s1, s1 - 6);
                s1 -= 6;
            } while (s1 != st && f > freq(s1 - 6));
            std::memcpy(arena_ + s1, tmp, 6);
        }
    } while (--i);

    // The states are sorted, so the zeros are all at the end. The first state got a bonus of 4 and
    // can't be 0, which stops the loop. Each dropped symbol adds 1 to the escape share.
    if (freq(s) == 0) {
        unsigned zeros = 0;
        do {
            ++zeros;
            s -= 6;
        } while (freq(s) == 0);
        esc += zeros;
        const std::uint32_t mc = min_ctx_;
        const unsigned ns = num_stats(mc);
        const unsigned ns_new = ns - zeros;
        set_num_stats(mc, ns_new);
        const unsigned n0 = (ns + 2) >> 1;
        if (ns_new == 0) {
            unsigned f = (2 * freq(st) + esc - 1) / std::max<std::uint32_t>(esc, 1);
            f = std::min(f, max_freq / 3);
            flags(mc) = static_cast<std::uint8_t>((flags(mc) & flag_prev_high) + high_flag3(symbol(st)));
            const std::uint32_t one = one_state(mc);
            // Copied before insert_node writes its header over the block.
            std::memmove(arena_ + one, arena_ + st, 6);
            set_freq(one, f);
            found_ = one;
            insert_node(st, u2i(n0));
            return;
        }
        const unsigned n1 = (ns_new + 2) >> 1;
        if (n0 != n1) set_stats(mc, shrink_units(st, n0, n1));
    }
    set_summ(min_ctx_, sum + esc - (esc >> 1));
    flags(min_ctx_) = static_cast<std::uint8_t>(flags(min_ctx_) | flag_rescaled);
    found_ = stats(min_ctx_);
}

// Picks the See entry for escapes from min_ctx_ and takes its estimate out of the sum;
// decode_symbol adds the total back if an escape follows, so the estimate falls with hits and
// rises with escapes. The result is at least 1, so an escape stays possible.
See* Model::make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
    const std::uint32_t mc = min_ctx_;
    const unsigned ns = num_stats(mc);
    // The root with all 256 symbols has no suffix to look at, so it is handled before the columns
    // are computed.
    if (ns == 0xFF) {
        esc_freq = 1;
        return &dummy_see_;
    }
    const unsigned column =
        (summ(mc) > 11 * (ns + 1) ? 1u : 0u) + 2 * (2 * ns < num_stats(suffix(mc)) + num_masked ? 1u : 0u) + flags(mc);
    See* see = &see_[t_.ns_index[ns + 2] - 3u][column & 31u];
    const unsigned r = see->summ >> see->shift;
    see->summ = static_cast<std::uint16_t>(see->summ - r);
    esc_freq = r + (r == 0 ? 1u : 0u);
    return see;
}

// For a symbol that isn't first in its context, so s - 6 is a valid state. A frequency above the
// limit implies that it has passed its neighbour, so the rescale check can sit inside the swap.
void Model::update1() {
    std::uint32_t s = found_;
    const unsigned f = freq(s) + 4;
    set_summ(min_ctx_, summ(min_ctx_) + 4);
    set_freq(s, f);
    if (f > freq(s - 6)) {
        swap_states(s, s - 6);
        found_ = s -= 6;
        if (f > max_freq) rescale();
    }
    next_context();
}

// For the first symbol of a context. It counts as well predicted when it holds at least half of
// the total.
void Model::update1_0() {
    const std::uint32_t s = found_;
    const unsigned f = freq(s);
    const unsigned total = summ(min_ctx_);
    prev_success_ = 2 * f >= total ? 1 : 0;
    run_length_ += static_cast<std::int32_t>(prev_success_);
    set_summ(min_ctx_, total + 4);
    set_freq(s, f + 4);
    if (f + 4 > max_freq) rescale();
    next_context();
}

// For a symbol found after an escape. The order has fallen by then, so this goes straight to
// update_model.
void Model::update2() {
    const std::uint32_t s = found_;
    const unsigned f = freq(s) + 4;
    run_length_ = init_rl_;
    set_summ(min_ctx_, summ(min_ctx_) + 4);
    set_freq(s, f);
    if (f > max_freq) rescale();
    update_model();
}

void Model::update_bin() {
    const unsigned f = freq(found_);
    // The cap of 196 keeps freq - 1 at 195 or less, which maps to bucket 24, the last row of
    // bin_summ_.
    set_freq(found_, f + (f < 196 ? 1 : 0));
    prev_success_ = 1;
    ++run_length_;
    next_context();
}

int Model::decode_symbol() {
    if (broken_) return -2;
    std::array<std::uint8_t, 256> masked;  // 1: the symbol was seen in a higher order
    if (num_stats(min_ctx_) != 0) {
        std::uint32_t s = stats(min_ctx_);
        const std::uint32_t total = summ(min_ctx_);
        std::uint32_t count;
        if (!threshold(total, count)) return -2;
        std::uint32_t high = freq(s);
        if (count < high) {
            decode(0, high);
            found_ = s;
            // Read before the update, which may move states or restart the model.
            const int sym = symbol(s);
            update1_0();
            return broken_ ? -2 : sym;
        }
        prev_success_ = 0;
        unsigned i = num_stats(min_ctx_);
        do {
            s += 6;
            high += freq(s);
            if (high > count) {
                decode(high - freq(s), freq(s));
                found_ = s;
                const int sym = symbol(s);
                update1();
                return broken_ ? -2 : sym;
            }
        } while (--i);
        if (count >= total) return -2;
        // The escape owns whatever the total has beyond the sum of the frequencies.
        decode(high, total - high);
        masked.fill(0);
        masked[symbol(s)] = 1;
        i = num_stats(min_ctx_);
        do {
            s -= 6;
            masked[symbol(s)] = 1;
        } while (--i);
    } else {
        const std::uint32_t one = one_state(min_ctx_);
        // Chosen by the symbol's frequency, the size of the shorter context, the last prediction's
        // success, the flags, and the sign of run_length_: a negative value shifted right by 26
        // keeps bit 0x20 set.
        std::uint16_t& prob = bin_summ_[t_.ns_index[std::max(freq(one), 1u) - 1]]
                                       [(t_.ns_bin_index[num_stats(suffix(min_ctx_))] + prev_success_ +
                                         flags(min_ctx_) + static_cast<unsigned>((run_length_ >> 26) & 0x20)) &
                                        63u];
        // decode() leaves at least 2^15 in range_, so the division below can't be by zero.
        range_ >>= 14;
        const unsigned mean = (prob + (1u << (period_bits - 2))) >> period_bits;
        if (code_ / range_ < prob) {
            decode(0, prob);
            // Moves the hit chance towards its limit: 8594 has a mean of 67, so a hit gives 8655
            // and an escape gives 8527.
            prob = static_cast<std::uint16_t>(prob + (1u << 7) - mean);
            found_ = one;
            const int sym = symbol(one);
            update_bin();
            return broken_ ? -2 : sym;
        }
        decode(prob, bin_scale - prob);
        prob = static_cast<std::uint16_t>(prob - mean);
        init_esc_ = exp_escape[prob >> 10];
        masked.fill(0);
        masked[symbol(one)] = 1;
        prev_success_ = 0;
    }

    // Each round climbs to a shorter context and decodes among the symbols not yet ruled out,
    // until one is found or the root is left behind.
    for (;;) {
        std::array<std::uint32_t, 256> ps;
        const unsigned num_masked = num_stats(min_ctx_);
        do {
            ++order_fall_;
            if (suffix(min_ctx_) == 0) return -1;
            // A shorter context contains all symbols of the longer one, so an equal count means
            // that it has nothing new to offer and is skipped without reading the coder.
            min_ctx_ = suffix(min_ctx_);
        } while (num_stats(min_ctx_) == num_masked);

        // The symbols not seen above, with their frequency total.
        const unsigned ns = num_stats(min_ctx_);
        // Both counts are stored minus 1, so the difference is exact: 3 symbols masked out of 8
        // leave 5. Finding fewer means that the model is inconsistent.
        const unsigned wanted = ns - num_masked;
        std::uint32_t high = 0;
        unsigned found = 0;
        std::uint32_t s = stats(min_ctx_);
        for (unsigned n = 0; n <= ns && found != wanted; ++n, s += 6) {
            if (masked[symbol(s)] == 0) {
                high += freq(s);
                ps[found++] = s;
            }
        }
        if (found != wanted) return -2;

        std::uint32_t esc;
        See* see = make_esc_freq(num_masked, esc);
        const std::uint32_t total = esc + high;
        std::uint32_t count;
        if (!threshold(total, count)) return -2;

        if (count < high) {
            std::uint32_t acc = 0;
            unsigned k = 0;
            while ((acc += freq(ps[k])) <= count) ++k;
            s = ps[k];
            decode(acc - freq(s), freq(s));
            // After enough hits the estimate becomes steadier: doubling summ while raising the
            // shift keeps its value. A new entry goes from shift 3 with count 7 to shift 4 with
            // count 24.
            if (see->shift < period_bits && --see->count == 0) {
                see->summ = static_cast<std::uint16_t>(see->summ << 1);
                see->count = static_cast<std::uint8_t>(3u << see->shift++);
            }
            found_ = s;
            const int sym = symbol(s);
            update2();
            return broken_ ? -2 : sym;
        }
        if (count >= total) return -2;
        decode(high, total - high);
        see->summ = static_cast<std::uint16_t>(see->summ + total);
        for (unsigned k = 0; k < found; ++k) masked[symbol(ps[k])] = 1;
    }
}

// Hands out the entry in pieces of the caller's choosing and stops at the entry's size. An error
// is kept in error_ and returned by each later call.
class PpmdDecoder final : public Decoder {
public:
    PpmdDecoder(std::unique_ptr<Model> model, std::uint64_t size) : model_(std::move(model)), left_(size) {}

    Result<std::size_t> decode(std::span<std::byte> out) override {
        if (!error_.empty()) return fail(error_);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        for (std::size_t i = 0; i < n; ++i) {
            const int sym = model_->decode_symbol();
            const char* problem = nullptr;
            // Tested before the symbol, because a symbol decoded from made-up zeros may look
            // valid.
            if (model_->overrun())
                problem = "truncated PPMd data";
            else if (sym == -1)
                problem = "PPMd data ends before the entry's size";
            else if (sym < 0)
                problem = "invalid PPMd data";
            if (problem != nullptr) {
                error_ = problem;
                left_ = 0;
                if (i == 0) return fail(error_);
                return i;  // the bytes before the defect; the error comes next call
            }
            out[i] = static_cast<std::byte>(sym);
        }
        left_ -= n;
        if (n == 0 && model_) model_.reset();  // done: release the model's memory
        return n;
    }

private:
    std::unique_ptr<Model> model_;
    std::uint64_t left_;
    std::string error_;
};

}  // namespace

Result<std::unique_ptr<Decoder>> make_ppmd_decoder(const DecoderInput& setup) {
    const std::span<const std::byte> input = setup.data;
    const std::uint64_t uncompressed_size = setup.uncompressed_size;
    const std::uint64_t max_memory = setup.max_memory;
    const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
    if (input.size() < 2) {
        // An empty entry may have no stream at all. It gets a decoder without a model, which works
        // because a size of 0 means that no symbol is requested.
        if (input.empty() && uncompressed_size == 0)
            return std::unique_ptr<Decoder>(std::make_unique<PpmdDecoder>(nullptr, 0));
        return fail("truncated PPMd data");
    }
    // For example, bytes 0x17 0x03 make 0x0317: order 8, 50 MiB, restoration method 0.
    const unsigned word = in[0] | (unsigned{in[1]} << 8);
    const unsigned order = (word & 0xFu) + 1;
    const std::uint32_t memory_mib = ((word >> 4) & 0xFFu) + 1;
    const unsigned restore = word >> 12;
    if (order < 2) return fail("invalid PPMd model order 1");
    if (restore == 2) return fail("unsupported PPMd restoration method 2 (freeze)");
    if (restore > 2) return fail("invalid PPMd restoration method " + std::to_string(restore));
    const std::uint64_t memory = std::uint64_t{memory_mib} << 20;
    // Checked before anything is allocated, since the size comes from the stream.
    if (memory > max_memory)
        return fail("PPMd model needs " + std::to_string(memory_mib) + " MiB of memory, more than the " +
                    std::to_string(max_memory >> 20) + " MiB allowed");

    // The size is at most 2^28, so the cast loses nothing. The model reads from the caller's
    // buffer, which must therefore stay valid as long as the returned decoder.
    auto model = std::make_unique<Model>(static_cast<std::uint32_t>(memory), order, restore, in + 2, input.size() - 2);
    if (!model->allocated()) return fail("not enough memory for the PPMd model");
    // start() reads four bytes, so a stream shorter than six bytes with its header fails here.
    if (!model->start() || model->overrun()) return fail("invalid PPMd data");
    return std::unique_ptr<Decoder>(std::make_unique<PpmdDecoder>(std::move(model), uncompressed_size));
}

}  // namespace velmora::zip
