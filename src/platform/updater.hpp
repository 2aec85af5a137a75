// The launcher's updater on disk: writing it, checking its signature, starting it, and
// ending the launcher. One backend per OS (posix/ now, win/ later).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/files.hpp"

namespace velmora::platform {

// Creates `path` for writing, or empties it when present. Failure is the OS error text.
// On Linux the file is (re)set to mode 0600 so that unverified bytes are never
// executable; start_updater grants the execute bit once verification has passed.
Result<OutputFile> create_updater_file(const std::string& path);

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
