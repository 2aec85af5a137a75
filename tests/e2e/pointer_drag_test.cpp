// Moving the frameless main window with the real X pointer: xdotool presses, moves and
// releases on the title bar, and xwininfo reads where the window is.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "harness.hpp"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Pointer {
public:
    explicit Pointer(Launcher& launcher) : launcher_(launcher) {}

    // Runs one xdotool command line (its words) on the launcher's display.
    void xdotool(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), words.begin(), words.end());
        ASSERT_EQ(run_program(argv, {{"DISPLAY", launcher_.display_name()}}, launcher_.work() / "xdotool.log"), 0)
            << read_all(launcher_.work() / "xdotool.log");
    }

    // The main window's top-left corner on the screen, as the X server has it.
    std::optional<Point> window_position() { return window_geometry("upper-left X", "upper-left Y", true); }

    // The main window's width and height.
    std::optional<Point> window_size() { return window_geometry("Width", "Height", false); }

    // Two numbers of xwininfo's report on the main window.
    std::optional<Point> window_geometry(const std::string& first, const std::string& second, bool absolute) {
        const fs::path out = launcher_.work() / "xwininfo.txt";
        fs::remove(out);
        if (run_program({"xwininfo", "-display", launcher_.display_name(), "-name", "Velmora Launcher"}, {}, out) != 0)
            return std::nullopt;
        const std::string text = read_all(out);
        std::smatch x;
        std::smatch y;
        const std::string prefix = absolute ? "Absolute " : "";
        if (!std::regex_search(text, x, std::regex(prefix + first + R"(:\s+(-?\d+))")) ||
            !std::regex_search(text, y, std::regex(prefix + second + R"(:\s+(-?\d+))")))
            return std::nullopt;
        return Point{std::stoi(x[1]), std::stoi(y[1])};
    }

private:
    Launcher& launcher_;
};

// A point of the bare title bar, in the page's coordinates; checked to be the marked
// element itself, not one of its children.
Point bare_title_bar(Session& session) {
    const Json point = session.execute(
        "const bar = document.querySelector('[data-velmora-drag-region]');"
        "const r = bar.getBoundingClientRect();"
        "const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);"
        "return { x, y, bare: document.elementFromPoint(x, y) === bar };");
    EXPECT_EQ(point["bare"], true);
    return {point["x"].get<int>(), point["y"].get<int>()};
}

std::string text(int value) { return std::to_string(value); }

TEST(PointerDrag, MovesWithAHeldPressOnlyAndStopsAtTheRelease) {
    Launcher launcher;
    Session& session = launcher.session();
    launcher.studio().release();
    ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 1; }));
    ASSERT_TRUE(session.open_page("main"));
    ASSERT_TRUE(wait_until(
        [&] { return session.run_async("return await window.__VELMORA__.window.get('main', 'isVisible');") == true; }));
    Pointer pointer(launcher);
    std::optional<Point> start;
    ASSERT_TRUE(wait_until([&] { return (start = pointer.window_position()).has_value(); }));
    const Point bar = bare_title_bar(session);
    const Point press{start->x + bar.x, start->y + bar.y};

    // A held press on the bare bar carries the window along until the release.
    pointer.xdotool({"mousemove", text(press.x), text(press.y), "mousedown", "1", "sleep", "0.5", "mousemove",
                     text(press.x + 40), text(press.y + 30), "sleep", "0.2", "mousemove", text(press.x + 80),
                     text(press.y + 60), "sleep", "0.5", "mouseup", "1"});
    const Point moved{start->x + 80, start->y + 60};
    ASSERT_TRUE(wait_until([&] { return pointer.window_position() == moved; }, std::chrono::seconds(10)))
        << "the window did not follow the held press";

    // After the release the pointer moves alone.
    pointer.xdotool({"mousemove", text(press.x + 200), text(press.y + 150), "sleep", "0.5"});
    EXPECT_FALSE(wait_until([&] { return pointer.window_position() != moved; }, std::chrono::seconds(2)))
        << "the window still followed the pointer after the release";

    // A zero-length click on the bare bar, then moving with no button held: the window
    // stays. The bridge round trip afterwards makes sure the shell has seen the click's
    // request to start moving before the pointer moves.
    const Point click{moved.x + bar.x, moved.y + bar.y};
    pointer.xdotool({"mousemove", text(click.x), text(click.y), "mousedown", "1", "mouseup", "1"});
    ASSERT_TRUE(session.open_page("main"));
    session.run_async(
        "await new Promise((r) => setTimeout(r, 300));"
        "return await window.__VELMORA__.window.get('main', 'title');");
    pointer.xdotool({"mousemove", text(click.x + 80), text(click.y + 60), "sleep", "0.3", "mousemove",
                     text(click.x + 160), text(click.y + 120), "sleep", "0.5"});
    EXPECT_FALSE(wait_until([&] { return pointer.window_position() != moved; }, std::chrono::seconds(2)))
        << "the window stuck to the pointer after a zero-length click";
    ASSERT_TRUE(launcher.screenshot("pointer-drag-after-click"));
}

