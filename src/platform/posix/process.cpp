#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/posix/spawn.hpp"

extern char** environ;

namespace velmora::platform {
namespace {

// Between fork and exec only async-signal-safe calls are allowed (the launcher has other
// threads), so everything below is prepared before the first fork.
[[noreturn]] void report_and_exit(int pipe_fd, int code) {
    const ssize_t ignored = write(pipe_fd, &code, sizeof code);
    static_cast<void>(ignored);
    _exit(127);
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return path;
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data()) + "/" + path;
}

void close_quietly(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace

namespace posix {

Result<void> spawn_detached(const char* path, char* const argv[], const char* working_folder) {
    char** const envp = environ;
    sigset_t no_signals;
    sigemptyset(&no_signals);

    // The close-on-exec pipe carries the errno of a failed start; a successful exec
    // closes it empty.
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());

    // Double fork: the middle process opens a new session, starts the game and exits at
    // once, so the game is adopted by init (which reaps it) and outlives us.
    const pid_t middle = fork();
    if (middle < 0) {
        const int code = errno;
        close_quietly(fds[0]);
        close_quietly(fds[1]);
        return fail(os_error_text(code));
    }
    if (middle == 0) {
        close(fds[0]);
        setsid();
        const pid_t game = fork();
        if (game < 0) report_and_exit(fds[1], errno);
        if (game == 0) {
            // A clean signal state: nothing blocked, SIGPIPE and SIGXFSZ back to their defaults.
            sigprocmask(SIG_SETMASK, &no_signals, nullptr);
            signal(SIGPIPE, SIG_DFL);
            signal(SIGXFSZ, SIG_DFL);
            if (working_folder != nullptr && chdir(working_folder) != 0) report_and_exit(fds[1], errno);
            execve(path, argv, envp);
            report_and_exit(fds[1], errno);
        }
        _exit(0);
    }

    close(fds[1]);
    int code = 0;
    ssize_t got = 0;
    do {
        got = read(fds[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    const int read_error = got < 0 ? errno : 0;
    close(fds[0]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}

    if (got == static_cast<ssize_t>(sizeof code)) return fail(os_error_text(code));
    if (got < 0) return fail(os_error_text(read_error));
    return {};
}

}  // namespace posix

Result<void> start_detached(const std::string& executable, const std::string& working_folder) {
    const std::string program = absolute_path(executable);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    return posix::spawn_detached(program.c_str(), argv, working_folder.c_str());
}

bool starts_through_interpreter(std::string_view) { return false; }

void report_file_size_limit_as_error() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
}

bool runs_program_from(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path canonical = fs::canonical(folder, error);
    if (error) return false;
    const std::string inside = canonical.string() + "/";
    // Each process's program as the kernel has it; another user's cannot be read, and a
    // process that ends meanwhile is simply gone from the list.
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        const fs::path program = fs::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && std::string_view(program.native()).starts_with(inside)) return true;
    }
    return false;
}

}  // namespace velmora::platform
