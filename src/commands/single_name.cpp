#include "commands/single_name.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace velmora::commands {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

// Win32 reads these as devices in any folder, in any letter case, whatever follows the
// first dot, and with spaces before that dot.
bool is_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view device : plain) {
        if (equal_ignoring_ascii_case(base, device)) return true;
    }
    // COM and LPT with one digit, the superscript ones (UTF-8) included.
    static constexpr std::array<std::string_view, 3> superscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    for (const std::string_view port : {std::string_view("COM"), std::string_view("LPT")}) {
        if (base.size() < 4 || !equal_ignoring_ascii_case(base.substr(0, 3), port)) continue;
        const std::string_view digit = base.substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        for (const std::string_view superscript : superscripts) {
            if (digit == superscript) return true;
        }
    }
    return false;
}

}  // namespace

bool is_single_name(std::string_view name) {
    // Win32 drops trailing dots and spaces, so such a name would reach another folder (or
    // the parent itself, for one made only of dots and spaces); "." and ".." end so too.
    if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F) return false;
        switch (c) {
            case '"':
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '<':
            case '>':
            case '|':
                return false;
            default:
                break;
        }
    }
    return !is_device_name(name);
}

std::string quoted_name(std::string_view value) {
    return nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string single_name_refusal(std::string_view key, std::string_view value) {
    return "refused " + std::string(key) + " " + quoted_name(value) + ": not a single plain name";
}

}  // namespace velmora::commands
