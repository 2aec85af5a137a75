// A small tmpfs mounted on a fresh folder while in scope, for tests of full disks. Mounting
// needs root (CAP_SYS_ADMIN); where it cannot be had, `reason()` says why and tests skip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::test {

class SmallTmpfs {
public:
    explicit SmallTmpfs(std::uint64_t size_bytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }
    // Blocks in use on it, in bytes.
    std::uint64_t used_bytes() const;
    std::uint64_t free_bytes() const;

private:
    TempDir parent_;
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace velmora::test
