/*
 * Turns UTF-8 and UTF-16 input into well-formed Unicode, putting U+FFFD in place of whatever
 * cannot be decoded. One decoder loop serves both UTF-8 functions, which differ only in what they
 * do with each code point it emits. The UTF-16 converter instead remembers one lead surrogate
 * until the next unit shows whether it has a partner.
 */
#include "net/unicode.hpp"

#include "core/text.hpp"

namespace velmora::net {
namespace {

constexpr char32_t replacement = 0xFFFD;

template <class Emit>
void decode_utf8(std::string_view bytes, Emit emit) {
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (byte <= 0x7F) {
                emit(static_cast<char32_t>(byte));
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // Narrowing the second byte's range rejects overlong forms (E0, F0), surrogates
                // (ED) and values above U+10FFFF (F4) without a check on the finished value.
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0xF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x7;
            } else {
                emit(replacement);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The ill-formed prefix ends here; this byte starts afresh.
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            emit(replacement);
            // A sequence is open, so i is at least 1 and cannot wrap; E2 82 41 gives U+FFFD and
            // then 'A'.
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++seen == needed) {
            emit(code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of the input gives one U+FFFD, however many of its bytes
    // arrived.
    if (needed != 0) emit(replacement);
}

}  // namespace

std::u32string utf8_code_points(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    decode_utf8(bytes, [&](char32_t c) { out += c; });
    return out;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_utf8(bytes, [&](char32_t c) { append_utf8(out, c); });
    return out;
}

std::string utf16_to_utf8(std::u16string_view units, bool odd_byte) {
    std::string out;
    out.reserve(units.size() * 2);
    char32_t lead = 0;
    for (char16_t unit : units) {
        if (lead != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00u));
                lead = 0;
                continue;
            }
            // Only the lone lead is replaced; the current unit is still handled below and may
            // itself be a new lead.
            append_utf8(out, replacement);
            lead = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, unit);
        }
    }
    if (lead != 0 || odd_byte) append_utf8(out, replacement);
    return out;
}

}  // namespace velmora::net