TEST(PointerDrag, TheFramelessWindowResizesByItsEdgesAndCorners) {
    Launcher launcher;
    Session& session = launcher.session();
    launcher.studio().release();
    ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 1; }));
    ASSERT_TRUE(session.open_page("main"));
    ASSERT_TRUE(wait_until(
        [&] { return session.run_async("return await window.__VELMORA__.window.get('main', 'isVisible');") == true; }));
    Pointer pointer(launcher);
    std::optional<Point> at;
    std::optional<Point> size;
    ASSERT_TRUE(wait_until([&] { return (at = pointer.window_position()) && (size = pointer.window_size()); }));

    // The bottom-right corner, 2 px inside: both sides follow the pointer.
    const Point corner{at->x + size->x - 2, at->y + size->y - 2};
    pointer.xdotool({"mousemove", text(corner.x), text(corner.y), "mousedown", "1", "sleep", "0.5", "mousemove",
                     text(corner.x + 60), text(corner.y + 40), "sleep", "0.2", "mousemove", text(corner.x + 120),
                     text(corner.y + 80), "sleep", "0.5", "mouseup", "1"});
    const Point grown{size->x + 120, size->y + 80};
    ASSERT_TRUE(wait_until([&] { return pointer.window_size() == grown; }, std::chrono::seconds(10)))
        << "the corner did not resize the window";
    EXPECT_EQ(pointer.window_position(), at);
    ASSERT_TRUE(launcher.screenshot("resized-by-corner"));

    // The left edge, half-way down: only the width changes, and the window's left side moves.
    const Point edge{at->x + 2, at->y + grown.y / 2};
    pointer.xdotool({"mousemove", text(edge.x), text(edge.y), "mousedown", "1", "sleep", "0.5", "mousemove",
                     text(edge.x - 50), text(edge.y + 30), "sleep", "0.2", "mousemove", text(edge.x - 100),
                     text(edge.y + 30), "sleep", "0.5", "mouseup", "1"});
    ASSERT_TRUE(wait_until(
        [&] {
            return pointer.window_size() == Point{grown.x + 100, grown.y};
        },
        std::chrono::seconds(10)))
        << "the left edge did not resize the window";
    EXPECT_EQ(pointer.window_position(), (Point{at->x - 100, at->y}));

    // Inside the frame a press is the page's: a click on the heading resizes nothing.
    const Json heading = session.execute(
        "const r = document.querySelector('main h1').getBoundingClientRect();"
        "return { x: Math.round(r.left + 10), y: Math.round(r.top + r.height / 2) };");
    const Point inside{at->x - 100 + heading["x"].get<int>(), at->y + heading["y"].get<int>()};
    pointer.xdotool({"mousemove", text(inside.x), text(inside.y), "mousedown", "1", "mousemove", text(inside.x + 50),
                     text(inside.y + 50), "mouseup", "1"});
    EXPECT_FALSE(wait_until(
        [&] {
            return pointer.window_size() != Point{grown.x + 100, grown.y};
        },
        std::chrono::seconds(2)));
}

}  // namespace
}  // namespace velmora::e2e
