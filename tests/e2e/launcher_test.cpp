/*
 * Drives the running launcher from outside and checks its windows, commands, lifetime, page limits
 * and title bar. Each test builds its own Launcher and takes the Session from it; scripts run in
 * the window the session has selected, so open_page comes before the first script. Questions to
 * the launcher go through the page's `__VELMORA__` bridge and come back as JSON. Until a test
 * calls studio().release(), the page's start-up stays on hold, with main hidden and the splash
 * open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "harness.hpp"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// Waits until the window showing `label` runs the bridge, and switches to it.
void open_page(Session& session, const std::string& label) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(wait_until([&] {
        try {
            // A throw counts as "not yet", so the wait tries again instead of ending the test.
            return session.switch_to_label(label);
        } catch (const std::exception&) {
            return false;  // a page still loading
        }
    })) << "no page in window "
        << label;
}

// The label is an argument, so one page can ask about another window without switching to it. Both
// texts are pasted between single quotes unescaped and must hold no quote or backslash.
Json window_property(Session& session, const std::string& label, const std::string& property) {
    return session.run_async("return await window.__VELMORA__.window.get('" + label + "', '" + property + "');");
}

// The command is dumped as a JSON string, so odd names arrive unchanged, while `args_json` is
// pasted as it is and must be a valid script expression. A refusal comes back as a value,
// {"rejected": message}, that tests can compare.
Json invoke(Session& session, const std::string& command, const std::string& args_json) {
    return session.run_async("return await window.__VELMORA__.invoke(" + Json(command).dump() + ", " + args_json +
                             ");");
}

TEST(LauncherWindows, BothExistAtStartAsConfiguredAndThePageHandsOver) {
    Launcher launcher;
    Session& session = launcher.session();
    ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 2; }));
    open_page(session, "main");
    // The page's start-up now waits for the studio, so the windows are as created.
    ASSERT_TRUE(wait_until([&] { return !launcher.studio().paths_requested().empty(); }));

    // Arrays compare in order, so this also fixes main before splashscreen.
    EXPECT_EQ(session.run_async("return await window.__VELMORA__.window.list();"),
              Json::parse(R"([{"label":"main"},{"label":"splashscreen"}])"));
    struct Expected {
        std::string label;
        std::string title;
        bool visible;
        bool on_top;
        int width;
        int height;
    };
    for (const Expected& w : {Expected{"main", "Velmora Launcher", false, false, 1100, 720},
                              Expected{"splashscreen", "Chargement Velmora", true, true, 400, 400}}) {
        SCOPED_TRACE(w.label);
        EXPECT_EQ(window_property(session, w.label, "title"), w.title);
        EXPECT_EQ(window_property(session, w.label, "isVisible"), w.visible);
        EXPECT_EQ(window_property(session, w.label, "isAlwaysOnTop"), w.on_top);
        EXPECT_EQ(window_property(session, w.label, "isDecorated"), false);
        // Sizes are expected multiplied by the scale: at 2, main's 1100x720 would be 2200x1440.
        // The splash position further down is plain screen arithmetic: (1600 - 400) / 2 = 600 and
        // (1000 - 400) / 2 = 300.
        const Json scale = window_property(session, w.label, "scaleFactor");
        EXPECT_EQ(window_property(session, w.label, "innerSize"),
                  (Json{{"width", w.width * scale.get<int>()}, {"height", w.height * scale.get<int>()}}));
    }
    // Centred on the 1600x1000 screen.
    EXPECT_EQ(window_property(session, "splashscreen", "outerPosition"), (Json{{"x", 600}, {"y", 300}}));
    // So far main's page has answered for both windows; this shows that the splash has a bridge of
    // its own, with its own label.
    open_page(session, "splashscreen");
    EXPECT_EQ(session.execute("return window.__VELMORA__.currentLabel;"), "splashscreen");

    // Once the studio answers, the page shows the main window and closes the splash.
    launcher.studio().release();
    ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 1; }));
    // The session was still in the splash, which is now gone, so main has to be selected before
    // the next script.
    open_page(session, "main");
    // Read once, without waiting: this relies on the page showing main before it closes the
    // splash.
    EXPECT_EQ(window_property(session, "main", "isVisible"), true);
    EXPECT_EQ(session.run_async("return await window.__VELMORA__.window.list();"),
              Json::parse(R"([{"label":"main"}])"));
    EXPECT_TRUE(session.launcher_running());
}

TEST(LauncherCommands, AreMatchedExactlyAndTheirArgumentsChecked) {
    Launcher launcher;
    Session& session = launcher.session();
    // An installed game whose program records every start.
    const fs::path folder = fs::path(launcher.install_root()) / "demo";
    fs::create_directories(folder);
    const fs::path runs = launcher.home().path() / "runs.log";
    {
        // The inner block closes the stream before the launch. This writes the text out, and Linux
        // refuses to execute a file still open for writing.
        std::ofstream program(folder / "5");
        program << "#!/bin/sh\necho started >> '" << runs.string() << "'\n";
    }
    // A file made by ofstream has no execute permission.
    fs::permissions(folder / "5", fs::perms::owner_all);
    open_page(session, "main");

    const std::string not_found = "command `Check_install` not found";
    EXPECT_EQ(invoke(session, "Check_install", R"({"installDir":"demo","exeName":"5"})"),
              (Json{{"rejected", not_found}}));
    // The trailing space is kept in the message: names are not trimmed before matching.
    EXPECT_EQ(invoke(session, "check_install ", R"({"installDir":"demo","exeName":"5"})"),
              (Json{{"rejected", "command `check_install ` not found"}}));
    EXPECT_EQ(invoke(session, "check_install", R"({"installDir":"demo","exeName":"5"})"), true);
    // Keys the command does not know are ignored, whatever their type.
    EXPECT_EQ(invoke(session, "check_install", R"({"installDir":"demo","exeName":"5","extra":[1],"url":"x"})"), true);
    // Both arguments are wrong here, one missing and one a number; the missing `installDir` is the
    // one reported.
    EXPECT_EQ(
        invoke(session, "check_install", R"({"exeName":5})"),
        (Json{{"rejected", "invalid argument `installDir` for command `check_install`: the argument is missing"}}));

    // The number 5 must not be turned into "5". That file exists, so a conversion would start it
    // and leave a second line in the log.
    EXPECT_EQ(invoke(session, "launch_game", R"({"installDir":"demo","exeName":5})"),
              (Json{{"rejected", "invalid argument `exeName` for command `launch_game`: expected a string"}}));
    // The same call with a text starts the program; it is the only start recorded.
    EXPECT_EQ(invoke(session, "launch_game", R"({"installDir":"demo","exeName":"5"})"), nullptr);
    // The reply does not wait for the program to write, so the log is polled for.
    ASSERT_TRUE(wait_until([&] { return fs::exists(runs); }));
    std::ifstream log(runs);
    // Each start appends one line, so newlines count starts.
    const auto lines = std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n');
    EXPECT_EQ(lines, 1);
}

TEST(LauncherLifetime, ClosingTheSplashKeepsItRunningClosingMainEndsItWithZero) {
    Launcher launcher;
    Session& session = launcher.session();
    open_page(session, "main");
    // Sent from main's page, which outlives the splash and can still return the list.
    EXPECT_EQ(session.run_async("await window.__VELMORA__.window.close('splashscreen');"
                                "return await window.__VELMORA__.window.list();"),
              Json::parse(R"([{"label":"main"}])"));
    // The hidden main window alone keeps the program running.
    EXPECT_EQ(window_property(session, "main", "isVisible"), false);
    EXPECT_TRUE(session.launcher_running());
    EXPECT_EQ(session.run_async("return await window.__VELMORA__.window.get('splashscreen', 'title');"),
              (Json{{"rejected", "window `splashscreen` not found"}}));

    try {
        // Uses execute and does not await the close, since the page that would receive the answer
        // is going away.
        session.execute("window.__VELMORA__.window.close('main');");
    } catch (const std::exception&) {
        // The page may go with its window before the driver hears back.
    }
    // The exit code stays empty while the launcher runs.
    ASSERT_TRUE(wait_until([&] { return session.exit_code().has_value(); }));
    EXPECT_EQ(session.exit_code(), 0);
}

TEST(LauncherPages, StayWithinTheAppOriginAndTheCapabilities) {
    Launcher launcher;
    Session& session = launcher.session();
    open_page(session, "main");

    // Window operations outside the capability set, posted past the page API.
    const auto raw = [&](const std::string& message) {
        // The message is JSON text, and dumping it again makes it a script string literal. The
        // reply is text too, hence the expected values are Json strings and not parsed objects.
        return session.run_async("return await window.webkit.messageHandlers.velmora.postMessage(" +
                                 Json(message).dump() + ");");
    };
    EXPECT_EQ(raw(R"({"kind":"window","op":"hide","label":"main"})"),
              Json(R"({"error":"window operation `hide` is not allowed"})"));
    EXPECT_EQ(raw(R"({"kind":"window","op":"setTitle","label":"main","title":"x"})"),
              Json(R"({"error":"window operation `setTitle` is not allowed"})"));
    // This refusal is about the label, not the operation.
    EXPECT_EQ(raw(R"({"kind":"window","op":"show","label":"other"})"),
              Json(R"({"error":"window `other` is not allowed"})"));

    // An inline script without its hash does not run.
    EXPECT_EQ(session.run_async("const s = document.createElement('script'); s.textContent = 'window.__ran = 1;';"
                                "document.head.appendChild(s); await new Promise((r) => setTimeout(r, 100));"
                                "return window.__ran === undefined;"),
              true);
    // Leaving the app origin is refused, and so is opening windows.
    session.execute("window.open('http://127.0.0.1:1/'); location.href = 'http://127.0.0.1:1/';");
    // Something that must not happen cannot be polled for; the pause gives a navigation time to
    // show.
    session.run_async("await new Promise((r) => setTimeout(r, 300));");
    EXPECT_EQ(session.execute("return location.href;"), "velmora://app/index.html");
    // Still main and the splash, as the studio was not released; a third handle would be the
    // opened window.
    EXPECT_EQ(session.window_handles().size(), 2u);
    // An unknown path serves the not-found page.
    EXPECT_EQ(session.run_async("const r = await fetch('/no/such/file.js'); return r.status;"), 404);
}

TEST(DragRegion, DoubleClickOnTheMarkedElementItselfTogglesMaximized) {
    Launcher launcher;
    Session& session = launcher.session();
    // Main is hidden until the studio answers, and the clicks need it on screen.
    launcher.studio().release();
    ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 1; }));
    open_page(session, "main");
    ASSERT_TRUE(wait_until([&] { return window_property(session, "main", "isVisible") == true; }));
    ASSERT_EQ(window_property(session, "main", "isMaximized"), false);

    // A child of the marked element does not count.
    session.double_click(session.find("[data-velmora-drag-region] span"));
    // Gives a wrong toggle time to take effect before the check.
    session.run_async("await new Promise((r) => setTimeout(r, 300));");
    EXPECT_EQ(window_property(session, "main", "isMaximized"), false);

    session.double_click(session.find("[data-velmora-drag-region]"));
    // Waiting for true keeps the toggles apart; otherwise the later wait for false could be met by
    // the state before the first one.
    EXPECT_TRUE(wait_until([&] { return window_property(session, "main", "isMaximized") == true; }));
    session.double_click(session.find("[data-velmora-drag-region]"));
    EXPECT_TRUE(wait_until([&] { return window_property(session, "main", "isMaximized") == false; }));
}

}  // namespace
}  // namespace velmora::e2e
