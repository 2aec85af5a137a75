// Event delivery under a flood: the page subscribes, asks the flood shell for COUNT
// events and measures, in the page, how long until the last one arrived, checking that
// every event came once and in order. Usage: velmora-event-flood-bench [COUNT]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.hpp"

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    velmora::e2e::LauncherOptions options;
    options.program = VELMORA_FLOOD_SHELL_PATH;
    velmora::e2e::Launcher launcher(options);
    velmora::e2e::Session& session = launcher.session();
    // Let the page hand over, so the main window is shown and its page not throttled.
    launcher.studio().release();
    if (!velmora::e2e::wait_until([&] { return session.window_handles().size() == 1; })) return 1;
    if (!session.open_page("main")) return 1;
    const velmora::e2e::Json result = session.run_async(R"(
        const count = )" + std::to_string(count) + R"(;
        let received = 0, inOrder = true;
        let finish;
        const all = new Promise((resolve) => { finish = resolve; });
        await window.__VELMORA__.listen('flood', (e) => {
            if (e.payload !== received) inOrder = false;
            if (++received === count) finish(performance.now());
        });
        const start = performance.now();
        await window.__VELMORA__.invoke('flood', { count: String(count) });
        const end = await all;
        return { received, inOrder, ms: Math.round(end - start), eventsPerSecond: Math.round(count / ((end - start) / 1000)) };
    )");
    std::printf("%s\n", result.dump().c_str());
    return result.value("inOrder", false) && result.value("received", 0L) == count ? 0 : 1;
}
