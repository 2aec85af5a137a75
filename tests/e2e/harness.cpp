/*
 * Runs the launcher under test from the outside, as processes and HTTP exchanges. Launcher builds
 * the parts in the order they depend on each other: display, parked pointer, optional studio,
 * driver, then a Session, whose creation makes the driver start the program. Session methods turn
 * into WebDriver requests that pass through request() and http(), where a failure becomes an
 * exception that polling callers catch inside wait_until. A shell wrapper leaves the launcher's
 * pid and exit code in two files of the work folder, and these are what Session and restart() go
 * by. Teardown runs in reverse, because ending a session needs a live driver and both need the
 * display.
 */
#include "harness.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/settings.hpp"

extern char** environ;

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// The key the WebDriver standard uses for an element reference. find() unwraps the id from it;
// hover() and double_click() wrap the id in it again to name a pointer origin.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// Guards the count and the descriptor below: the file lock is taken when the count goes from 0 to
// 1 and dropped when it returns to 0.
std::mutex suite_lock_mutex;
int suite_lock_users = 0;
int suite_lock_fd = -1;

// A file that cannot be opened reads as an empty string, which process_gone(), launcher_running()
// and restart() take to mean that there is no process or no pid yet.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back. The socket is closed
    // before returning because the driver has to bind the port itself.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

int studio_port() {
    const std::string origin(settings::studio_origin);
    const auto colon = origin.rfind(':');
    return std::stoi(origin.substr(colon + 1));
}

// libcurl may call this several times for one response, so it appends. Returning anything other
// than size * count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One HTTP exchange with the driver.
Json http(const std::string& method, const std::string& url, const Json& body) {
    CURL* curl = curl_easy_init();
    std::string response;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps the pointer without copying the text, so payload has to live until
    // curl_easy_perform returns. Other methods send no body.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Only a failed transfer throws here. An HTTP error status does not: the driver describes its
    // errors in JSON, which Session::request() examines and alert_text() reads as "no alert".
    if (rc != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
    // Parsing without exceptions yields a discarded value instead, so the message below can quote
    // the raw response.
    Json parsed = Json::parse(response, nullptr, false);
    if (parsed.is_discarded()) throw std::runtime_error(method + " " + url + ": not JSON: " + response);
    return parsed;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
// The limit is looked at only between polls and cannot interrupt a `done` that blocks; an
// exception from `done` goes through to the caller.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

SuiteLock::SuiteLock() {
    std::lock_guard guard(suite_lock_mutex);
    // Later instances in this process only count themselves. The mutex stays held while the first
    // one waits in flock, so no other constructor can return before the lock attempt is over.
    if (suite_lock_users++ > 0) return;
    // The lock belongs to the open file description, so a child that inherited the descriptor
    // would keep the lock alive after this process closes it. O_CLOEXEC prevents that for the
    // programs started here.
    suite_lock_fd = open("/tmp/velmora-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (suite_lock_fd >= 0) {
        while (flock(suite_lock_fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
}

SuiteLock::~SuiteLock() {
    std::lock_guard guard(suite_lock_mutex);
    if (--suite_lock_users > 0 || suite_lock_fd < 0) return;
    close(suite_lock_fd);  // releases the lock
    suite_lock_fd = -1;
}

bool process_gone(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The line reads "pid (command) state ...", and the command may itself contain spaces and
    // parentheses, hence the last one. In "42 (a) b) Z 1" it is at index 8 and the state at index
    // 10. Z is a zombie, which counts as gone.
    const auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z';
}

int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                const fs::path& log) {
    try {
        Child child(argv, extra_env, log);
        int status = 0;
        // release() leaves the Child with pid -1, so its destructor neither signals nor waits for
        // a process that is reaped here. The wait has no time limit.
        if (waitpid(child.release(), &status, 0) < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
             const fs::path& log, const fs::path& working_dir) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited entries that extra_env sets again are dropped, so each overridden name appears
        // once, with the new value.
        if (!extra_env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
    }
    for (const auto& [key, value] : extra_env) env_strings.push_back(key + "=" + value);
    std::vector<char*> env;
    // Pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave them dangling.
    for (auto& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (auto& arg : args) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added: descriptor 1 must be the log before it is
    // copied to 2, and a relative log path is resolved before the change of directory. Appending
    // lets several runs share one log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets the destructor signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawnp(&pid_, arg_pointers[0], &actions, &attributes, arg_pointers.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
    // After release() pid_ is -1, and kill(-pid_) would then signal process 1.
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);  // the whole group: a driver takes its browser with it
    // waitpid answers 0 while the child runs and its pid once it has ended, so the successful poll
    // also reaps it. A child that ignores SIGTERM for 10 seconds is killed with its group.
    if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// The search starts at a number derived from the pid, so that parallel runs tend to begin apart:
// pid 1234 starts at 100 + 34 = 134. The constructor goes on only once a server's socket exists.
Display::Display(const fs::path& logs, bool compositor) {
    // A display number no one holds; Xvfb refuses one whose lock exists.
    for (int number = 100 + getpid() % 400;; ++number) {
        if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        name_ = ":" + std::to_string(number);
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", name_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
            std::map<std::string, std::string>{}, logs / "xvfb.log");
        const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(20))) break;
        // No socket after 20 seconds: this server is ended before the next number is tried.
        server_.reset();
    }
    // These are clients of the server, so they start after it. Members are destroyed in reverse
    // order of declaration, which ends them before it as well.
    window_manager_ =
        std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                std::map<std::string, std::string>{{"DISPLAY", name_}}, logs / "openbox.log");
    if (compositor) {
        compositor_ =
            std::make_unique<Child>(std::vector<std::string>{"xcompmgr"},
                                    std::map<std::string, std::string>{{"DISPLAY", name_}}, logs / "xcompmgr.log");
    }
}

Studio::Studio() {
    server_.Get("/launcher_version.json", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        // Noted before the wait, so a test can see that the launcher has asked while the answer is
        // still held. The wait gives up the mutex, so other handlers and paths_requested() are not
        // blocked.
        requested_.push_back(request.path);
        released_cv_.wait(lock, [this] { return released_; });
        response.set_content(R"({"version":"2.0.0","url":"http://127.0.0.1/updater"})", "application/json");
    });
    server_.Get("/games.json", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        requested_.push_back(request.path);
        response.set_content("[]", "application/json");
    });
    // Called for error responses, which puts requests for paths without a handler on the list too.
    server_.set_error_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        requested_.push_back(request.path);
    });
    // Not the library's default SO_REUSEPORT: with it a second studio (another suite's)
    // could bind the port too and take half of the launcher's requests.
    server_.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Binding here rather than in the thread lets a taken port surface as an exception from the
    // constructor.
    if (!server_.bind_to_port("127.0.0.1", studio_port())) {
        throw std::runtime_error("the studio port " + std::to_string(studio_port()) + " is taken");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([this] { return server_.is_running(); });
}

