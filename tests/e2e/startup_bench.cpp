// Start-up and memory of the real launcher under Xvfb, seen from outside, beside a bare
// WebKitGTK program that opens the same two windows with static coloured pages: the time
// from starting the process to the splash window's first painted pixels and to the main
// window showing, then the memory of the program and its WebKit processes. The two
// programs take turns, so both see the same load.
// Usage: velmora-startup-bench [RUNS [LAUNCHER [BARE]]]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would clash with the headers above.
#include "bench_screen.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::e2e::Child;
using velmora::e2e::process_gone;
using velmora::e2e::SuiteLock;
using velmora::e2e::wait_until;
using velmora::e2e::bench::Area;
using velmora::e2e::bench::median;
using velmora::test::read_file;

namespace {

// The splash: 400x400 centred on 1600x1000. The main window: 1100x720 centred, sampled
// beside the splash.
constexpr Area splash_area{700, 400, 200, 200};
constexpr Area main_area{260, 200, 300, 100};

// Every other pixel of an area, for comparing with the empty screen.
std::vector<unsigned long> sample(::Display* x, Area area) { return velmora::e2e::bench::sample(x, area, 2); }

long memory_field(pid_t pid, const std::string& file, const std::string& field) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/" + file));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

struct Sample {
    double splash_ms = -1;
    double main_ms = -1;
    double rss_mb = 0;
    double pss_mb = 0;
};

Sample measure(::Display* x, const std::string& program, const fs::path& logs) {
    const auto empty_splash = sample(x, splash_area);
    const auto empty_main = sample(x, main_area);
    velmora::test::TempDir home;
    Sample result;
    const auto start = Clock::now();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{program},
        std::map<std::string, std::string>{{"HOME", home.path().string()}, {"NO_AT_BRIDGE", "1"}}, logs);
    const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    wait_until(
        [&] {
            if (result.splash_ms < 0 && sample(x, splash_area) != empty_splash) result.splash_ms = since();
            if (result.main_ms < 0 && sample(x, main_area) != empty_main) result.main_ms = since();
            return result.splash_ms >= 0 && result.main_ms >= 0;
        },
        std::chrono::seconds(60));
    // The library settled: no animation left, images decoded.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long rss = 0;
    long pss = 0;
    const std::vector<pid_t> tree = velmora::e2e::bench::process_tree(child->pid());
    for (pid_t pid : tree) {
        rss += memory_field(pid, "status", "VmRSS");
        pss += memory_field(pid, "smaps_rollup", "Pss");
    }
    child.reset();
    // Both windows and every process of the program gone before the next program starts:
    // WebKit's processes wind down on their own, and would otherwise share the machine with
    // the next start.
    wait_until([&] { return sample(x, splash_area) == empty_splash && sample(x, main_area) == empty_main; },
               std::chrono::seconds(10));
    wait_until([&] { return std::all_of(tree.begin(), tree.end(), process_gone); }, std::chrono::seconds(10));
    result.rss_mb = static_cast<double>(rss) / 1024;
    result.pss_mb = static_cast<double>(pss) / 1024;
    return result;
}

void print(const char* label, const Sample& s) {
    std::printf("%-9s splash painted %5.0f ms, main shown %5.0f ms, RSS %6.1f MB, PSS %6.1f MB\n", label, s.splash_ms,
                s.main_ms, s.rss_mb, s.pss_mb);
}

Sample medians(const std::vector<Sample>& samples) {
    std::vector<double> splash, main_window, rss, pss;
    for (const Sample& s : samples) {
        splash.push_back(s.splash_ms);
        main_window.push_back(s.main_ms);
        rss.push_back(s.rss_mb);
        pss.push_back(s.pss_mb);
    }
    return {median(splash), median(main_window), median(rss), median(pss)};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string launcher = argc > 2 ? argv[2] : VELMORA_LAUNCHER_PATH;
    const std::string bare = argc > 3 ? argv[3] : VELMORA_BARE_WEBKIT_PATH;
    SuiteLock lock;
    velmora::test::TempDir work;
    velmora::e2e::Display screen(work.path());
    setenv("DISPLAY", screen.name().c_str(), 1);
    ::Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return 1;

    // The studio answers at once, with the page's own logo.
    httplib::Server studio;
    const std::string logo = read_file(fs::path(VELMORA_SOURCE_DIR) / "web" / "static" / "logo.png");
    studio.Get("/launcher_version.json", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"version":"2.0.0","url":"http://127.0.0.1/u"})", "application/json");
    });
    studio.Get("/games.json",
               [](const httplib::Request&, httplib::Response& r) { r.set_content("[]", "application/json"); });
    studio.Get("/logo.png", [&](const httplib::Request&, httplib::Response& r) { r.set_content(logo, "image/png"); });
    if (!velmora::e2e::bench::bind_studio(studio)) return 1;
    std::thread server([&] { studio.listen_after_bind(); });

    // One unmeasured start of each warms the file cache.
    measure(x, launcher, work.path() / "launcher.log");
    measure(x, bare, work.path() / "bare.log");
    std::vector<Sample> ours, theirs;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(measure(x, launcher, work.path() / "launcher.log"));
        theirs.push_back(measure(x, bare, work.path() / "bare.log"));
        std::printf("run %d\n", run + 1);
        print("  ours", ours.back());
        print("  bare", theirs.back());
    }
    const Sample a = medians(ours);
    const Sample b = medians(theirs);
    std::printf("median of %d runs\n", runs);
    print("  ours", a);
    print("  bare", b);
    std::printf("  ours/bare: splash painted %.2fx, main shown %.2fx, PSS %.2fx\n", a.splash_ms / b.splash_ms,
                a.main_ms / b.main_ms, a.pss_mb / b.pss_mb);
    // Each run starts the two programs back to back, so the ratio within a run shares the
    // machine's moment; the median of those ratios varies less than the ratio of medians.
    std::vector<double> splash_ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) splash_ratios.push_back(ours[i].splash_ms / theirs[i].splash_ms);
    std::printf("  ours/bare, median of the runs' own ratios: splash painted %.2fx\n", median(splash_ratios));
    studio.stop();
    server.join();
    XCloseDisplay(x);
    return 0;
}
