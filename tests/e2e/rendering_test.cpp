// What reaches the screen, read back from screenshots of the real display: the splash
// logo's glow over the desktop (or over the opaque fallback without a compositor), a
// transparent window cleared between frames, the blur behind the update overlay, and the
// main window's page shown whole on a busy machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo_studio.hpp"
#include "harness.hpp"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int screen_width = 1600;
constexpr int screen_height = 1000;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The whole screen as the saved screenshot shows it.
class Screen {
public:
    bool grab(Launcher& launcher, const std::string& name) {
        if (!launcher.screenshot(name)) return false;
        const fs::path raw = launcher.work() / "screen.rgb";
        const fs::path png = fs::path(VELMORA_SCREENSHOT_DIR) / (name + ".png");
        if (run_program({"convert", png.string(), "-depth", "8", "rgb:" + raw.string()}, {},
                        launcher.work() / "convert.log") != 0) {
            return false;
        }
        std::ifstream in(raw, std::ios::binary);
        pixels_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return pixels_.size() == static_cast<std::size_t>(screen_width * screen_height * 3);
    }
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * screen_width + static_cast<std::size_t>(x)) * 3;
        return {static_cast<unsigned char>(pixels_[i]), static_cast<unsigned char>(pixels_[i + 1]),
                static_cast<unsigned char>(pixels_[i + 2])};
    }

private:
    std::string pixels_;
};

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// An element's box on the screen: the window's position plus the element's place in it.
Box screen_box(Session& session, const std::string& label, const std::string& css) {
    const Json position =
        session.run_async("return await window.__VELMORA__.window.get('" + label + "', 'innerPosition');");
    const Json rect = session.execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];",
        Json::array({css}));
    return {position["x"].get<int>() + rect[0].get<int>(), position["y"].get<int>() + rect[1].get<int>(),
            rect[2].get<int>(), rect[3].get<int>()};
}

// How much bluer than red a pixel is: the glow's colour, rgb(0, 120, 242), against grey
// or near-black backgrounds.
int blue_excess(Rgb pixel) { return pixel.b - pixel.r; }

struct SplashCase {
    const char* name;
    bool compositor;
};

class SplashRendering : public ::testing::TestWithParam<SplashCase> {};

TEST_P(SplashRendering, TheLogoGlowsWithoutAHardEdgeAndTheWindowIsClearedBetweenFrames) {
    DemoStudio studio;
    studio.hold("/launcher_version.json");  // the splash stays up
    LauncherOptions options;
    options.in_test_studio = false;
    options.compositor = GetParam().compositor;
    Launcher launcher(options);
    Session& session = launcher.session();
    ASSERT_TRUE(session.open_page("splashscreen"));
    ASSERT_TRUE(wait_until([&] {
        return session.execute(
                   "const logo = document.querySelector('.logo');"
                   "return logo.complete && logo.naturalWidth > 0 &&"
                   "  document.getAnimations().every((a) => a.playState === 'finished');") == true;
    })) << "the logo never settled after popIn";

    const Box logo = screen_box(session, "splashscreen", ".logo");
    ASSERT_EQ(logo.width, 200);
    const int row = logo.y + logo.height / 2;
    const int edge = logo.x + logo.width;  // the demo logo is opaque to its edges
    // The window's last frame may reach the screen a little after the page settled.
    const std::string shot = std::string("splash-after-popin") + (GetParam().compositor ? "" : "-opaque");
    Screen screen;
    ASSERT_TRUE(
        wait_until([&] { return screen.grab(launcher, shot) && screen.at(logo.x + logo.width / 2, row).b > 128; },
                   std::chrono::seconds(20)))
        << "the logo never reached the screen";

    // Around the logo: the desktop through the transparent window, or the launcher's
    // dark background when nothing can blend the window over the desktop.
    const Rgb background = GetParam().compositor ? screen.at(5, 5) : Rgb{0x12, 0x12, 0x12};
    EXPECT_TRUE(near(screen.at(edge + 90, row), background, 3))
        << "beside the logo: " << screen.at(edge + 90, row).r << "," << screen.at(edge + 90, row).g << ","
        << screen.at(edge + 90, row).b;

    // The glow: strongest at the logo's edge, fading out smoothly, with no step where an
    // earlier frame or a clipped shadow would leave a band.
    EXPECT_GE(blue_excess(screen.at(edge + 3, row)) - blue_excess(background), 25) << "no glow at the logo's edge";
    int largest_step = 0;
    int rises = 0;
    for (int x = edge + 3; x < edge + 90; ++x) {
        const int here = blue_excess(screen.at(x, row));
        const int next = blue_excess(screen.at(x + 1, row));
        largest_step = std::max(largest_step, std::abs(here - next));
        if (next > here + 2) ++rises;
    }
    EXPECT_LE(largest_step, 10) << "a hard band in the glow";
    EXPECT_EQ(rises, 0) << "the glow does not fade outwards";

    // What the page stops drawing leaves the screen.
    session.execute("document.querySelector('.logo').style.visibility = 'hidden';");
    const int centre_x = logo.x + logo.width / 2;
    EXPECT_TRUE(wait_until(
        [&] { return screen.grab(launcher, "splash-hidden-logo") && near(screen.at(centre_x, row), background, 3); },
        std::chrono::seconds(20)))
        << "the hidden logo stays on screen";
    studio.release();
}

