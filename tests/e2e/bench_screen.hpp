// What the start-up benchmarks share: the X screen sampled for a window showing, a
// program's processes found in /proc, medians, and the studio on its compiled-in port.
// Include it last: Xlib's macros would clash with the headers before it.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace velmora::e2e::bench {

struct Area {
    int x, y, width, height;
};

// One pixel in `step` across and down `area`, for comparing with the empty screen.
std::vector<unsigned long> sample(::Display* display, Area area, int step);

// `root` and every process below it, from /proc.
std::vector<pid_t> process_tree(pid_t root);

double median(std::vector<double> values);

// Binds `studio` on 127.0.0.1 at the port of the studio origin the launcher is built with.
bool bind_studio(httplib::Server& studio);

}  // namespace velmora::e2e::bench
