#include "platform/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/signature.hpp"

extern char** environ;

namespace velmora::platform {
namespace {

constexpr std::string_view verification_failed = "the downloaded updater failed verification: ";

Result<std::string> read_whole(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Owns the spawn attributes for one call.
struct SpawnAttributes {
    posix_spawnattr_t attr{};
    bool ready = false;
    SpawnAttributes() { ready = posix_spawnattr_init(&attr) == 0; }
    ~SpawnAttributes() {
        if (ready) posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

Result<OutputFile> create_updater_file(const std::string& path) {
    auto file = OutputFile::create(path, 0600);
    if (!file) return file;
    // An earlier updater may have left the file executable; the new bytes are not
    // verified yet.
    if (auto reset = file->set_mode(0600); !reset) return reset.error();
    return file;
}

Result<void> verify_updater(const std::string& path, std::string_view publisher_identity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string(verification_failed) + last_os_error_text());
    auto bytes = read_whole(fd);
    ::close(fd);
    if (!bytes) return fail(std::string(verification_failed) + bytes.error().text);
    auto verdict = signature::verify(*bytes, publisher_identity);
    if (!verdict) return fail(std::string(verification_failed) + verdict.error().text);
    return {};
}

Result<void> start_updater(const std::string& file_name) {
    if (::chmod(file_name.c_str(), 0700) != 0) return fail(last_os_error_text());

    SpawnAttributes spawn;
    if (!spawn.ready) return fail(os_error_text(ENOMEM));
    // A session of its own, so the updater outlives the launcher and its terminal; a
    // clean signal mask and default dispositions, whatever the launcher's threads set.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&spawn.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attr, &all);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(
            &spawn.attr, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    if (rc != 0) return fail(os_error_text(rc));

    // A bare name would be looked up nowhere else, but "./" makes the intent plain.
    const std::string path = file_name.find('/') == std::string::npos ? "./" + file_name : file_name;
    std::string arg0 = file_name;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    rc = posix_spawn(&pid, path.c_str(), nullptr, &spawn.attr, argv, environ);
    if (rc != 0) return fail(os_error_text(rc));
    // Not waited for: the caller ends the process at once, and the orphaned updater is
    // then reaped by the system, so it never lingers as a zombie.
    return {};
}

void exit_process_now(int code) { _exit(code); }

}  // namespace velmora::platform
