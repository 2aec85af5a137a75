// Room for downloads and installations: how much memory a downloaded archive may take
// before it continues on disk, and how much room a file system has left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// Half of `physical`, at most `cap`; an unknown (0) physical size counts as 2 GiB. In test
// builds `override_bytes`, a decimal byte count, wins when it is one.
std::uint64_t memory_budget_for(std::uint64_t physical, std::uint64_t cap,
                                std::optional<std::string_view> override_bytes);

// The budget for this machine and build: the cap is the build's setting, and test builds
// read the override from the environment variable VELMORA_MEMORY_BUDGET.
std::uint64_t memory_budget();

struct FileSystemSpace {
    std::uint64_t free_bytes = 0;   // what an unprivileged writer may still use
    std::uint64_t block_bytes = 0;  // the unit files are allocated in
};

// The file system that holds `path`. Failures are OS texts.
Result<FileSystemSpace> file_system_space(const std::string& path);

// The size of the regular file at `path`, links not followed; nullopt when nothing or
// something else is there.
std::optional<std::uint64_t> regular_file_size(const std::string& path);

}  // namespace velmora::platform
