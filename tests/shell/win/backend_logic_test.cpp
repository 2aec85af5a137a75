// The WebView2 backend's parts that are plain values: the transport's framing, the app
// scheme's answers and the look each launcher window gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "shell/policy.hpp"
#include "shell/win/scheme_response.hpp"
#include "shell/win/transport.hpp"
#include "shell/win/window_setup.hpp"

namespace velmora::shell::win {
namespace {

TEST(Transport, UnframesIdAndBodyOrRefuses) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"1 {\"kind\":\"invoke\"}", std::pair{"1", "{\"kind\":\"invoke\"}"}},
        {"42 ", std::pair{"42", ""}},
        {"7 a b  c", std::pair{"7", "a b  c"}},  // only the first space separates
        {"", std::nullopt},
        {"12", std::nullopt},    // no body separator
        {" 1 x", std::nullopt},  // no id
        {"1a x", std::nullopt},  // id not decimal
        {"-1 x", std::nullopt},
        {"{\"kind\":\"invoke\"}", std::nullopt},  // a bare message of another script
        {"12345678901234567 x", std::nullopt},    // id longer than any the page makes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = unframe(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->id, c.expected->first);
        EXPECT_EQ(got->body, c.expected->second);
    }
}

TEST(Transport, ReplyFrameRoundTripsThroughTheSameSplit) {
    const std::string body = "{\"error\":\"a text with spaces \\n and 1 2 3\"}";
    const std::string framed = frame("31", body);
    EXPECT_EQ(framed, "31 " + body);
    const auto back = unframe(framed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, "31");
    EXPECT_EQ(back->body, body);
}

TEST(Transport, LineDefinesPostOverTheWebviewAndTheScriptStaysOnAppPages) {
    const std::string line(transport_line());
    EXPECT_EQ(line.rfind("const post = ", 0), 0U);
    EXPECT_NE(line.find("window.chrome.webview"), std::string::npos);
    EXPECT_NE(line.find("postMessage"), std::string::npos);

    const std::string script = app_pages_only("BRIDGE();");
    EXPECT_NE(script.find("window === window.top"), std::string::npos);
    EXPECT_NE(script.find("startsWith(\"velmora://app/\")"), std::string::npos);
    // The bridge runs inside the guard, not after it.
    EXPECT_LT(script.find("startsWith"), script.find("BRIDGE();"));
    EXPECT_LT(script.find("BRIDGE();"), script.rfind('}'));
}

TEST(Scheme, RequestPathIsThePercentEncodedPathOfAppAddressesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"velmora://app/index.html", "/index.html"},
        {"velmora://app/", "/"},
        {"velmora://app/_app/a%20b.js?v=1#top", "/_app/a%20b.js"},
        {"velmora://app/splash.html#x?y", "/splash.html"},
        {"velmora://application/index.html", ""},
        {"https://app/index.html", ""},
        {"velmora://app", ""},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(request_path(url), path) << url;
}

TEST(Scheme, HeadersCarryTypeNosniffAndPolicyOnOneLineEach) {
    Response page;
    page.status = 200;
    page.content_type = "text/html; charset=utf-8";
    page.content_security_policy = content_security_policy("'sha256-abc'", "");
    EXPECT_EQ(response_headers(page),
              "Content-Type: text/html; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
              "Content-Security-Policy: " +
                  page.content_security_policy);

    Response script;
    script.content_type = "text/javascript; charset=utf-8";
    EXPECT_EQ(response_headers(script),
              "Content-Type: text/javascript; charset=utf-8\r\nX-Content-Type-Options: nosniff");

    // A value with a line break cannot add a header of its own.
    Response odd;
    odd.content_type = "text/plain\r\nSet-Cookie: x=1";
    const std::string headers = response_headers(odd);
    EXPECT_EQ(headers.find("\r\nSet-Cookie"), std::string::npos);
    EXPECT_EQ(std::count(headers.begin(), headers.end(), '\n'), 1);

    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(404), "Not Found");
}

