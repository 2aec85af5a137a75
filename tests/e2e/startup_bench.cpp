// Start-up and memory of the real launcher under Xvfb, seen from outside: the time from
// starting the process to the splash window's first painted pixels and to the main
// window showing the page, then the memory of the launcher and its WebKit processes.
// Usage: velmora-startup-bench [RUNS [LAUNCHER]]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "harness.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::e2e::Child;
using velmora::e2e::SuiteLock;
using velmora::e2e::wait_until;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// True when any pixel of the rectangle is not black (the bare Xvfb root is black).
bool painted(::Display* display, int x, int y, int width, int height) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool any = false;
    for (int row = 0; row < height && !any; row += 2) {
        for (int column = 0; column < width && !any; column += 2) any = (XGetPixel(image, column, row) & 0xffffff) != 0;
    }
    XDestroyImage(image);
    return any;
}

long memory_field(pid_t pid, const std::string& file, const std::string& field) {
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/" + file));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

std::vector<pid_t> tree_of(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = slurp(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == tree[i]) tree.push_back(std::stoi(name));
        }
    }
    return tree;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string program = argc > 2 ? argv[2] : VELMORA_LAUNCHER_PATH;
    SuiteLock lock;
    velmora::test::TempDir work;
    velmora::e2e::Display screen(work.path());
    setenv("DISPLAY", screen.name().c_str(), 1);
    ::Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return 1;

    // The studio answers at once, with the page's own logo.
    httplib::Server studio;
    const std::string logo = slurp(fs::path(VELMORA_SOURCE_DIR) / "web" / "static" / "logo.png");
    studio.Get("/launcher_version.json", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"version":"2.0.0","url":"http://127.0.0.1/u"})", "application/json");
    });
    studio.Get("/games.json",
               [](const httplib::Request&, httplib::Response& r) { r.set_content("[]", "application/json"); });
    studio.Get("/logo.png", [&](const httplib::Request&, httplib::Response& r) { r.set_content(logo, "image/png"); });
    const std::string origin(velmora::settings::studio_origin);
    if (!studio.bind_to_port("127.0.0.1", std::stoi(origin.substr(origin.rfind(':') + 1)))) return 1;
    std::thread server([&] { studio.listen_after_bind(); });

    std::vector<double> splash_ms, main_ms, rss_mb, pss_mb;
    for (int run = 0; run < runs; ++run) {
        velmora::test::TempDir home;
        const auto start = Clock::now();
        auto launcher = std::make_unique<Child>(
            std::vector<std::string>{program},
            std::map<std::string, std::string>{{"HOME", home.path().string()}, {"NO_AT_BRIDGE", "1"}},
            work.path() / "launcher.log");
        double splash = -1;
        double main_window = -1;
        const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
        wait_until(
            [&] {
                // Splash: 400x400 centred on 1600x1000; main: 1100x720 centred, sampled
                // beside the splash.
                if (splash < 0 && painted(x, 700, 400, 200, 200)) splash = since();
                if (main_window < 0 && painted(x, 260, 200, 300, 100)) main_window = since();
                return splash >= 0 && main_window >= 0;
            },
            std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long rss = 0;
        long pss = 0;
        for (pid_t pid : tree_of(launcher->pid())) {
            rss += memory_field(pid, "status", "VmRSS");
            pss += memory_field(pid, "smaps_rollup", "Pss");
        }
        launcher.reset();
        std::printf("run %d: splash painted %.0f ms, main shown %.0f ms, RSS %.1f MB, PSS %.1f MB\n", run + 1, splash,
                    main_window, static_cast<double>(rss) / 1024, static_cast<double>(pss) / 1024);
        splash_ms.push_back(splash);
        main_ms.push_back(main_window);
        rss_mb.push_back(static_cast<double>(rss) / 1024);
        pss_mb.push_back(static_cast<double>(pss) / 1024);
    }
    std::printf("median of %d: splash painted %.0f ms, main shown %.0f ms, RSS %.1f MB, PSS %.1f MB\n", runs,
                median(splash_ms), median(main_ms), median(rss_mb), median(pss_mb));
    studio.stop();
    server.join();
    XCloseDisplay(x);
    return 0;
}
