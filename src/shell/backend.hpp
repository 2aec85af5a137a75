// The seam between the portable shell and one platform's windowing and web engine. A
// backend offers primitives only; every rule pages are held to (which calls they may make,
// which windows and properties they reach, the order of answers and events) lives in the
// portable part that drives it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/assets.hpp"
#include "shell/policy.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {

// Hands one reply text back to the page call it answers. Called at most once, on the UI
// thread; whatever engine objects it holds are released there too.
using PageReply = std::function<void(std::string reply_text)>;

// What the portable part offers a backend. Every call comes on the UI thread.
class Host {
public:
    virtual ~Host() = default;
    // A page posted a message through the transport; `text` is nullopt when the message was
    // not a text. `page_url` is the address the view shows now.
    virtual void page_message(std::string_view label, std::string_view page_url, std::optional<std::string_view> text,
                              PageReply reply) = 0;
    // A request of the application scheme: `url` whole, `path` its percent-encoded path.
    virtual Result<Response> app_request(std::string_view url, std::string_view path) = 0;
    // The window is gone (closed by a page, the window manager or the user).
    virtual void window_closed(std::string_view label) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Opens the display and sets the program's name and icons. Called once, first.
    virtual Result<void> start(Host& host) = 0;
    // One script line defining `post`: a function that sends one message text to the
    // native side and answers (or resolves to) the reply text.
    virtual std::string_view transport() const = 0;

    // Makes the window and its view, injects `bridge_script` into pages of the app origin
    // at document start and loads the setup's page. Shown only when the setup says so.
    virtual Result<void> create_window(const WindowSetup& setup, std::string_view bridge_script) = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    // Takes the window down; Host::window_closed follows.
    virtual Result<void> close(std::string_view label) = 0;
    virtual Result<void> minimize(std::string_view label) = 0;
    virtual Result<void> set_maximized(std::string_view label, bool maximized) = 0;
    virtual Result<void> focus(std::string_view label) = 0;
    // Hands the window to the pointer for moving, from the press the view holds now.
    virtual Result<void> drag(std::string_view label) = 0;
    virtual Result<nlohmann::json> read(std::string_view label, WindowProperty property) = 0;
    // Runs `task` on the UI thread once the window's first frame is on screen; soon after
    // the call when it is already, when there is no such window, and when the window is
    // gone or still undrawn after a short while.
    virtual void after_first_frame(std::string_view label, std::function<void()> task) = 0;

    // The address the window's view shows (empty while none).
    virtual std::string page_url(std::string_view label) = 0;
    // Runs `script` in the window's page; the outcome is not waited for.
    virtual void evaluate(std::string_view label, const std::string& script) = 0;

    // Runs `task` on the UI thread after `delay`; callable from any thread. Tasks of equal
    // delay run in the order posted.
    virtual void post(std::function<void()> task, std::chrono::milliseconds delay = {}) = 0;
    // Runs the event loop until quit().
    virtual void run() = 0;
    virtual void quit() = 0;

    // Waits, from any thread and for at most `limit`, for what release_engine() let go of.
    using EngineWait = std::function<void(std::chrono::milliseconds limit)>;
    // Before the process ends on its own: closes every view, so that the engine's processes
    // can end, and hides the windows, which stay until the process goes. Called on the UI
    // thread. The default does nothing: WebKitGTK's web and network processes end
    // when the launcher's connection to them closes, and a new launcher's engine starts
    // beside them on the same data folder.
    virtual EngineWait release_engine() { return {}; }

    // The failure that ended the loop from the engine's side (its browser process gone), if any.
    virtual Result<void> engine_failure() const { return {}; }
    // Tells the user, beyond the error stream, that the program failed. Linux desktops
    // keep a program's error stream in the session's journal; a windowed Windows program
    // has none, so its backend shows a message box.
    virtual void report_failure(const Error& error) { static_cast<void>(error); }
};

// The backend of the platform the program is built for.
std::unique_ptr<Backend> make_backend();

}  // namespace velmora::shell
