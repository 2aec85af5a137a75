// End-to-end harness: a private X display, a local studio, WebKitWebDriver, and a
// WebDriver session driving the real launcher's two windows.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::e2e {

using Json = nlohmann::json;

// Polls `done` until it holds; false when `limit` passed first (a guard against hangs,
// not a measurement).
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

// Holds /tmp/velmora-e2e.lock while any instance lives in this process, so that suites
// of several build trees, which all need the studio's port, take turns.
class SuiteLock {
public:
    SuiteLock();
    ~SuiteLock();
    SuiteLock(const SuiteLock&) = delete;
    SuiteLock& operator=(const SuiteLock&) = delete;
};

// Whether the process has ended (or is only left to be reaped).
bool process_gone(pid_t pid);

// Runs a program to its end; its exit code, or -1 when it could not run or was killed.
int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                const std::filesystem::path& log);

// A child process; terminated and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
          const std::filesystem::path& log, const std::filesystem::path& working_dir = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Gives up ownership: the caller reaps the process.
    pid_t release() { return std::exchange(pid_, -1); }

private:
    pid_t pid_ = -1;
};

// Xvfb on a free display number, with a window manager, and a compositor when asked.
class Display {
public:
    explicit Display(const std::filesystem::path& logs, bool compositor = false);
    std::string name() const { return name_; }

private:
    std::string name_;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> window_manager_;
    std::unique_ptr<Child> compositor_;
};

// The studio the launcher is built against (the compiled-in origin, on loopback). Its
// launcher version document is held back until release(), so the page's start-up
// waits at its first command and both windows stay as created.
class Studio {
public:
    Studio();
    ~Studio();
    void release();
    std::vector<std::string> paths_requested();

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<std::string> requested_;
};

// One WebDriver session whose browser is the launcher.
class Session {
public:
    Session(const std::string& driver_url, const std::string& launcher, const std::filesystem::path& work);
    ~Session();

    std::vector<std::string> window_handles();
    void switch_to(const std::string& handle);
    // Switches to the window showing `label`; false when there is none.
    bool switch_to_label(const std::string& label);
    Json execute(const std::string& script, const Json& args = Json::array());
    // Runs `script` as the body of an async function and answers its return value; a
    // rejection comes back as {"rejected": reason}.
    Json run_async(const std::string& script);

    // Waits until the window showing `label` runs the bridge, and switches to it.
    bool open_page(const std::string& label);

    // Elements, by CSS selector; the WebDriver element reference.
    std::string find(const std::string& css);
    void click(const std::string& element);
    // Rests the pointer on the element's centre.
    void hover(const std::string& element);
    // The element's rendered text (styles such as text-transform applied).
    std::string text(const std::string& element);
    std::string css_value(const std::string& element, const std::string& property);
    // The text of the open alert box, if one is open.
    std::optional<std::string> alert_text();
    void accept_alert();

    // Double-clicks with the left button at the centre of `element`.
    void double_click(const std::string& element);

    // The launcher's exit code once it has ended.
    std::optional<int> exit_code() const;
    bool launcher_running() const;

private:
    Json request(const std::string& method, const std::string& path, const Json& body = nullptr);
    std::string driver_url_;
    std::string session_id_;
    std::filesystem::path pid_file_;
    std::filesystem::path exit_file_;
};

struct LauncherOptions {
    // The in-test studio on the studio's port; off for a test that brings its own server
    // there, or none.
    bool in_test_studio = true;
    // The program the driver starts; empty for the launcher.
    std::string program;
    // A compositor on the display, which blends transparent windows over the desktop.
    bool compositor = false;
    // More environment for the launcher, beside the display, home and automation switch.
    std::map<std::string, std::string> environment;
};

// Everything one test needs, fresh per test: display, studio, driver, session. The
// launcher runs with the test's work folder as its working directory.
class Launcher {
public:
    Launcher();
    explicit Launcher(LauncherOptions options);
    ~Launcher();
    Session& session() { return *session_; }
    Studio& studio() { return *studio_; }
    const test::TempDir& home() const { return home_; }
    const std::filesystem::path& work() const { return work_.path(); }
    std::string install_root() const;
    // Ends the launcher (if it still runs) and starts it again with the same home, in a
    // new session: references to the old session() are left dangling.
    void restart();
    // Saves the whole screen as screenshot_file(name); false when it could not.
    bool screenshot(const std::string& name);
    // <build>/e2e-screenshots/<name>.png
    static std::filesystem::path screenshot_file(const std::string& name);
    // Moves the real X pointer to the screen's bottom-right corner, away from every window,
    // so that only the hovers a test asks for show. Done once when the display starts.
    void park_pointer();
    // The X display the launcher runs on, for tools a test drives itself (xdotool, xwininfo).
    std::string display_name() const { return display_->name(); }
    // The display's window tree as xwininfo lists it (names included).
    std::string window_tree();

private:
    SuiteLock lock_;
    std::string driver_url_;
    std::string program_;
    test::TempDir work_;
    test::TempDir home_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<Studio> studio_;
    std::unique_ptr<Child> driver_;
    std::unique_ptr<Session> session_;
};

}  // namespace velmora::e2e