Studio::~Studio() {
    // A handler still waiting for the release would keep the server from finishing, and join()
    // would hang.
    release();
    server_.stop();
    thread_.join();
}

void Studio::release() {
    std::lock_guard lock(mutex_);
    // Never reset: once released, later version requests are answered at once.
    released_ = true;
    released_cv_.notify_all();
}

std::vector<std::string> Studio::paths_requested() {
    std::lock_guard lock(mutex_);
    return requested_;
}

Session::Session(const std::string& driver_url, const std::string& launcher, const fs::path& work)
    : driver_url_(driver_url), pid_file_(work / "launcher.pid"), exit_file_(work / "launcher.exit") {
    // The driver starts a shell that records the launcher's pid and, once it ends, its
    // exit code, which the driver itself does not report.
    const std::string wrapper = R"("$0" & echo $! > "$1"; wait $!; echo $? > "$2.part" && mv "$2.part" "$2")";
    // With sh -c the words after the script become $0, $1 and $2: the launcher, the pid file and
    // the exit file. The exit code is written to a .part file and renamed, so the exit file is
    // complete from the moment it exists.
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", "/bin/sh"},
              {"args", {"-c", wrapper, launcher, pid_file_.string(), exit_file_.string()}}}}}}}}};
    const Json answer = http("POST", driver_url_ + "/session", capabilities);
    if (!answer["value"].contains("sessionId")) throw std::runtime_error("no session: " + answer.dump());
    session_id_ = answer["value"]["sessionId"].get<std::string>();
}

Session::~Session() {
    try {
        http("DELETE", driver_url_ + "/session/" + session_id_, nullptr);
    } catch (const std::exception&) {
        // The launcher may have ended already.
    }
    const std::string pid = read_text(pid_file_);
    // Reached with a live launcher when the driver failed to end it; without this the program
    // would outlast the test.
    if (!pid.empty() && launcher_running()) kill(std::stoi(pid), SIGKILL);
}

