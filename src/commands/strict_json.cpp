#include "commands/strict_json.hpp"

#include <string>

namespace velmora::commands {
namespace {

using Json = nlohmann::json;

// A first pass that builds nothing: the library's parser keeps its own state on the heap,
// and this handler stops it as soon as the nesting passes the bound, so the tree built
// afterwards is never deeper than max_json_depth.
class DepthCheck {
public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return enter(); }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        message_ = error.what();
        return false;
    }

    const std::string& message() const { return message_; }

private:
    bool enter() {
        if (++depth_ <= max_json_depth) return true;
        message_ = "nesting deeper than " + std::to_string(max_json_depth) + " levels";
        return false;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::string message_;
};

}  // namespace

Result<Json> parse_strict_json(std::string_view bytes) {
    // The library skips a leading UTF-8 byte-order mark on its own; JSON text has none.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark before the JSON value");
    // The library's lexer takes a NUL byte for the end of the input and would accept
    // whatever follows; JSON text never holds one (not even inside a string).
    if (bytes.find('\0') != std::string_view::npos) return fail("NUL byte in the JSON text");
    DepthCheck check;
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &check, Json::input_format_t::json, true, false)) {
        return fail(check.message().empty() ? std::string("invalid JSON") : check.message());
    }
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false, false);
    if (value.is_discarded()) return fail("invalid JSON");
    return value;
}

}  // namespace velmora::commands
