// Start-up of the real launcher under Xvfb against a studio serving a catalogue of N
// generated games: the time from starting the process to the main window showing the
// library, for each N, beside the same start with the smallest N in the same round (the
// per-game cost is the difference). Every game has a cover and a version document; one in
// `--installed-every` games is installed, so its update check runs too.
// Usage: velmora-catalogue-bench [--runs R] [--installed-every K] [N...]   (default 10 100 1000)
// With VELMORA_BENCH_CPU set, each start also prints the CPU time of each of its processes.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/settings.hpp"
#include "harness.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would clash with the headers above.
#include "bench_screen.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::e2e::Child;
using velmora::e2e::Json;
using velmora::e2e::process_gone;
using velmora::e2e::SuiteLock;
using velmora::e2e::wait_until;
using velmora::e2e::bench::Area;
using velmora::e2e::bench::median;
using velmora::test::read_file;

namespace {

// Every fourth pixel of an area, for comparing with the empty screen.
std::vector<unsigned long> sample(::Display* x, Area area) { return velmora::e2e::bench::sample(x, area, 4); }

// The main window (1100x720 centred on 1600x1000), sampled beside the splash.
constexpr Area main_area{260, 200, 300, 100};
// The splash, only to see it gone between starts.
constexpr Area splash_area{700, 400, 200, 200};

// CPU seconds (user + system) that each program of `tree` has used, by program name.
std::map<std::string, double> cpu_by_program(const std::vector<pid_t>& tree) {
    std::map<std::string, double> seconds;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (pid_t pid : tree) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double used = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) used += std::stod(field) / ticks;
        }
        seconds[stat.substr(open + 1, close - open - 1)] += used;
    }
    return seconds;
}

std::string catalogue(int count, const std::string& origin) {
    Json games = Json::array();
    for (int i = 1; i <= count; ++i) {
        const std::string slug = "jeu-" + std::to_string(i);
        games.push_back({{"id", i},
                         {"name", "Jeu " + std::to_string(i)},
                         {"logo", origin + "/covers/" + slug + ".png"},
                         {"installDir", slug},
                         {"exeName", slug + ".exe"},
                         {"versionUrl", origin + "/versions/" + slug + ".json"},
                         {"gameUrl", origin + "/archives/" + slug + ".zip"}});
    }
    return games.dump();
}

// The install root under `data` (XDG_DATA_HOME) with every k-th game installed at 1.0.0.
void install_some(const fs::path& data, int count, int every) {
    if (every <= 0) return;
    const fs::path root = data / "velmora-launcher" / "jeux";
    for (int i = every; i <= count; i += every) {
        const std::string slug = "jeu-" + std::to_string(i);
        fs::create_directories(root / slug);
        std::ofstream(root / slug / (slug + ".exe")) << "#!/bin/sh\n";
        std::ofstream(root / slug / ".version") << "1.0.0";
    }
}

