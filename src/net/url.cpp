/*
 * Parses URL text, absolute or relative to a base, into its components and writes them back in
 * normalized form. parse_url cleans the input, then runs a state machine over its code points;
 * text gathers in a shared buffer until a delimiter ends it, and a state that meets a character
 * belonging to the next one steps the pointer back. parse_host yields a bracketed IPv6 address, a
 * dotted IPv4 address, an ASCII domain or, for schemes that are not special, an encoded opaque
 * string. Components are stored in their final, escaped spelling, so serialize only joins them.
 */
#include "net/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "core/text.hpp"
#include "net/unicode.hpp"

namespace velmora::net {
namespace {

// Lies outside the Unicode range, so no decoded character equals it and the ASCII tests below fail
// on it, which ends the digit loops. It must not reach append_encoded, where it would count as a
// character to escape.
constexpr char32_t eof = 0xFFFFFFFF;

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
unsigned hex_value(char32_t c) {
    if (ascii_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// For these schemes parse_url treats a backslash as a slash and has hosts read as domains or IPv4
// addresses; only file may leave the host empty.
bool special_scheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The percent-encode sets, each a superset of the previous one.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Control characters and everything above '~' are escaped in every set. '%' is in none, so escapes
// already in the input stay as they are and are not escaped twice. The path set builds on query,
// not special_query, so an apostrophe in a path stays literal.
bool in_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

// Escapes work on UTF-8 bytes, not on the code point: U+00E9 becomes C3 A9 and is written
// "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out += '%';
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
}

std::string encode_all(std::u32string_view text, EncodeSet set) {
    std::string out;
    for (char32_t c : text) append_encoded(out, c, set);
    return out;
}

// A '%' without two hex digits after it is copied literally, so "100%" survives. The bytes that
// come out need not be valid UTF-8, which is why parse_host sanitizes the result.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
            ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Applied after percent-decoding and ToASCII, so an escape cannot bring in a delimiter: "a%2Fb"
// becomes "a/b" and is refused.
bool forbidden_domain_code_point(char32_t c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// One dotted part: decimal, 0x hexadecimal or 0 octal. Values past 2^32 are clamped,
// which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && ascii_hex(c)) {
            digit = hex_value(c);
        } else if (ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        // The cap of 2^33 lies above the largest limit in parse_ipv4 (2^32), so a capped number is
        // still refused there, and 2^33 * 16 + 15 cannot overflow 64 bits however many digits
        // follow.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
    }
    return value;
}

// The result has at least one part, so callers may use back() unchecked; an empty string gives one
// empty part, and "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() &&
        std::all_of(last.begin(), last.end(), [](char c) { return ascii_digit(static_cast<unsigned char>(c)); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Returns the eight 16-bit pieces in order, or nullopt for malformed text; the brackets must be
// gone already. `piece` is the next slot to write, and `compress` the slot after the "::", where
// the pieces that must move to the end begin.
std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : eof; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != eof) {
        // All eight slots are filled but text remains, so "1:2:3:4:5:6:7:8:9" is refused. This
        // also keeps the writes below inside the array.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && ascii_hex(at(p))) {
            value = value * 0x10 + hex_value(at(p));
            ++p;
            ++length;
        }
        // The digits just read as hex belong to an embedded IPv4 address, so they are read again
        // as decimal. It takes two pieces, which is why it cannot start after slot 6, and it must
        // end the input.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!ascii_digit(at(p))) return std::nullopt;
                while (ascii_digit(at(p))) {
                    const unsigned number = at(p) - '0';
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two octets share one piece: 192 and 168 give 0xC0 * 0x100 + 0xA8 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // A single colon must be followed by something, so "1:" is refused while "1::" goes on to
        // the compression branch. Any other character, including a fifth hex digit, is refused
        // too.
        if (at(p) == ':') {
            ++p;
            if (at(p) == eof) return std::nullopt;
        } else if (at(p) != eof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces written after "::" to the end, leaving zeros between. "1::2" stores 1 in
    // slot 0 and 2 in slot 2, with compress 2 and piece 3; the one swap exchanges slots 7 and 2,
    // giving 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 rules out a lone zero piece; the strict '>' below keeps the earlier of two
    // equal runs, so 1:0:0:2:0:0:3:4 is written "1::2:0:0:3:4".
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before the run has already written its own colon, so one more completes
            // the "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = address[i];
        do {
            hex.insert(hex.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

// ---- hosts ----

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // ASCII names without a punycode label only need lower-casing, so ICU is skipped. A label
    // starting "xn--" takes the long way even in ASCII, because ICU has to decode and check it.
    // The short way applies no other rule; parse_host rejects the forbidden characters afterwards.
    bool plain_ascii =
        std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (plain_ascii) {
        std::string lowered;
        for (char c : domain) lowered += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        bool punycode = false;
        for (auto label : split_dots(lowered))
            if (label.substr(0, 4) == "xn--") punycode = true;
        if (!punycode) {
            if (lowered.empty()) return std::nullopt;
            return lowered;
        }
    }
    // ICU calls do nothing when entered with a failure already in `status`, so it has to start
    // clear and be cleared again before the retry below.
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t options =
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(options, &status), &uidna_close);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    // The first size is a guess. On overflow ICU reports the length it needs, and the second call
    // gets a buffer of that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                        static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS length limits are not checked by browsers.
    const uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                               UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~tolerated) != 0) return std::nullopt;
    // Zero bytes left after the name are cut off; parse_host would otherwise refuse them as
    // forbidden characters.
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> parse_host(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails here too, its last character being '[', so the length is at least 2
        // when the brackets are cut off.
        if (input.back() != ']') return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (opaque) {
        for (char32_t c : input)
            if (forbidden_host_code_point(c)) return std::nullopt;
        return encode_all(input, EncodeSet::c0_control);
    }
    std::string utf8;
    for (char32_t c : input) append_utf8(utf8, c);
    const std::string domain = sanitize_utf8(percent_decode(utf8));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        return serialize_ipv4(*v4);
    }
    return ascii;
}

// ---- paths ----

bool windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The parser rewrites "C|" to "C:" when it stores the first segment of a file path, so a stored
// path needs a test for ':' alone.
bool normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return out;
}

// The segment has been through the path encoding, which leaves '%' alone, so an escaped dot still
// reads "%2e" or "%2E".
bool single_dot(std::string_view s) {
    const std::string l = lower_ascii(s);
    return l == "." || l == "%2e";
}

bool double_dot(std::string_view s) {
    const std::string l = lower_ascii(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Each state names the part that the code point under the pointer is expected to belong to;
// parse_url is in one at a time.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Strips control characters and spaces from both ends, and tabs and line breaks from everywhere,
// so a host broken over two lines is joined. Malformed UTF-8 has become U+FFFD by then.
std::u32string preprocess(std::string_view input) {
    std::u32string s = utf8_code_points(input);
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && s[begin] <= 0x20) ++begin;
    while (end > begin && s[end - 1] <= 0x20) --end;
    std::u32string out;
    for (std::size_t i = begin; i < end; ++i)
        if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out += s[i];
    return out;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

// The brackets around an IPv6 host are dropped, which gives the form parse_ip_address reads.
std::string Url::host_name() const {
    if (!host) return {};
    if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
    return *host;
}

std::string Url::serialize(bool with_fragment) const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
        out += *opaque_path;
    } else {
        // Without a host, a path whose first segment is empty would begin with "//" and be read
        // back as a host. "/." prevents that: the segments "" and "a" are written "x:/.//a" for
        // scheme x.
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (with_fragment && fragment) out += "#" + *fragment;
    return out;
}

// `base` may be null, and a relative reference then fails. Text that cannot be parsed gives the
// same error whatever the reason.
Result<Url> parse_url(std::string_view text, const Url* base) {
    const Error invalid = fail("invalid URL");
    const std::u32string input = preprocess(text);
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? input[static_cast<std::size_t>(i)] : eof; };
    auto remaining_starts_with = [&](std::ptrdiff_t pointer, char32_t c) { return at(pointer + 1) == c; };

    Url url;
    State state = State::scheme_start;
    std::u32string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // The pointer is signed because stepping back can take it to -1 before the loop adds one. A
    // `--pointer` in a state thus means that the next state sees the same character again.
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const char32_t c = at(pointer);
        // Taken before the step, so it describes the scheme as it stood then; the scheme and
        // relative states, which set the scheme, ask url.is_special() again.
        const bool special = url.is_special();
        const bool slash_like = c == '/' || (special && c == '\\');
        switch (state) {
            case State::scheme_start:
                if (ascii_alpha(c)) {
                    buffer += ascii_lower(c);
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --pointer;
                }
                break;
            case State::scheme:
                if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    url.scheme.assign(buffer.begin(), buffer.end());
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.is_special() && base && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with(pointer, '/')) {
                        state = State::path_or_authority;
                        ++pointer;
                    } else {
                        url.opaque_path = "";
                        state = State::opaque_path;
                    }
                } else {
                    // No colon ended the scheme, so the text was no scheme after all, as in
                    // "foo/bar". Parsing starts over from the first character; the loop raises -1
                    // to 0.
                    buffer.clear();
                    state = State::no_scheme;
                    pointer = -1;
                }
                break;
            case State::no_scheme:
                // A base with an opaque path, such as "mailto:a", has no hierarchy to resolve
                // against, so it accepts just a fragment reference.
                if (!base || (base->opaque_path && c != '#')) return invalid;
                if (base->opaque_path) {
                    url.scheme = base->scheme;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::fragment;
                } else {
                    state = base->scheme != "file" ? State::relative : State::file;
                    --pointer;
                }
                break;
            case State::special_relative_or_authority:
                if (c == '/' && remaining_starts_with(pointer, '/')) {
                    state = State::special_authority_ignore_slashes;
                    ++pointer;
                } else {
                    state = State::relative;
                    --pointer;
                }
                break;
            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;
            case State::relative:
                // `base` is not null in this state: no_scheme has refused a null one, and the
                // scheme state comes this way only after testing it.
                url.scheme = base->scheme;
                if (url.is_special() ? (c == '/' || c == '\\') : c == '/') {
                    state = State::relative_slash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    // What is replaced depends on how the reference starts. Against "/a/b?q", "?x"
                    // gives "/a/b?x", "#f" gives "/a/b?q#f", "c" gives "/a/c", and an empty
                    // reference keeps path and query.
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != eof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::path;
                        --pointer;
                    }
                }
                break;
            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --pointer;
                }
                break;
            case State::special_authority_slashes:
                if (c == '/' && remaining_starts_with(pointer, '/')) {
                    ++pointer;
                } else {
                    --pointer;
                }
                state = State::special_authority_ignore_slashes;
                break;
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer;
                }
                break;
            case State::authority:
                if (c == '@') {
                    // The last '@' ends the user information, so an earlier one belongs to it and
                    // is put back as "%40": "a@b@h" gives the user name "a%40b". The first ':'
                    // splits name from password; later colons are escaped into the password.
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == eof || slash_like || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return invalid;
                    // With no '@' after it, the buffered text is the host and port, so the pointer
                    // goes back to its first character and the host state reads it again. The
                    // extra 1 offsets the loop's own increment.
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += c;
                }
                break;
            case State::host:
                // Colons inside an IPv6 address must not start a port, so they count only while no
                // bracket is open: "[::1]:80" splits at the last one.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return invalid;
                    auto host = parse_host(buffer, !special);
                    if (!host) return invalid;
                    url.host = std::move(host);
                    buffer.clear();
                    state = State::port;
                } else if (c == eof || slash_like || c == '?' || c == '#') {
                    --pointer;
                    if (special && buffer.empty()) return invalid;
                    auto host = parse_host(buffer, !special);
                    if (!host) return invalid;
                    url.host = std::move(host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;
            case State::port:
                if (ascii_digit(c)) {
                    buffer += c;
                } else if (c == eof || slash_like || c == '?' || c == '#') {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Checked at each digit, so a long run of digits cannot overflow
                            // `port`.
                            if (port > 65535) return invalid;
                        }
                        const auto value = static_cast<std::uint16_t>(port);
                        if (default_port(url.scheme) == value)
                            url.port.reset();
                        else
                            url.port = value;
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer;
                } else {
                    return invalid;
                }
                break;
            case State::file:
                url.scheme = "file";
                // The host is empty, not absent, so a file URL is written with "//" even when it
                // names no host.
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != eof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(
                                std::u32string_view(input).substr(static_cast<std::size_t>(pointer))))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = State::path;
                        --pointer;
                    }
                } else {
                    state = State::path;
                    --pointer;
                }
                break;
            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        const auto rest = pointer < n
                                              ? std::u32string_view(input).substr(static_cast<std::size_t>(pointer))
                                              : std::u32string_view();
                        if (!starts_with_windows_drive_letter(rest) && !base->path.empty() &&
                            normalized_windows_drive_letter(base->path[0]))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::path;
                    --pointer;
                }
                break;
            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (windows_drive_letter(buffer)) {
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return invalid;
                        if (*host == "localhost") host = "";
                        url.host = std::move(host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --pointer;
                }
                break;
            case State::path:
                if (c == eof || slash_like || c == '?' || c == '#') {
                    std::string segment;
                    for (char32_t b : buffer) append_encoded(segment, b, EncodeSet::path);
                    // A ".." or "." that ends the path leaves an empty segment, so the trailing
                    // slash survives: "/a/b/.." gives "/a/". Before a slash nothing is added,
                    // since the next segment follows.
                    if (double_dot(segment)) {
                        shorten_path(url);
                        if (!slash_like) url.path.emplace_back();
                    } else if (single_dot(segment) && !slash_like) {
                        url.path.emplace_back();
                    } else if (!single_dot(segment)) {
                        // The drive separator is normalized to ':' only in the first segment.
                        // Index 1 is valid because the path set escapes neither a letter nor '|',
                        // so the segment still has two characters.
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) segment[1] = ':';
                        url.path.push_back(std::move(segment));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    }
                    if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::opaque_path:
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != eof) {
                    // Kept as one string: dots and slashes are not interpreted, and a space stays
                    // a space.
                    append_encoded(*url.opaque_path, c, EncodeSet::c0_control);
                }
                break;
            case State::query:
                // The whole query is buffered and encoded at its end. It was set to "" on entry,
                // so "?" with nothing after it stays distinct from no query.
                if (c == eof || c == '#') {
                    *url.query += encode_all(buffer, special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::fragment:
                // A further '#' has no meaning here and is kept unescaped, since the fragment set
                // leaves it out.
                if (c != eof) append_encoded(*url.fragment, c, EncodeSet::fragment);
                break;
        }
        // Tested after the step, so the state reached at the end still gets to handle eof; if it
        // stepped back, another round passes eof to the next state.
        if (pointer >= n) break;
    }
    return url;
}

// Returns 4 or 16 bytes, highest first, so a caller can tell the family by the size. Text without
// a colon goes through the IPv4 rules used for hosts, so "127.1" is accepted and gives 127, 0, 0,
// 1.
std::optional<std::vector<std::uint8_t>> parse_ip_address(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        auto address = parse_ipv6(utf8_code_points(text));
        if (!address) return std::nullopt;
        std::vector<std::uint8_t> bytes;
        for (auto piece : *address) {
            bytes.push_back(static_cast<std::uint8_t>(piece >> 8));
            bytes.push_back(static_cast<std::uint8_t>(piece & 0xFF));
        }
        return bytes;
    }
    if (text.empty() || !ends_in_number(text)) return std::nullopt;
    auto v4 = parse_ipv4(text);
    if (!v4) return std::nullopt;
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(*v4 >> 24), static_cast<std::uint8_t>(*v4 >> 16),
                                     static_cast<std::uint8_t>(*v4 >> 8), static_cast<std::uint8_t>(*v4)};
}

}  // namespace velmora::net
