// Test games: a shell script that records its own start in the folder it runs in, and
// readers for what it recorded and for the state the kernel reports for it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::test {

// Records "<pid> <argument count> <argv0> <VELMORA_TEST_TOKEN>" in "started-<pid>",
// relative to its current folder, then sleeps detached from our output.
inline void write_game_script(const std::filesystem::path& path) {
    write_file(path,
               "#!/bin/sh\n"
               "printf '%s\\n%s\\n%s\\n%s\\n' \"$$\" \"$#\" \"$0\" \"$VELMORA_TEST_TOKEN\" > \".started-$$\"\n"
               "mv \".started-$$\" \"started-$$\"\n"
               "exec sleep 300 </dev/null >/dev/null 2>&1\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

struct StartedGame {
    pid_t pid = 0;
    int argument_count = -1;
    std::string argv0;
    std::string token;
};

// The games that recorded their start in `folder`, once there are `count` of them (or
// after a generous bound, so that a broken start fails the test instead of hanging it).
inline std::vector<StartedGame> wait_for_started_games(const std::filesystem::path& folder, std::size_t count) {
    std::vector<StartedGame> games;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        games.clear();
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path().filename().string().rfind("started-", 0) != 0) continue;
            std::istringstream lines(read_file(entry.path()));
            StartedGame game;
            std::string pid, argument_count;
            std::getline(lines, pid);
            std::getline(lines, argument_count);
            std::getline(lines, game.argv0);
            std::getline(lines, game.token);
            game.pid = static_cast<pid_t>(std::stol(pid));
            game.argument_count = std::stoi(argument_count);
            games.push_back(game);
        }
        if (games.size() >= count || std::chrono::steady_clock::now() > give_up) return games;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What /proc says about a process: its state letter, parent and session.
struct ProcessStatus {
    char state = '?';
    pid_t parent = 0;
    pid_t session = 0;
};

inline ProcessStatus process_status(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    ProcessStatus status;
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return status;
    std::istringstream fields(stat.substr(name_end + 2));
    long parent = 0, group = 0, session = 0;
    fields >> status.state >> parent >> group >> session;
    status.parent = static_cast<pid_t>(parent);
    status.session = static_cast<pid_t>(session);
    return status;
}

// Ends the recorded games when a test is over, whatever its outcome.
class GameKiller {
public:
    GameKiller() = default;
    GameKiller(const GameKiller&) = delete;
    GameKiller& operator=(const GameKiller&) = delete;
    ~GameKiller() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
    }
    void add(const std::vector<StartedGame>& games) {
        for (const auto& game : games) pids_.push_back(game.pid);
    }

private:
    std::vector<pid_t> pids_;
};

}  // namespace velmora::test
