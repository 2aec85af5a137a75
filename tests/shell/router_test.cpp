// The portable shell over a backend that records the primitives it is asked for: page-call
// routing, capability refusals, the order of answers, closes and events.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "shell/router.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;

// The address most calls are sent from. The origin check goes by this URL, not by the window label
// passed beside it.
constexpr std::string_view main_page = "velmora://app/index.html";

// A backend with no real windows. Primitives add a line to `log`, and posted tasks wait until
// run_posted runs them on the test's own thread, so a test can look at the state before the UI
// loop has turned and then compare the exact order of what happened. The mutex covers what post
// writes, because worker threads reach it through emit and late replies. The log has no lock and
// relies on being written from the test's thread.
class RecordingBackend final : public Backend {
public:
    // Every primitive and every reply, in the order they happened.
    std::vector<std::string> log;
    // Where each window's page is, filled in by create_window. A test can overwrite an entry to
    // move a page off the app origin.
    std::map<std::string, std::string, std::less<>> urls;
    // A label not seen before reads as false through operator[], so windows start out not
    // maximized.
    std::map<std::string, bool, std::less<>> maximized;
    // While set, drag returns this error and logs nothing.
    std::optional<Error> drag_failure;
    std::vector<std::chrono::milliseconds> delays;  // of each post, in order
    bool quit_called = false;
    Host* host = nullptr;

