// The GTK backend's windows on the test command's X display: what waits for a window's
// first frame, and what that frame shows.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/backend_gtk.hpp"

namespace velmora::shell::gtk {
namespace {

// Serves one plain page for every request and keeps nothing else.
class PlainHost final : public Host {
public:
    void page_message(std::string_view, std::string_view, std::optional<std::string_view>, PageReply) override {}
    Result<Response> app_request(std::string_view, std::string_view) override {
        return Response{200, "text/html", "<!doctype html><body style=\"background:#121212\"></body>", ""};
    }
    void window_closed(std::string_view) override {}
};

WindowSetup setup_of(const char* label, bool visible) {
    WindowSetup setup;
    setup.label = label;
    setup.page = "index.html";
    setup.width = 300;
    setup.height = 200;
    setup.visible = visible;
    setup.transparent = true;
    setup.decorated = false;
    return setup;
}

// Runs the loop until `done` or a deadline.
bool iterate_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    return done();
}

TEST(GtkWindows, ResizeBandsRunAlongEveryEdgeWithCornersTwiceAsLong) {
    struct Case {
        double x;
        double y;
        std::optional<GdkWindowEdge> edge;
        const char* cursor;
    };
    // A 300 x 200 window with 6 px bands.
    const Case cases[] = {
        {150, 100, std::nullopt, nullptr},
        {150, 0, GDK_WINDOW_EDGE_NORTH, "n-resize"},
        {150, 199, GDK_WINDOW_EDGE_SOUTH, "s-resize"},
        {0, 100, GDK_WINDOW_EDGE_WEST, "w-resize"},
        {299.5, 100, GDK_WINDOW_EDGE_EAST, "e-resize"},
        {5, 5, GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"},
        {11, 2, GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"},
        {12, 2, GDK_WINDOW_EDGE_NORTH, "n-resize"},
        {298, 11, GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
        {2, 190, GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"},
        {299, 199, GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
        {290, 194, GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
        {290, 193, std::nullopt, nullptr},
        {6, 100, std::nullopt, nullptr},
        {-1, 100, std::nullopt, nullptr},
        {300, 100, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        const auto edge = resize_band_at(c.x, c.y, 300, 200, 6);
        EXPECT_EQ(edge, c.edge) << c.x << "," << c.y;
        if (edge && c.cursor != nullptr) {
            EXPECT_STREQ(resize_cursor_name(*edge), c.cursor) << c.x << "," << c.y;
        }
    }
}

TEST(GtkWindows, FirstFrameTasksWaitForTheFrameOrForNothingThatWillNotCome) {
    PlainHost host;
    GtkBackend backend;
    ASSERT_TRUE(backend.start(host)) << "needs an X display (the test command runs under Xvfb)";
    ASSERT_TRUE(backend.create_window(setup_of("shown", true), ""));
    ASSERT_TRUE(backend.create_window(setup_of("hidden", false), ""));

    // A frame slower than the patience (a loaded machine) lets the task go undrawn, but never
    // sooner; a window never shown holds its tasks for the patience and no longer.
    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    const auto waited = [&] { return Clock::now() - asked; };
    std::vector<std::string> ran;
    bool shown_waited_for_its_frame = false;
    bool hidden_waited_its_patience = false;
    backend.after_first_frame("shown", [&] {
        const Window& shown = *backend.find("shown");
        shown_waited_for_its_frame =
            (shown.drawn && gtk_widget_get_mapped(shown.widget)) || waited() >= std::chrono::milliseconds(1000);
        ran.push_back("shown");
    });
    backend.after_first_frame("hidden", [&] {
        hidden_waited_its_patience = !backend.find("hidden")->drawn && waited() >= std::chrono::milliseconds(1000);
        ran.push_back("hidden");
    });
    backend.after_first_frame("nowhere", [&] { ran.push_back("nowhere"); });
    ASSERT_TRUE(iterate_until([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran.front(), "nowhere") << "a window that does not exist holds nothing up";
    EXPECT_TRUE(shown_waited_for_its_frame);
    EXPECT_TRUE(iterate_until([&] { return backend.find("shown")->drawn; })) << "the shown window's frame was seen";
    EXPECT_TRUE(hidden_waited_its_patience) << "a window never shown is waited for a while, not forever";

    // Asked again once drawn, the task runs with the next turn of the loop.
    bool again = false;
    backend.after_first_frame("shown", [&] { again = true; });
    EXPECT_FALSE(again);
    EXPECT_TRUE(iterate_until([&] { return again; }));

    // With no compositor here, the transparent window's own first frame is in the pages'
    // colour rather than the theme's.
    GdkRGBA background{};
    GtkStyleContext* style = gtk_widget_get_style_context(backend.find("shown")->widget);
    GdkRGBA* value = nullptr;
    gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, "background-color", &value, nullptr);
    ASSERT_NE(value, nullptr);
    background = *value;
    gdk_rgba_free(value);
    EXPECT_NEAR(background.red, 0x12 / 255.0, 1e-3);
    EXPECT_NEAR(background.green, 0x12 / 255.0, 1e-3);
    EXPECT_NEAR(background.blue, 0x12 / 255.0, 1e-3);

    // Tasks still waiting when their window goes are let go, not lost.
    ASSERT_TRUE(backend.create_window(setup_of("brief", false), ""));
    bool brief_ran = false;
    backend.after_first_frame("brief", [&] { brief_ran = true; });
    ASSERT_TRUE(backend.close("brief"));
    EXPECT_TRUE(iterate_until([&] { return brief_ran; }));
}

}  // namespace
}  // namespace velmora::shell::gtk
