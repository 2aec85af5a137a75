#include "platform/names.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/win/handles.hpp"

namespace velmora::platform {
namespace {

// Upper case by the invariant table, as the file system folds names; a text that is not
// UTF-8 stays as it is (no file can have that name anyway).
std::string folded(std::string_view text) {
    auto wide = win::to_wide(text);
    if (!wide || wide->empty() || wide->size() > INT_MAX) return std::string(text);
    const int length = static_cast<int>(wide->size());
    std::wstring upper(wide->size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide->data(), length, upper.data(), length, nullptr,
                        nullptr, 0) != length) {
        return std::string(text);
    }
    auto narrow = win::to_utf8(upper);
    return narrow ? std::move(narrow).value() : std::string(text);
}

constexpr std::string_view data_stream = "::$DATA";

}  // namespace

std::string file_key(std::string_view relative) {
    std::string key = folded(relative);
    // Each level's own data stream named outright is the level itself.
    std::string plain;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = std::min(key.find('/', start), key.size());
        std::string_view level = std::string_view(key).substr(start, slash - start);
        if (level.ends_with(data_stream)) level.remove_suffix(data_stream.size());
        plain += level;
        if (slash == key.size()) break;
        plain += '/';
        start = slash + 1;
    }
    return plain;
}

bool writes_file(std::string_view relative, std::string_view name) {
    const std::string key = file_key(relative);
    // "name:stream" writes into the file too, as another of its streams.
    const std::string_view host = std::string_view(key).substr(0, key.find(':'));
    return host == file_key(name);
}

}  // namespace velmora::platform