Json Session::request(const std::string& method, const std::string& path, const Json& body) {
    const Json answer = http(method, driver_url_ + "/session/" + session_id_ + path, body);
    const Json& value = answer["value"];
    // The driver reports a failed command as a "value" object with "error" and "message"; it is
    // thrown here so that callers only see results.
    if (value.is_object() && value.contains("error")) {
        throw std::runtime_error(method + " " + path + ": " + value["error"].get<std::string>() + ": " +
                                 value.value("message", ""));
    }
    return value;
}

std::vector<std::string> Session::window_handles() {
    return request("GET", "/window/handles").get<std::vector<std::string>>();
}

void Session::switch_to(const std::string& handle) { request("POST", "/window", {{"handle", handle}}); }

bool Session::switch_to_label(const std::string& label) {
    for (const std::string& handle : window_handles()) {
        // The label can be read only from inside a page, so each window has to be entered. When
        // none matches, the session stays on the last one tried.
        switch_to(handle);
        if (execute("return window.__VELMORA__.currentLabel;") == label) return true;
    }
    return false;
}

bool Session::open_page(const std::string& label) {
    return wait_until([&] {
        try {
            return switch_to_label(label);
        } catch (const std::exception&) {
            return false;  // a page still loading
        }
    });
}

// Throws when nothing matches, since the driver answers that with an error.
std::string Session::find(const std::string& css) {
    const Json found = request("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return found[element_key].get<std::string>();
}

void Session::click(const std::string& element) { request("POST", "/element/" + element + "/click", Json::object()); }

void Session::hover(const std::string& element) {
    // With an element as origin, x and y count from its centre, so 0, 0 is the centre itself.
    // Duration 0 makes the move a single jump.
    const Json move = {
        {"type", "pointerMove"}, {"duration", 0}, {"origin", {{element_key, element}}}, {"x", 0}, {"y", 0}};
    const Json pointer = {{"type", "pointer"},
                          {"id", "mouse"},
                          {"parameters", {{"pointerType", "mouse"}}},
                          {"actions", Json::array({move})}};
    request("POST", "/actions", {{"actions", Json::array({pointer})}});
}

std::string Session::text(const std::string& element) {
    return request("GET", "/element/" + element + "/text").get<std::string>();
}

std::string Session::css_value(const std::string& element, const std::string& property) {
    return request("GET", "/element/" + element + "/css/" + property).get<std::string>();
}

std::optional<std::string> Session::alert_text() {
    // Calls http() directly because request() would throw on the driver's error, while here a
    // missing alert is an ordinary answer.
    const Json answer = http("GET", driver_url_ + "/session/" + session_id_ + "/alert/text", nullptr);
    const Json& value = answer["value"];
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;  // "no such alert"
}

void Session::accept_alert() { request("POST", "/alert/accept", Json::object()); }

Json Session::execute(const std::string& script, const Json& args) {
    return request("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Json Session::run_async(const std::string& script) {
    // The driver passes its callback as the last argument. The result travels in an envelope to
    // keep both outcomes apart: "return 5;" arrives as {"value": 5} and yields 5, a throw arrives
    // as {"rejected": ...} and is returned whole. An undefined result becomes null, as JSON has no
    // undefined. The line breaks around the script keep a closing line comment in it from
    // swallowing the wrapper's code.
    const std::string wrapped = "const done = arguments[arguments.length - 1];\n(async () => {\n" + script +
                                "\n})().then((value) => done({ value: value === undefined ? null : value }),"
                                " (reason) => done({ rejected: String(reason) }));";
    const Json answer = request("POST", "/execute/async", {{"script", wrapped}, {"args", Json::array()}});
    if (answer.contains("rejected")) return answer;
    return answer["value"];
}

void Session::double_click(const std::string& element) {
    Json steps = Json::array({{{"type", "pointerMove"}, {"origin", {{element_key, element}}}, {"x", 0}, {"y", 0}}});
    // Move, down, up, down, up go out as one sequence, so no HTTP round trip falls between the
    // clicks and stretches the pause beyond a double-click.
    for (int i = 0; i < 2; ++i) {
        steps.push_back({{"type", "pointerDown"}, {"button", 0}});
        steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    const Json actions = {
        {"actions",
         {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}}}};
    request("POST", "/actions", actions);
    // Clears the driver's input state, so the next sequence starts with no button held.
    request("DELETE", "/actions");
}

// The code is the one the shell saw: a launcher killed by signal 9 reads as 128 + 9 = 137.
std::optional<int> Session::exit_code() const {
    if (!fs::exists(exit_file_)) return std::nullopt;
    return std::stoi(read_text(exit_file_));
}

bool Session::launcher_running() const {
    const std::string pid = read_text(pid_file_);
    if (pid.empty()) return false;
    // Signal 0 only tests that the pid exists. The exit file settles the case where the launcher
    // has ended and its pid has passed to another process.
    return kill(std::stoi(pid), 0) == 0 && !exit_code();
}

Launcher::Launcher() : Launcher(LauncherOptions{}) {}

Launcher::Launcher(LauncherOptions options)
    : program_(options.program.empty() ? std::string(VELMORA_LAUNCHER_PATH) : options.program) {
    display_ = std::make_unique<Display>(work_.path(), options.compositor);
    // Xvfb starts the pointer in the middle of the screen, over the library's cards: a
    // hover there would mix with the hovers the tests simulate.
    park_pointer();
    // Listening before the driver starts the launcher, so that its first request already finds the
    // studio.
    if (options.in_test_studio) studio_ = std::make_unique<Studio>();
    const int port = free_port();
    // The driver starts the launcher, which inherits its environment.
    std::map<std::string, std::string> environment{{"DISPLAY", display_->name()},
                                                   {"VELMORA_AUTOMATION", "1"},
                                                   {"HOME", home_.path().string()},
                                                   {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                                   {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                                   {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                                   {"NO_AT_BRIDGE", "1"}};
    // insert() keeps entries that are already there: the options can add variables but not replace
    // HOME or the others above.
    environment.insert(options.environment.begin(), options.environment.end());
    driver_ = std::make_unique<Child>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                                      environment, work_.path() / "driver.log", work_.path());
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    driver_url_ = url;
    // Until the driver listens, the connection fails and http() throws, which counts as not ready
    // yet.
    const bool ready = wait_until([&] {
        try {
            return http("GET", url + "/status", nullptr)["value"].value("ready", false);
        } catch (const std::exception&) {
            return false;
        }
    });
    if (!ready) throw std::runtime_error("WebKitWebDriver did not come up");
    session_ = std::make_unique<Session>(url, program_, work_.path());
}

Launcher::~Launcher() {
    // The session goes first because its DELETE request needs the driver; the display goes last
    // because the others run on it.
    session_.reset();
    driver_.reset();
    studio_.reset();
    display_.reset();
}

void Launcher::restart() {
    const std::string pid = read_text(work_.path() / "launcher.pid");
    session_.reset();  // ends the launcher
    // The old launcher must be gone before the new one starts in the same home. The driver, studio
    // and display stay up.
    if (!pid.empty()) wait_until([&] { return process_gone(std::stoi(pid)); }, std::chrono::seconds(20));
    // Left in place, the old exit file would make exit_code() answer at once and
    // launcher_running() say false for the new launcher.
    fs::remove(work_.path() / "launcher.pid");
    fs::remove(work_.path() / "launcher.exit");
    session_ = std::make_unique<Session>(driver_url_, program_, work_.path());
}

fs::path Launcher::screenshot_file(const std::string& name) {
    return fs::path(VELMORA_SCREENSHOT_DIR) / (name + ".png");
}

void Launcher::park_pointer() {
    // The last pixel of the 1600x1000 screen that Display asks Xvfb for; the two sizes have to
    // change together.
    const int rc = run_program({"xdotool", "mousemove", "1599", "999"}, {{"DISPLAY", display_->name()}},
                               work_.path() / "xdotool.log");
    if (rc != 0) throw std::runtime_error("xdotool could not park the pointer; see xdotool.log");
}

bool Launcher::screenshot(const std::string& name) {
    const fs::path file = screenshot_file(name);
    std::error_code ec;
    // An error here is not checked by itself: without the folder, import cannot write the file and
    // the result is false.
    fs::create_directories(file.parent_path(), ec);
    return run_program({"import", "-display", display_->name(), "-window", "root", file.string()}, {},
                       work_.path() / "screenshot.log") == 0;
}

std::string Launcher::window_tree() {
    const fs::path out = work_.path() / "windows.txt";
    // Child appends to its log, and here the log is the result, so an earlier listing would
    // otherwise come back in front of the new one.
    fs::remove(out);
    run_program({"xwininfo", "-display", display_->name(), "-root", "-tree"}, {}, out);
    return read_text(out);
}

std::string Launcher::install_root() const {
    // Lies under the XDG_DATA_HOME handed to the driver in the constructor. The closing slash is
    // part of the text that normalised_conversation() replaces.
    return (home_.path() / "data" / "velmora-launcher" / "jeux").string() + "/";
}

}  // namespace velmora::e2e
