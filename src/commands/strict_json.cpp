#include "commands/strict_json.hpp"

#include <nlohmann/json.hpp>

namespace velmora::commands {
namespace {

using Json = nlohmann::json;

// Follows the parser's events and keeps only the depth and the one member looked for.
// Stopping as soon as the nesting passes the bound keeps the parser's own stack small.
class TopLevelMember {
public:
    explicit TopLevelMember(std::string_view name) : name_(name) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
    bool string(Json::string_t& value) {
        if (wanted_next_) value_ = std::move(value);
        wanted_next_ = false;
        return true;
    }
    bool binary(Json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) {
        if (depth_ == 0) top_is_object_ = true;
        return enter();
    }
    bool key(Json::string_t& key) {
        wanted_next_ = depth_ == 1 && top_is_object_ && key == name_;
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        message_ = error.what();
        return false;
    }

    const std::string& message() const { return message_; }
    std::optional<std::string> take_value() { return std::move(value_); }

private:
    // A member that is not a string replaces an earlier string of the same name.
    bool scalar() {
        if (wanted_next_) value_.reset();
        wanted_next_ = false;
        return true;
    }
    bool enter() {
        scalar();
        if (++depth_ <= max_json_depth) return true;
        message_ = "nesting deeper than " + std::to_string(max_json_depth) + " levels";
        return false;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::string_view name_;
    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    bool wanted_next_ = false;
    std::optional<std::string> value_;
    std::string message_;
};

}  // namespace

Result<std::optional<std::string>> strict_json_top_level_string(std::string_view bytes, std::string_view name) {
    // The library skips a leading UTF-8 byte-order mark on its own; JSON text has none.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark before the JSON value");
    // The library's lexer takes a NUL byte for the end of the input and would accept
    // whatever follows; JSON text never holds one (not even inside a string).
    if (bytes.find('\0') != std::string_view::npos) return fail("NUL byte in the JSON text");
    TopLevelMember member(name);
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &member, Json::input_format_t::json, true, false)) {
        return fail(member.message().empty() ? std::string("invalid JSON") : member.message());
    }
    return member.take_value();
}

}  // namespace velmora::commands