// Milliseconds from process start to the main window on screen; negative when it did not
// show within the limit.
double measure(::Display* x, const std::string& program, int count, int installed_every, const fs::path& logs) {
    const auto empty_main = sample(x, main_area);
    const auto empty_splash = sample(x, splash_area);
    velmora::test::TempDir home;
    install_some(home.path() / "data", count, installed_every);
    const auto start = Clock::now();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{program},
        std::map<std::string, std::string>{
            {"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}, {"NO_AT_BRIDGE", "1"}},
        logs);
    double shown = -1;
    wait_until(
        [&] {
            if (sample(x, main_area) != empty_main)
                shown = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return shown >= 0;
        },
        std::chrono::seconds(900));
    const std::vector<pid_t> tree = velmora::e2e::bench::process_tree(child->pid());
    if (std::getenv("VELMORA_BENCH_CPU") != nullptr) {
        std::printf("\n    %d games, CPU at the library shown:", count);
        for (const auto& [name, seconds] : cpu_by_program(tree)) std::printf(" %s %.1f s;", name.c_str(), seconds);
        std::printf("\n   ");
    }
    child.reset();
    wait_until([&] { return sample(x, splash_area) == empty_splash && sample(x, main_area) == empty_main; },
               std::chrono::seconds(10));
    wait_until([&] { return std::all_of(tree.begin(), tree.end(), process_gone); }, std::chrono::seconds(10));
    return shown;
}

int usage() {
    std::fprintf(stderr, "usage: velmora-catalogue-bench [--runs R] [--installed-every K] [--launcher PATH] [N...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int installed_every = 0;
    std::string launcher = VELMORA_LAUNCHER_PATH;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--runs" || arg == "--installed-every" || arg == "--launcher") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--runs") runs = std::max(1, std::atoi(value.c_str()));
            if (arg == "--installed-every") installed_every = std::max(0, std::atoi(value.c_str()));
            if (arg == "--launcher") launcher = value;
        } else if (arg.find_first_not_of("0123456789") == std::string::npos && !arg.empty()) {
            counts.push_back(std::atoi(arg.c_str()));
        } else {
            return usage();
        }
    }
    if (counts.empty()) counts = {10, 100, 1000};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    SuiteLock lock;
    velmora::test::TempDir work;
    velmora::e2e::Display screen(work.path());
    setenv("DISPLAY", screen.name().c_str(), 1);
    ::Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return 1;

    const std::string origin(velmora::settings::studio_origin);
    std::map<int, std::string> catalogues;
    for (int count : counts) catalogues[count] = catalogue(count, origin);
    int serving = counts.front();
    std::mutex serving_mutex;

    httplib::Server studio;
    const std::string cover = read_file(fs::path(VELMORA_SOURCE_DIR) / "web" / "static" / "logo.png");
    studio.Get("/launcher_version.json", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"version":"2.0.0","url":"http://127.0.0.1/u"})", "application/json");
    });
    studio.Get("/games.json", [&](const httplib::Request&, httplib::Response& r) {
        std::lock_guard guard(serving_mutex);
        r.set_content(catalogues[serving], "application/json");
    });
    studio.Get(R"(/versions/.*)", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"version":"1.0.0"})", "application/json");
    });
    studio.Get(R"(/(logo|covers/.*)\.png)",
               [&](const httplib::Request&, httplib::Response& r) { r.set_content(cover, "image/png"); });
    if (!velmora::e2e::bench::bind_studio(studio)) return 1;
    std::thread server([&] { studio.listen_after_bind(); });

    const auto start_with = [&](int count) {
        {
            std::lock_guard guard(serving_mutex);
            serving = count;
        }
        return measure(x, launcher, count, installed_every, work.path() / "launcher.log");
    };
    start_with(counts.front());  // warms the file cache, unmeasured

    // Each round starts every size once, smallest first, so the sizes share the machine's moment.
    std::map<int, std::vector<double>> times, extra;
    for (int run = 0; run < runs; ++run) {
        std::printf("run %d:", run + 1);
        double base = -1;
        for (int count : counts) {
            const double ms = start_with(count);
            if (base < 0) base = ms;
            times[count].push_back(ms);
            extra[count].push_back(ms - base);
            std::printf(" %d games %.0f ms;", count, ms);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    std::printf("median of %d runs, process start to the library shown (%s):\n", runs,
                installed_every > 0 ? ("one game in " + std::to_string(installed_every) + " installed").c_str()
                                    : "no game installed");
    for (int count : counts) {
        const double extra_ms = median(extra[count]);
        std::printf("  %6d games: %8.0f ms, %+8.0f ms against %d games (%.2f ms a game)\n", count, median(times[count]),
                    extra_ms, counts.front(), count == counts.front() ? 0.0 : extra_ms / (count - counts.front()));
    }
    studio.stop();
    server.join();
    XCloseDisplay(x);
    return 0;
}
