// The launcher's updater on disk: writing it, checking its signature, starting it, and
// ending the launcher. One backend per OS (posix/ now, win/ later).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// The updater file open for writing. Closed on destruction if close() was not called.
class UpdaterFile {
public:
    // Creates `path` for writing, or empties it when present. Failure is the OS error text.
    // On Linux the file is (re)set to mode 0600 so that unverified bytes are never
    // executable; start_updater grants the execute bit once verification has passed.
    static Result<UpdaterFile> create(const std::string& path);

    UpdaterFile(UpdaterFile&& other) noexcept;
    UpdaterFile& operator=(UpdaterFile&& other) noexcept;
    UpdaterFile(const UpdaterFile&) = delete;
    UpdaterFile& operator=(const UpdaterFile&) = delete;
    ~UpdaterFile();

    // Writes all of `bytes`, in order; failure is the OS error text.
    Result<void> write(std::span<const std::byte> bytes);
    // Closes the file; failure (a delayed write error) is the OS error text.
    Result<void> close();

private:
    explicit UpdaterFile(int handle) : handle_(handle) {}
    int handle_ = -1;
};

// Checks that the updater file carries a valid signature by `publisher_identity`.
// Linux: the embedded Ed25519 block of platform/signature.hpp, against the base64 raw
// public key. Fails with "the downloaded updater failed verification: <reason>".
Result<void> verify_updater(const std::string& path, std::string_view publisher_identity);

// Starts the verified updater file in the working folder, with the working folder and
// environment inherited, without waiting for it. Linux: made executable by its owner
// only (0700), then started directly in a new session. Failure is the OS error text.
Result<void> start_updater(const std::string& file_name);

// Ends the whole process at once with `code`, closing nothing in an orderly way.
[[noreturn]] void exit_process_now(int code);

}  // namespace velmora::platform