TEST(WindowLook, LauncherWindowsGetTheirFrames) {
    const auto windows = launcher_windows();
    ASSERT_EQ(windows.size(), 2U);
    const WindowLook main = window_look(windows[0]);
    const WindowLook splash = window_look(windows[1]);

    // Both frameless yet resizable, minimizable and in the taskbar.
    for (const WindowLook* look : {&main, &splash}) {
        EXPECT_TRUE(look->frameless);
        EXPECT_EQ(look->style & WS_CAPTION, 0U);
        EXPECT_NE(look->style & WS_POPUP, 0U);
        EXPECT_NE(look->style & WS_THICKFRAME, 0U);
        EXPECT_NE(look->style & WS_MINIMIZEBOX, 0U);
        EXPECT_NE(look->style & WS_MAXIMIZEBOX, 0U);
        EXPECT_NE(look->ex_style & WS_EX_APPWINDOW, 0U);
        EXPECT_EQ(look->ex_style & WS_EX_TOOLWINDOW, 0U);
        EXPECT_EQ(look->style & WS_VISIBLE, 0U);  // shown by create_window when the setup says so
    }
    // The main window: shadowed, not on top, its first frame in the pages' colour.
    EXPECT_TRUE(main.shadow);
    EXPECT_FALSE(main.see_through);
    EXPECT_EQ(main.ex_style & WS_EX_TOPMOST, 0U);
    EXPECT_EQ(main.view_background.alpha, 255);
    EXPECT_EQ(main.window_background.red, 0x12);
    EXPECT_EQ(main.view_background.blue, 0x12);
    // The splash: over the desktop, on top, no shadow, no frame to draw a border.
    EXPECT_TRUE(splash.see_through);
    EXPECT_FALSE(splash.shadow);
    EXPECT_FALSE(splash.resize_frames);
    EXPECT_TRUE(main.resize_frames);
    EXPECT_NE(splash.ex_style & WS_EX_TOPMOST, 0U);
    EXPECT_EQ(splash.view_background.alpha, 0);

    WindowSetup plain;
    plain.decorated = true;
    const WindowLook framed = window_look(plain);
    EXPECT_FALSE(framed.frameless);
    EXPECT_EQ(framed.style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
}

TEST(WindowLook, FramesKeptOutsideTheClientArea) {
    const auto windows = launcher_windows();
    for (const UINT dpi : {96U, 144U}) {
        SCOPED_TRACE(dpi);
        // The main window keeps invisible side and bottom frames, of one thickness, and no top.
        const FrameSize main = frame_of(window_look(windows[0]), dpi);
        EXPECT_EQ(main.top, 0);
        EXPECT_GT(main.left, 0);
        EXPECT_EQ(main.right, main.left);
        EXPECT_EQ(main.bottom, main.left);
        // The splash keeps none.
        const FrameSize splash = frame_of(window_look(windows[1]), dpi);
        EXPECT_EQ(splash.left + splash.top + splash.right + splash.bottom, 0);
    }
    EXPECT_GT(frame_of(window_look(windows[0]), 144).left, frame_of(window_look(windows[0]), 96).left);
    // A decorated window has a caption above.
    WindowSetup plain;
    plain.decorated = true;
    EXPECT_GT(frame_of(window_look(plain), 96).top, frame_of(window_look(plain), 96).left);
}

TEST(WindowLook, ClientAreaCentredInTheWorkAreaAtTheMonitorsScale) {
    struct Case {
        RECT area;
        int width, height;
        UINT dpi;
        FrameSize frame;
        RECT expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1040}, 1100, 720, 96, {}, {410, 160, 1510, 880}},
        {{0, 0, 2880, 1560}, 1100, 720, 144, {}, {615, 240, 2265, 1320}},   // 150 %
        {{1920, 0, 3840, 1040}, 400, 400, 96, {}, {2680, 320, 3080, 720}},  // second monitor
        {{0, 40, 1024, 768}, 1100, 720, 96, {}, {0, 44, 1024, 764}},        // larger than the area: kept in it
        // Frames on the sides and bottom: the client area keeps the size asked.
        {{0, 0, 1920, 1040}, 1100, 720, 96, {8, 0, 8, 8}, {402, 156, 1518, 884}},
        {{0, 0, 2880, 1560}, 1100, 720, 144, {11, 0, 11, 11}, {604, 234, 2276, 1325}},
    };
    for (const Case& c : cases) {
        const RECT got = centred(c.area, c.width, c.height, c.dpi, c.frame);
        EXPECT_EQ(got.left, c.expected.left);
        EXPECT_EQ(got.top, c.expected.top);
        EXPECT_EQ(got.right, c.expected.right);
        EXPECT_EQ(got.bottom, c.expected.bottom);
    }
    // At 96 DPI the main window's client area is 1100 x 720 with the frames this system draws.
    const auto windows = launcher_windows();
    const FrameSize frame = frame_of(window_look(windows[0]), 96);
    const RECT outer = centred({0, 0, 1920, 1040}, windows[0].width, windows[0].height, 96, frame);
    EXPECT_EQ(outer.right - outer.left - frame.left - frame.right, 1100);
    EXPECT_EQ(outer.bottom - outer.top - frame.top - frame.bottom, 720);
}

TEST(WindowLook, MaximizedClientAreaIsTheWorkAreaNotTheMonitor) {
    struct Case {
        RECT monitor, work;
        FrameSize frame;
        POINT position, size;
    };
    const Case cases[] = {
        // Taskbar at the bottom, 40 pixels.
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {8, 0, 8, 8}, {-8, -8}, {1936, 1056}},
        // Taskbar on the left of a second monitor: relative to that monitor.
        {{1920, 0, 3840, 1080}, {1980, 0, 3840, 1080}, {8, 0, 8, 8}, {52, -8}, {1876, 1096}},
        {{0, 0, 1920, 1080}, {0, 48, 1920, 1080}, {}, {0, 48}, {1920, 1032}},  // at the top, no frame
    };
    for (const Case& c : cases) {
        const Placement got = maximized_placement(c.monitor, c.work, c.frame);
        EXPECT_EQ(got.position.x, c.position.x);
        EXPECT_EQ(got.position.y, c.position.y);
        EXPECT_EQ(got.size.x, c.size.x);
        EXPECT_EQ(got.size.y, c.size.y);
        // Less the frames on every side (the top one too, once maximized): the work area.
        EXPECT_EQ(got.size.y - 2 * c.frame.left, c.work.bottom - c.work.top);
    }
}

}  // namespace
}  // namespace velmora::shell::win
