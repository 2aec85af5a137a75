// Whole install folders: reading what an installation wrote, and removing a folder with
// everything in it. Neither ever leaves the folder through a link: removal takes a link
// met inside as a name of its own, never the thing it points to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// A regular file opened for reading.
class InputFile {
public:
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    std::uint64_t size() const noexcept { return size_; }
    // Up to out.size() bytes; 0 at the end. Failures are OS texts.
    Result<std::size_t> read(std::span<std::byte> out);

private:
    friend Result<std::optional<InputFile>> open_contained_file(const std::string&, std::string_view);
    InputFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
};

// The regular file `relative` ("/" between levels) beneath the folder `folder`, reached as
// ContainedFolder writes it: a link on the way is followed only while it stays inside
// `folder`, and a link at the name is never followed. Nullopt when there is none: no such
// name, a link at the name or one leading out on the way, a folder or anything else than a
// regular file, or a file this user may not read (it cannot be what was installed, and
// writing can replace it). Other failures (a folder that cannot be searched, a read
// error) are OS texts.
Result<std::optional<InputFile>> open_contained_file(const std::string& folder, std::string_view relative);

// Removes `path` and, when it is a folder, everything beneath it. A link, at `path` or
// anywhere inside, is removed itself and what it points to is left alone. Nothing at
// `path` is no error. The first failure ends the work with the OS text; what was already
// removed stays removed.
Result<void> remove_tree(const std::string& path);

}  // namespace velmora::platform
