// A strict JSON validator that reads the text once, front to back, and keeps only a stack of
// the open containers (at most max_json_depth of them) and the member looked for. A parser
// that builds a tree costs tens of bytes per byte of input; general streaming parsers keep
// the text of runs of punctuation; neither suits a document of up to hundreds of MiB.
#include "commands/strict_json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace velmora::commands {
namespace {

class Validator {
public:
    Validator(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    Result<std::optional<std::string>> run() {
        enum class Expect { value, key, after_value };
        Expect expect = Expect::value;
        skip_space();
        if (at_end()) return error("no JSON value");
        for (;;) {
            skip_space();
            if (expect == Expect::after_value) {
                if (depth_ == 0) {
                    if (!at_end()) return error("text after the JSON value");
                    return std::move(value_);
                }
                if (at_end()) return error("unterminated container");
                const char c = text_[pos_++];
                if (c == ',') {
                    expect = in_object_[depth_ - 1] ? Expect::key : Expect::value;
                } else if (c == (in_object_[depth_ - 1] ? '}' : ']')) {
                    --depth_;
                } else {
                    return error("expected ',' or the end of the container");
                }
                continue;
            }
            if (expect == Expect::key) {
                if (at_end() || text_[pos_] != '"') return error("expected a member name");
                std::string key;
                if (!scan_string(&key, name_.size() + 1)) return error(problem_);
                skip_space();
                if (at_end() || text_[pos_] != ':') return error("expected ':'");
                ++pos_;
                wanted_next_ = depth_ == 1 && key == name_;
                expect = Expect::value;
                continue;
            }
            // A value.
            if (at_end()) return error("expected a value");
            const bool wanted = wanted_next_;
            wanted_next_ = false;
            if (wanted) value_.reset();  // a member that is not a string replaces an earlier one
            const char c = text_[pos_];
            if (c == '{' || c == '[') {
                if (depth_ == max_json_depth) {
                    return error("nesting deeper than " + std::to_string(max_json_depth) + " levels");
                }
                in_object_[depth_++] = c == '{';
                ++pos_;
                skip_space();
                if (!at_end() && text_[pos_] == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    --depth_;
                    expect = Expect::after_value;
                } else {
                    expect = c == '{' ? Expect::key : Expect::value;
                }
                continue;
            }
            if (c == '"') {
                std::string text;
                if (!scan_string(wanted ? &text : nullptr, std::string::npos)) return error(problem_);
                if (wanted) value_ = std::move(text);
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!scan_number()) return error(problem_);
            } else if (!scan_literal("true") && !scan_literal("false") && !scan_literal("null")) {
                return error("unexpected character");
            }
            expect = Expect::after_value;
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    unsigned byte(std::size_t at) const { return at < text_.size() ? static_cast<unsigned char>(text_[at]) : 0x100; }

    void skip_space() {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    Error error(const std::string& what) const { return fail(what + " at byte " + std::to_string(pos_)); }

    bool problem(const char* what) {
        problem_ = what;
        return false;
    }

    bool scan_literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::optional<unsigned> hex4(std::size_t at) const {
        unsigned value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const unsigned b = byte(i);
            unsigned digit;
            if (b >= '0' && b <= '9')
                digit = b - '0';
            else if (b >= 'a' && b <= 'f')
                digit = b - 'a' + 10;
            else if (b >= 'A' && b <= 'F')
                digit = b - 'A' + 10;
            else
                return std::nullopt;
            value = value << 4 | digit;
        }
        return value;
    }

    // Reads a string from its opening quote. Its decoded text goes to `out`, when given,
    // up to `keep` bytes (enough to tell a member name from the one looked for).
    bool scan_string(std::string* out, std::size_t keep) {
        auto put = [&](std::string_view bytes) {
            if (out != nullptr && out->size() < keep) out->append(bytes.substr(0, keep - out->size()));
        };
        ++pos_;
        for (;;) {
            const unsigned b = byte(pos_);
            if (b == 0x100) return problem("unterminated string");
            if (b == '"') {
                ++pos_;
                return true;
            }
            if (b < 0x20) return problem("control character in a string");
            if (b == '\\') {
                const unsigned e = byte(pos_ + 1);
                const std::string_view simple = "\"\\/bfnrt";
                const std::string_view meaning = "\"\\/\b\f\n\r\t";
                if (const auto at = simple.find(static_cast<char>(e)); e < 0x80 && at != std::string_view::npos) {
                    put(meaning.substr(at, 1));
                    pos_ += 2;
                    continue;
                }
                if (e != 'u') return problem("invalid escape");
                auto unit = hex4(pos_ + 2);
                if (!unit) return problem("invalid \\u escape");
                pos_ += 6;
                char32_t code_point = *unit;
                if (*unit >= 0xDC00 && *unit <= 0xDFFF) return problem("unpaired surrogate escape");
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    const auto low = byte(pos_) == '\\' && byte(pos_ + 1) == 'u' ? hex4(pos_ + 2) : std::nullopt;
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return problem("unpaired surrogate escape");
                    pos_ += 6;
                    code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                }
                std::string encoded;
                append_utf8(encoded, code_point);
                put(encoded);
                continue;
            }
            const std::size_t length = b < 0x80 ? 1 : utf8_sequence_length(pos_);
            if (length == 0) return problem("invalid UTF-8 in a string");
            put(text_.substr(pos_, length));
            pos_ += length;
        }
    }

    // Length of the well-formed UTF-8 sequence of two to four bytes at `at`; 0 when there is none.
    std::size_t utf8_sequence_length(std::size_t at) const {
        const unsigned lead = byte(at);
        unsigned low = 0x80;
        unsigned high = 0xBF;
        std::size_t length;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        } else {
            return 0;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned b = byte(at + i);
            if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
        }
        return length;
    }