INSTANTIATE_TEST_SUITE_P(Desktops, SplashRendering,
                         ::testing::Values(SplashCase{"Composited", true}, SplashCase{"NoCompositor", false}),
                         [](const ::testing::TestParamInfo<SplashCase>& p) { return std::string(p.param.name); });

TEST(OverlayRendering, WhatLiesBehindTheUpdateOverlayIsBlurred) {
    DemoStudio studio;
    studio.announce_launcher("2.1.0");
    LauncherOptions options;
    options.in_test_studio = false;
    Launcher launcher(options);
    Session& session = launcher.session();
    ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 1; })) << "the splash never closed";
    ASSERT_TRUE(session.open_page("main"));
    ASSERT_TRUE(
        wait_until([&] { return session.execute("return document.querySelector('.overlay') !== null;") == true; }));
    ASSERT_TRUE(wait_until(
        [&] { return session.run_async("return await window.__VELMORA__.window.get('main', 'isVisible');") == true; }));
    Screen screen;
    ASSERT_TRUE(screen.grab(launcher, "overlay-blur"));

    // The overlay's black at 95% hides nearly everything; at 30% the heading behind it
    // shows, and must show blurred: light, but without a sharp letter edge.
    session.execute("document.querySelector('.overlay').style.backgroundColor = 'rgba(0, 0, 0, 0.3)';");
    const Box heading = screen_box(session, "main", "main h1");
    ASSERT_GT(heading.width, 0);
    ASSERT_TRUE(wait_until([&] {
        if (!screen.grab(launcher, "overlay-blur-lightened")) return false;
        return screen.at(heading.x + 2, heading.y + heading.height / 2).r > 4;  // the lighter overlay is drawn
    }));
    int lightest = 0;
    int darkest = 255;
    int sharpest = 0;
    for (int y = heading.y; y < heading.y + heading.height; ++y) {
        for (int x = heading.x; x < heading.x + std::min(heading.width, 200); ++x) {
            const int here = screen.at(x, y).g;
            lightest = std::max(lightest, here);
            darkest = std::min(darkest, here);
            sharpest = std::max(sharpest, std::abs(here - screen.at(x + 1, y).g));
        }
    }
    EXPECT_GE(lightest - darkest, 10) << "the heading does not show through the overlay";
    EXPECT_LE(sharpest, 24) << "the heading behind the overlay is sharp";
}

// Busy loops beside the launcher, as on a loaded machine: two per core, so every process
// of the launcher waits its turn.
class BusyProcesses {
public:
    BusyProcesses() {
        const unsigned count = 2 * std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            loops_.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"},
                                                     std::map<std::string, std::string>{}, "/dev/null"));
        }
    }

private:
    std::vector<std::unique_ptr<Child>> loops_;
};

// Whether some pixel of `box` is far lighter than the page's background: its text or
// glyph has reached the screen.
bool painted(const Screen& screen, const Box& box) {
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (screen.at(x, y).g > 0x60) return true;
        }
    }
    return false;
}

// The main window is made hidden, fills its page while the splash shows, and is shown
// once the catalogue is in: everything it painted meanwhile must reach the screen, on a
// loaded machine too. Several starts, each with the title bar, the heading and the footer
// read back from the screen.
TEST(MainWindowRendering, TheTitleBarHeadingAndFooterReachTheScreenOnABusyMachine) {
    constexpr int starts = 3;
    for (int start = 0; start < starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        DemoStudio studio;
        studio.hold("/launcher_version.json");  // the main window stays hidden with its page ready
        const BusyProcesses busy;
        LauncherOptions options;
        options.in_test_studio = false;
        Launcher launcher(options);
        Session& session = launcher.session();
        ASSERT_TRUE(session.open_page("main"));
        ASSERT_TRUE(wait_until([&] {
            return session.execute(
                       "return document.readyState === 'complete' && document.fonts.status === 'loaded';") == true;
        }));
        studio.release();
        ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 1; })) << "the splash never closed";
        ASSERT_TRUE(session.open_page("main"));
        ASSERT_TRUE(wait_until([&] {
            return session.run_async("return await window.__VELMORA__.window.get('main', 'isVisible');") == true;
        }));
        struct Part {
            const char* name;
            const char* css;
            Box box;
        };
        std::vector<Part> parts = {{"title", "header span", {}},
                                   {"close button", "header button[aria-label='Fermer']", {}},
                                   {"heading", "main h1", {}},
                                   {"footer", "footer span", {}}};
        for (Part& part : parts) part.box = screen_box(session, "main", part.css);
        const std::string shot = "main-window-busy-" + std::to_string(start + 1);
        Screen screen;
        const bool all_painted = wait_until(
            [&] {
                return screen.grab(launcher, shot) &&
                       std::all_of(parts.begin(), parts.end(), [&](const Part& p) { return painted(screen, p.box); });
            },
            std::chrono::seconds(30));
        for (const Part& part : parts)
            EXPECT_TRUE(painted(screen, part.box)) << part.name << " never painted; see " << shot;
        if (!all_painted) break;
    }
}

}  // namespace
}  // namespace velmora::e2e
