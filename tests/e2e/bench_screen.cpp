#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/settings.hpp"
#include "support/temp_dir.hpp"
// Last: Xlib's macros would clash with the headers above.
#include "bench_screen.hpp"

#include <X11/Xutil.h>

namespace velmora::e2e::bench {

namespace fs = std::filesystem;

std::vector<unsigned long> sample(::Display* display, Area area, int step) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    for (int row = 0; row < area.height; row += step) {
        for (int column = 0; column < area.width; column += step)
            pixels.push_back(XGetPixel(image, column, row) & 0xffffff);
    }
    XDestroyImage(image);
    return pixels;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = test::read_file(entry.path() / "stat");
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

bool bind_studio(httplib::Server& studio) {
    const std::string origin(settings::studio_origin);
    return studio.bind_to_port("127.0.0.1", std::stoi(origin.substr(origin.rfind(':') + 1)));
}

}  // namespace velmora::e2e::bench