    // RFC 8259 number syntax; a number too large for a double is refused, as tree parsers do.
    bool scan_number() {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (byte(pos_) >= '0' && byte(pos_) <= '9') ++pos_;
            return pos_ - from;
        };
        if (byte(pos_) == '-') ++pos_;
        const std::size_t int_start = pos_;
        const std::size_t int_digits = digits();
        if (int_digits == 0) return problem("invalid number");
        if (int_digits > 1 && text_[int_start] == '0') return problem("leading zero in a number");
        std::size_t frac_start = pos_;
        std::size_t frac_digits = 0;
        if (byte(pos_) == '.') {
            ++pos_;
            frac_start = pos_;
            frac_digits = digits();
            if (frac_digits == 0) return problem("invalid number");
        }
        std::int64_t exponent = 0;
        if (byte(pos_) == 'e' || byte(pos_) == 'E') {
            ++pos_;
            bool negative = false;
            if (byte(pos_) == '+' || byte(pos_) == '-') negative = byte(pos_++) == '-';
            const std::size_t exp_start = pos_;
            if (digits() == 0) return problem("invalid number");
            for (std::size_t i = exp_start; i < pos_; ++i)
                exponent = std::min<std::int64_t>(exponent * 10 + (text_[i] - '0'), std::int64_t{1} << 40);
            if (negative) exponent = -exponent;
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        if (ec != std::errc::result_out_of_range) return true;
        // Out of range: too large (refused) or too small (rounds to zero, accepted). The
        // first significant digit's decimal place tells which.
        std::int64_t place = 0;
        const bool whole_part = text_[int_start] != '0';
        if (whole_part) {
            place = static_cast<std::int64_t>(int_digits) - 1;
        } else {
            std::size_t i = 0;
            while (i < frac_digits && text_[frac_start + i] == '0') ++i;
            place = -static_cast<std::int64_t>(i) - 1;
        }
        if (place + exponent >= 0) return problem("number too large");
        return true;
    }

    std::string_view text_;
    std::string_view name_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::array<bool, max_json_depth> in_object_{};
    bool wanted_next_ = false;
    std::optional<std::string> value_;
    std::string problem_;
};

}  // namespace

Result<std::optional<std::string>> strict_json_top_level_string(std::string_view bytes, std::string_view name) {
    return Validator(bytes, name).run();
}

}  // namespace velmora::commands
