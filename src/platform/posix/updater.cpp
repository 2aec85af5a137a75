#include "platform/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/posix/descriptors.hpp"
#include "platform/posix/updater_signature.hpp"

extern char** environ;

namespace velmora::platform {
namespace {

constexpr std::string_view verification_failed = "the downloaded updater failed verification: ";

void close_quietly(std::intptr_t fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
}

// Opens `name` for writing without following a link at it and without emptying it yet:
// a file with other names must not lose its bytes. nullopt-like -1 with `replace` set
// when what is there has to be replaced by a new file instead.
int open_existing_or_new(const std::string& name, bool exclusive, bool& replace) {
    replace = false;
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : 0);
    const int fd = ::open(name.c_str(), flags, 0600);
    if (fd < 0) {
        replace = errno == ELOOP && !exclusive;  // a symbolic link at the name
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    if (S_ISREG(info.st_mode) && info.st_nlink > 1 && !exclusive) {
        ::close(fd);
        replace = true;
        return -1;
    }
    return fd;
}

Result<int> open_for_writing(const std::string& name) {
    bool replace = false;
    int fd = open_existing_or_new(name, false, replace);
    if (fd < 0 && replace) {
        // Remove the link itself, never its target; a new file takes the name. Whatever
        // appears at the name in between makes the exclusive creation fail.
        if (::unlink(name.c_str()) != 0) return fail(last_os_error_text());
        fd = open_existing_or_new(name, true, replace);
    }
    if (fd < 0) return fail(last_os_error_text());
    // An earlier updater may have left the file executable; the new bytes are not
    // verified yet.
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(os_error_text(code));
    }
    return fd;
}

bool same_file(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Between fork and exec only async-signal-safe calls are allowed (the launcher has other
// threads), so everything the child needs is prepared before the fork.
[[noreturn]] void report_and_exit(int pipe_fd, int code) {
    const ssize_t ignored = ::write(pipe_fd, &code, sizeof code);
    static_cast<void>(ignored);
    _exit(127);
}

// Blocks every signal for the caller's scope, so that no handler of the launcher runs in
// a child before it has reset the dispositions.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace

Result<UpdaterFile> UpdaterFile::create(const std::string& name) {
    auto writing = open_for_writing(name);
    if (!writing) return writing.error();
    // Opened now, before any byte is written: the handle that is later verified and
    // started. A second writer would make the start fail with "Text file busy".
    const int reading = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (reading < 0) {
        const int code = errno;
        ::close(*writing);
        return fail(os_error_text(code));
    }
    UpdaterFile file(*writing, reading);
    if (!same_file(*writing, reading)) return fail("the updater file was replaced while it was being created");
    return file;
}

UpdaterFile::UpdaterFile(UpdaterFile&& other) noexcept
    : writing_(std::exchange(other.writing_, -1)),
      reading_(std::exchange(other.reading_, -1)),
      verified_(std::exchange(other.verified_, false)),
      interpreted_(other.interpreted_) {}

UpdaterFile& UpdaterFile::operator=(UpdaterFile&& other) noexcept {
    if (this != &other) {
        close_quietly(writing_);
        close_quietly(reading_);
        writing_ = std::exchange(other.writing_, -1);
        reading_ = std::exchange(other.reading_, -1);
        verified_ = std::exchange(other.verified_, false);
        interpreted_ = other.interpreted_;
    }
    return *this;
}

UpdaterFile::~UpdaterFile() {
    close_quietly(writing_);
    close_quietly(reading_);
}

Result<void> UpdaterFile::write(std::span<const std::byte> data) {
    if (writing_ < 0) return fail(os_error_text(EBADF));
    verified_ = false;
    while (!data.empty()) {
        const ssize_t written = ::write(static_cast<int>(writing_), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> UpdaterFile::finish_writing() {
    if (writing_ < 0) return {};
    const int fd = static_cast<int>(std::exchange(writing_, -1));
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
    return {};
}

Result<void> UpdaterFile::verify(std::string_view publisher_identity) {
    verified_ = false;
    auto bytes = posix::read_from_start(static_cast<int>(reading_));
    if (!bytes) return fail(std::string(verification_failed) + bytes.error().text);
    auto verdict = updater_signature::verify(*bytes, publisher_identity);
    if (!verdict) return fail(std::string(verification_failed) + verdict.error().text);
    verified_ = true;
    interpreted_ = bytes->starts_with("#!");
    return {};
}

Result<void> UpdaterFile::start() {
    // Bytes written after the check, or a check never made, are never started.
    if (!verified_ || writing_ >= 0) return fail(std::string(verification_failed) + "the file was not verified");
    const int program = static_cast<int>(reading_);
    if (::fchmod(program, 0700) != 0) return fail(last_os_error_text());

    // The close-on-exec pipe carries the errno of a failed start; a successful exec
    // closes it empty.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(last_os_error_text());
    std::string arg0 = "VELMORALAUNCHER_UPDATE.exe";
    char* const argv[] = {arg0.data(), nullptr};
    char** const envp = environ;
    const bool interpreted = interpreted_;

    pid_t pid = -1;
    int fork_error = 0;
    {
        AllSignalsBlocked blocked;
        pid = ::fork();
        if (pid < 0) fork_error = errno;
        if (pid == 0) {
            // Default dispositions and a clean mask, whatever the launcher's threads set;
            // a session of its own, so the updater outlives the launcher and its terminal.
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
                ::sigaction(signal_number, &default_action, nullptr);
            }
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::close(report[0]);
            // A script's interpreter opens it again through /dev/fd, so the handle must
            // survive the exec; a binary needs no handle of its own.
            if (interpreted && ::fcntl(program, F_SETFD, 0) != 0) report_and_exit(report[1], errno);
            ::execveat(program, "", argv, envp, AT_EMPTY_PATH);
            report_and_exit(report[1], errno);
        }
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fail(os_error_text(fork_error));
    }
    int code = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        // The child never became the updater: reap it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return fail(os_error_text(code));
    }
    // Not waited for: the caller ends the process at once, and the orphaned updater is
    // then reaped by the system, so it never lingers as a zombie.
    return {};
}

void exit_process_now(int code) { _exit(code); }

}  // namespace velmora::platform