    // Runs what was posted to the UI thread, including what those tasks post.
    void run_posted() {
        // Tasks run in the order they were posted. Their delays are recorded but not waited for,
        // so tests take no real time.
        while (true) {
            std::function<void()> task;
            {
                // The lock is dropped before the task runs, because a task may call post, and
                // locking this mutex twice on one thread would deadlock.
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::size_t posted() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

    Result<void> start(Host& h) override {
        // Only the address is kept, so the host has to be alive when close is called. Starting
        // again with another host replaces it.
        host = &h;
        return {};
    }
    // A recognisable snippet that the first test below looks for in each window's script.
    std::string_view transport() const override { return "const post = (m) => host.send(m);"; }
    Result<void> create_window(const WindowSetup& setup, std::string_view script) override {
        // Fails before anything is recorded, so a refused window leaves no line in `log` and no
        // entry in `scripts` or `urls`.
        if (setup.label == "broken") return fail("cannot create window `broken`");
        log.push_back("create " + setup.label);
        // Window creation pumps messages on Windows: a page's call may arrive meanwhile.
        if (while_creating) while_creating(setup.label);
        scripts.emplace_back(script);
        urls[setup.label] = app_url(setup.page);
        return {};
    }
    Result<void> show(std::string_view label) override { return record("show", label); }
    Result<void> hide(std::string_view label) override { return record("hide", label); }
    Result<void> close(std::string_view label) override {
        static_cast<void>(record("close", label));
        // The host hears of the close from inside this call, so window_closed reaches the router
        // before close has returned.
        host->window_closed(label);
        return {};
    }
    Result<void> minimize(std::string_view label) override { return record("minimize", label); }
    Result<void> set_maximized(std::string_view label, bool on) override {
        // read returns this value for is_maximized, which is how a second toggle sees the effect
        // of the first.
        maximized[std::string(label)] = on;
        return record(on ? "maximize" : "unmaximize", label);
    }
    Result<void> focus(std::string_view label) override { return record("focus", label); }
    Result<void> drag(std::string_view label) override {
        if (drag_failure) return *drag_failure;
        return record("drag", label);
    }
    Result<Json> read(std::string_view label, WindowProperty property) override {
        // Logged before the property is looked at, so a read that fails still shows in the log.
        static_cast<void>(record("read", label));
        if (property == WindowProperty::is_maximized) return Json(maximized[std::string(label)]);
        if (property == WindowProperty::title) return Json("title of " + std::string(label));
        // The other properties fail on purpose: one test uses isVisible to see a backend error
        // become the answer to the call.
        return fail("not recorded");
    }
    // Stands for the frame being drawn: the task runs with what was posted.
    void after_first_frame(std::string_view label, std::function<void()> task) override {
        log.push_back("after first frame " + std::string(label));
        post(std::move(task), {});
    }
    std::string page_url(std::string_view label) override {
        const auto it = urls.find(label);
        // A label that was never created gives an empty URL, which does not count as an app page.
        return it == urls.end() ? std::string() : it->second;
    }
    void evaluate(std::string_view label, const std::string& script) override {
        log.push_back("evaluate " + std::string(label) + " " + script);
    }
    void post(std::function<void()> task, std::chrono::milliseconds delay) override {
        // One lock covers both containers. `delays` is not shortened when a task is taken out, so
        // it keeps an entry for each post so far.
        std::lock_guard lock(mutex_);
        delays.push_back(delay);
        tasks_.push_back(std::move(task));
    }
    void run() override {}
    void quit() override { quit_called = true; }

    std::vector<std::string> scripts;
    // Called from within create_window, before the window's URL is stored. Left empty, it does
    // nothing.
    std::function<void(const std::string& label)> while_creating;

private:
    // Writes "<what> <label>" and reports success, so primitives that end here cannot fail.
    Result<void> record(const char* what, std::string_view label) {
        log.push_back(std::string(what) + " " + std::string(label));
        return {};
    }
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Two windows as the launcher has them, and a command table of the test's own.
struct Fixture {
    // Members are destroyed in reverse order, so the router goes before the backend it drives.
    RecordingBackend backend;
    AppConfig config;
    std::vector<std::string> commands_run;
    std::unique_ptr<Router> router;

    Fixture() {
        WindowSetup main;
        main.label = "main";
        main.page = "index.html";
        WindowSetup splash;
        splash.label = "splashscreen";
        splash.page = "/splash.html";
        config.windows = {main, splash};
        config.install_root = "/root/jeux/";
        config.studio_origin = "http://studio";
        // The lambda holds `this`, so a fixture must stay where it was built; the tests keep it as
        // a local variable.
        config.commands = [this](std::string_view name, const Json& args, commands::Reply reply) {
            // Recorded before the name is examined, so unknown commands show up too. An empty list
            // therefore means the call was refused before it reached the table.
            commands_run.push_back(std::string(name) + " " + args.dump());
            if (name == "echo") {
                reply(args);
                return commands::Dispatch::handled;
            }
            if (name == "fails") {
                reply(fail("it failed"));
                return commands::Dispatch::handled;
            }
            if (name == "later") {
                // Keeps the reply unanswered, so that a test can call it later from another thread
                // or after the router is gone.
                pending = std::move(reply);
                return commands::Dispatch::handled;
            }
            // The reply is left uncalled here; the router words the "not found" answer itself.
            return commands::Dispatch::not_found;
        };
        router = std::make_unique<Router>(config, backend);
        EXPECT_TRUE(backend.start(*router));
        EXPECT_TRUE(router->open_windows());
        // Drops what opening the windows logged, so that each test compares only the lines its own
        // calls caused.
        backend.log.clear();
    }

    // Sends one page message from `label` and answers the reply texts seen so far.
    void send(std::string_view label, std::string_view url, std::optional<std::string_view> text) {
        // Replies go to the same log as the primitives, so a single list shows which came first.
        // The lambda refers to the fixture, which must outlive the reply.
        router->page_message(label, url, text, [this](std::string reply) { backend.log.push_back("reply " + reply); });
    }

    commands::Reply pending;
};

TEST(Router, CreatesTheWindowsInOrderWithTheBackendsTransportInTheirScript) {
    Fixture f;
    EXPECT_EQ(f.router->windows(), (std::vector<std::string>{"main", "splashscreen"}));
    ASSERT_EQ(f.backend.scripts.size(), 2u);
    EXPECT_NE(f.backend.scripts[0].find("const post = (m) => host.send(m);"), std::string::npos);
    EXPECT_NE(f.backend.scripts[0].find(R"(const currentLabel = "main";)"), std::string::npos);
    EXPECT_NE(f.backend.scripts[1].find(R"(const currentLabel = "splashscreen";)"), std::string::npos);

    // A window that cannot be made stops the start with the backend's text.
    RecordingBackend backend;
    AppConfig config;
    for (const char* label : {"main", "broken", "never"}) {
        WindowSetup setup;
        setup.label = label;
        config.windows.push_back(setup);
    }
    Router router(config, backend);
    auto opened = router.open_windows();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "cannot create window `broken`");
    // `never` comes after the failing window and is not tried, and `broken` logs nothing, so one
    // line remains.
    EXPECT_EQ(backend.log, (std::vector<std::string>{"create main"}));
}

TEST(Router, MakesHiddenWindowsOnceTheFirstShownHasAFrameAndListsThemInConfigurationOrder) {
    struct Case {
        std::vector<std::pair<std::string, bool>> windows;  // label, shown at start
        std::vector<std::string> log_before_frame;
        std::vector<std::string> log_after_frame;
        std::string failure;  // that ends the loop, if any
    };
    // In the first case `main` is configured first but hidden. The two shown windows are made at
    // once, in their configured order, and `main` follows when `splashscreen`, the first shown,
    // has its frame. With no hidden window waiting on a shown one, no frame is asked for.
    const Case cases[] = {
        {{{"main", false}, {"splashscreen", true}, {"other", true}},
         {"create splashscreen", "create other", "after first frame splashscreen"},
         {"create main"},
         ""},
        // None shown: every window at once, in order.
        {{{"main", false}, {"help", false}}, {"create main", "create help"}, {}, ""},
        // A hidden window that cannot be made ends the loop; the ones after it are not made.
        {{{"main", false}, {"broken", false}, {"never", false}, {"splashscreen", true}},
         {"create splashscreen", "after first frame splashscreen"},
         {"create main"},
         "cannot create window `broken`"},
    };
    for (const Case& c : cases) {
        RecordingBackend backend;
        AppConfig config;
        std::vector<std::string> made_labels;
        for (const auto& [label, shown] : c.windows) {
            WindowSetup setup;
            setup.label = label;
            setup.visible = shown;
            config.windows.push_back(setup);
            // These two labels are the ones that never open in the cases above; the rest should be
            // listed at the end.
            if (label != "broken" && label != "never") made_labels.push_back(label);
        }
        Router router(config, backend);
        // Succeeds even in the case with `broken`, because that window is hidden and its creation
        // is still to come.
        ASSERT_TRUE(router.open_windows());
        EXPECT_EQ(backend.log, c.log_before_frame);
        backend.log.clear();
        backend.run_posted();
        EXPECT_EQ(backend.log, c.log_after_frame);
        // The list keeps the configured order even where creation order differs: the first case
        // creates `main` last but lists it first.
        EXPECT_EQ(router.windows(), made_labels);
        // By now open_windows has returned success, so a late failure shows by ending the loop and
        // leaving its text in start_failure.
        EXPECT_EQ(backend.quit_called, !c.failure.empty());
        const auto outcome = router.start_failure();
        // A successful outcome holds no error to read, so it is turned into an empty string for
        // the comparison.
        EXPECT_EQ(outcome ? std::string() : outcome.error().text, c.failure);
    }
}

TEST(Router, AnswersACallMadeWhileAHiddenWindowIsBeingCreated) {
    Fixture f;
    // The fixture's router has already opened its windows, so it is replaced by one that sees the
    // changed visibility.
    f.router.reset();
    f.config.windows[0].visible = false;
    f.config.windows[1].visible = true;
    f.router = std::make_unique<Router>(f.config, f.backend);
    // Points the backend at the new router; its stored host was the one just destroyed.
    ASSERT_TRUE(f.backend.start(*f.router));
    f.backend.while_creating = [&f](const std::string& label) {
        // The hook also runs for `splashscreen`, which is made first. Only the creation of `main`
        // sends the call, and by then the calling page's window exists.
        if (label == "main")
            f.send("splashscreen", "velmora://app/splash.html", R"({"kind":"invoke","command":"echo","args":{"n":1}})");
    };
    ASSERT_TRUE(f.router->open_windows());
    f.backend.run_posted();  // makes the hidden window, then delivers the answer
    EXPECT_EQ(f.router->windows(), (std::vector<std::string>{"main", "splashscreen"}));
    EXPECT_EQ(f.backend.log.back(), R"(reply {"ok":{"n":1}})");
}

TEST(Router, RoutesPageCallsAndAnswersOnTheUiThreadOnly) {
    struct Case {
        std::string_view url;
        std::optional<std::string_view> text;
        std::string reply;
        std::vector<std::string> commands;
    };
    // Missing `args` reach the command as an empty object, while an array is passed on unchanged.
    // Command names are case-sensitive, so `Echo` gets as far as the table and is not found there.
    // The messages refused for their origin or shape leave the command list empty.
    const Case cases[] = {
        {main_page,
         R"({"kind":"invoke","command":"echo","args":{"a":"b"}})",
         R"(reply {"ok":{"a":"b"}})",
         {R"(echo {"a":"b"})"}},
        {main_page, R"({"kind":"invoke","command":"echo"})", R"(reply {"ok":{}})", {"echo {}"}},
        {main_page, R"({"kind":"invoke","command":"fails","args":{}})", R"(reply {"error":"it failed"})", {"fails {}"}},
        {main_page,
         R"({"kind":"invoke","command":"Echo","args":{}})",
         R"(reply {"error":"command `Echo` not found"})",
         {"Echo {}"}},
        {"velmora://app/splash.html",
         R"({"kind":"invoke","command":"echo","args":[1]})",
         R"(reply {"ok":[1]})",
         {"echo [1]"}},
        // Pages of any other origin reach nothing.
        {"http://127.0.0.1:8787/",
         R"({"kind":"invoke","command":"echo","args":{}})",
         R"(reply {"error":"calls are allowed from the launcher's own pages only"})",
         {}},
        {"",
         R"({"kind":"invoke","command":"echo","args":{}})",
         R"(reply {"error":"calls are allowed from the launcher's own pages only"})",
         {}},
        {main_page, std::nullopt, R"(reply {"error":"bridge message is not a text"})", {}},
        {main_page, "[]", R"(reply {"error":"bridge message is not a JSON object"})", {}},
        {main_page, R"({"kind":"eval"})", R"(reply {"error":"bridge message of unknown kind `eval`"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(not a text)"));
        Fixture f;
        // The label stays "main" even for the splash page's URL and the foreign ones, so the
        // outcomes differ by URL and text alone.
        f.send("main", c.url, c.text);
        EXPECT_EQ(f.commands_run, c.commands);
        // `echo` replies at once, yet its answer must wait for a posted task: a page gets no
        // answer from inside its own call.
        EXPECT_TRUE(f.backend.log.empty()) << "answered outside the UI loop";
        f.backend.run_posted();
        EXPECT_EQ(f.backend.log, (std::vector<std::string>{c.reply}));
    }
}

TEST(Router, RefusesWhatTheCapabilitiesDoNotAllowWithoutTouchingAWindow) {
    // For `create` on `third` neither the operation nor the label is allowed, and the answer names
    // the operation, so that check comes first.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"kind":"window","op":"hide","label":"main"})", "window operation `hide` is not allowed"},
        {R"({"kind":"window","op":"maximize","label":"main"})", "window operation `maximize` is not allowed"},
        {R"({"kind":"window","op":"setTitle","label":"main","title":"x"})",
         "window operation `setTitle` is not allowed"},
        {R"({"kind":"window","op":"create","label":"third"})", "window operation `create` is not allowed"},
        {R"({"kind":"window","op":"show","label":"devtools"})", "window `devtools` is not allowed"},
        {R"({"kind":"window","op":"get","label":"main","property":"url"})", "window property `url` cannot be read"},
        {R"({"kind":"window","op":"close"})", "bridge message without a text `label`"},
    };
    for (const auto& [message, text] : cases) {
        SCOPED_TRACE(message);
        Fixture f;
        f.send("main", main_page, message);
        f.backend.run_posted();
        // The log must hold the error reply and nothing else; a primitive called before the
        // refusal would add a line. The braces around one name and value make a JSON object,
        // {"error": text}.
        EXPECT_EQ(f.backend.log, (std::vector<std::string>{"reply " + Json{{"error", text}}.dump()}));
    }
}

TEST(Router, WindowOperationsReachTheirPrimitives) {
    struct Case {
        std::string_view message;
        std::vector<std::string> log;
    };
    // Each primitive is logged ahead of its reply. `list` is answered without any primitive, from
    // the router's own windows. The backend can only set the maximized state, so toggleMaximize
    // has to read it first.
    const Case cases[] = {
        {R"({"kind":"window","op":"list"})", {R"(reply {"ok":[{"label":"main"},{"label":"splashscreen"}]})"}},
        {R"({"kind":"window","op":"show","label":"main"})", {"show main", R"(reply {"ok":null})"}},
        {R"({"kind":"window","op":"minimize","label":"main"})", {"minimize main", R"(reply {"ok":null})"}},
        {R"({"kind":"window","op":"setFocus","label":"splashscreen"})", {"focus splashscreen", R"(reply {"ok":null})"}},
        {R"({"kind":"window","op":"startDragging","label":"main"})", {"drag main", R"(reply {"ok":null})"}},
        {R"({"kind":"window","op":"toggleMaximize","label":"main"})",
         {"read main", "maximize main", R"(reply {"ok":null})"}},
        {R"({"kind":"window","op":"get","label":"main","property":"title"})",
         {"read main", R"(reply {"ok":"title of main"})"}},
        {R"({"kind":"window","op":"get","label":"main","property":"isVisible"})",
         {"read main", R"(reply {"error":"not recorded"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Fixture f;
        f.send("main", main_page, c.message);
        f.backend.run_posted();
        EXPECT_EQ(f.backend.log, c.log);
    }

    // The toggle reads the state each time; a backend's failure is the call's answer.
    Fixture f;
    f.send("main", main_page, R"({"kind":"window","op":"toggleMaximize","label":"main"})");
    f.send("main", main_page, R"({"kind":"window","op":"toggleMaximize","label":"main"})");
    // Set after both toggles were sent, so it affects only the drag that follows.
    f.backend.drag_failure = fail("no pointer press to move the window from");
    f.send("main", main_page, R"({"kind":"window","op":"startDragging","label":"main"})");
    f.backend.run_posted();
    // Primitives run while the message is being handled and answers are posted, so all four toggle
    // steps come before the three replies. The first toggle reads false and maximizes; the second
    // reads true and undoes it. The failed drag leaves only its error reply.
    EXPECT_EQ(f.backend.log,
              (std::vector<std::string>{"read main", "maximize main", "read main", "unmaximize main",
                                        R"(reply {"ok":null})", R"(reply {"ok":null})",
                                        R"(reply {"error":"no pointer press to move the window from"})"}));
}

TEST(Router, CloseIsAnsweredBeforeTheWindowGoesAndTheLastOneEndsTheLoop) {
    Fixture f;
    f.send("splashscreen", "velmora://app/splash.html", R"({"kind":"window","op":"close","label":"splashscreen"})");
    // Close is put off, unlike the other operations: neither the answer nor the primitive has
    // happened when the call returns.
    EXPECT_TRUE(f.backend.log.empty());
    f.backend.run_posted();
    // The answer has to go first, since a page whose window is gone could no longer receive it.
    EXPECT_EQ(f.backend.log, (std::vector<std::string>{R"(reply {"ok":null})", "close splashscreen"}));
    EXPECT_FALSE(f.backend.quit_called) << "the hidden main window still counts";

    // A closed window is no longer listed nor reachable.
    f.backend.log.clear();
    f.send("main", main_page, R"({"kind":"window","op":"list"})");
    f.send("main", main_page, R"({"kind":"window","op":"show","label":"splashscreen"})");
    // `main` is the last window left, so its close also makes the router ask the backend to quit.
    // The close line comes after the replies to the calls sent before it.
    f.send("main", main_page, R"({"kind":"window","op":"close","label":"main"})");
    f.backend.run_posted();
    EXPECT_EQ(f.backend.log, (std::vector<std::string>{R"(reply {"ok":[{"label":"main"}]})",
                                                       R"(reply {"error":"window `splashscreen` not found"})",
                                                       R"(reply {"ok":null})", "close main"}));
    EXPECT_TRUE(f.backend.quit_called);
}

TEST(Router, BatchesEventsOncePerFrameForAppPagesAndBeforeTheAnswerThatFollowsThem) {
    Fixture f;
    f.backend.urls["splashscreen"] = "about:blank";  // a page off the app origin hears nothing
    // The events come from a worker thread, while the scripts run later on the test's thread.
    // Joining before the checks makes the number of posts final.
    std::thread worker([&] {
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(f.router->emit("download-progress", std::to_string(i * 10)));
    });
    worker.join();
    // A refused payload must not schedule a delivery; the count of one on the next line covers
    // this too.
    EXPECT_FALSE(f.router->emit("download-progress", "not json"));
    // The first push asks for a flush and the other two join its batch, so three events cost one
    // post.
    ASSERT_EQ(f.backend.posted(), 1u) << "one delivery per batch";
    EXPECT_GT(f.backend.delays.back().count(), 0) << "delivered a frame later";
    f.backend.run_posted();
    const std::string delivery =
        EventQueue::delivery_script(R"([["download-progress",10],["download-progress",20],["download-progress",30]])");
    // One script carries all three events in the order they were emitted, and no line appears for
    // `splashscreen`.
    EXPECT_EQ(f.backend.log, (std::vector<std::string>{"evaluate main " + delivery}));

    // A command's events reach the page before its answer, even when the answer comes
    // from another thread before the frame's delivery.
    f.backend.log.clear();
    f.send("main", main_page, R"({"kind":"invoke","command":"later","args":{}})");
    std::thread task([&] {
        EXPECT_TRUE(f.router->emit("download-progress", "100"));
        // The worker emits and then answers without waiting, so the batch and the reply are both
        // still outstanding when the test thread runs the posted tasks.
        f.pending(Json("Installation terminée"));
    });
    task.join();
    f.backend.run_posted();
    // The batch appears once, ahead of the answer, and is not repeated afterwards.
    EXPECT_EQ(f.backend.log, (std::vector<std::string>{
                                 "evaluate main " + EventQueue::delivery_script(R"([["download-progress",100]])"),
                                 R"(reply {"ok":"Installation terminée"})"}));
}

TEST(Router, AnswersAfterTheShellHasGoneAreDropped) {
    Fixture f;
    f.send("main", main_page, R"({"kind":"invoke","command":"later","args":{}})");
    // Moved out of the fixture so that the test alone holds the reply when the router is
    // destroyed.
    commands::Reply late = std::move(f.pending);
    f.router.reset();
    // The reply must cope with a router that no longer exists, and on another thread. The backend
    // is still alive, so an answer that got through would appear in the log.
    std::thread task([&] { late(Json("too late")); });
    task.join();
    f.backend.run_posted();
    EXPECT_TRUE(f.backend.log.empty());
}

TEST(Router, ServesTheAppOriginOnly) {
    Fixture f;
    auto page = f.router->app_request("velmora://app/index.html", "/index.html");
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    // The path stays `/index.html`, which was served above, so only the URL's origin can cause the
    // refusal. The empty URL counts as foreign too.
    for (const char* url : {"velmora://other/index.html", "http://127.0.0.1:8787/index.html", ""}) {
        auto refused = f.router->app_request(url, "/index.html");
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().text, "unknown origin");
    }
}

}  // namespace
}  // namespace velmora::shell
