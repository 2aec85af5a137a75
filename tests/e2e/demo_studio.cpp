#include "demo_studio.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/settings.hpp"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path content_script_path = fs::path(VELMORA_SOURCE_DIR) / "scripts" / "demo-content.sh";
const fs::path build_dir = VELMORA_BUILD_DIR;

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::optional<std::string> fetch_text(const std::string& url) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    return body;
}

// The demo content of this build tree, made on first use. Making it takes a while (one
// archive holds 200 MB), so it is kept in the build tree; a half-made copy is never used.
fs::path cached_content() {
    const fs::path cache = build_dir / "e2e-demo-content";
    if (fs::exists(cache / "games.json")) return cache;
    const fs::path partial = build_dir / ("e2e-demo-content.part-" + std::to_string(getpid()));
    fs::remove_all(partial);
    fs::create_directories(partial);
    const int rc = run_program({"bash", content_script_path.string(), "make", partial.string(), build_dir.string()}, {},
                               build_dir / "e2e-demo-content.log");
    if (rc != 0 || !fs::exists(partial / "games.json")) {
        fs::remove_all(partial);
        throw std::runtime_error("demo-content.sh make failed; see e2e-demo-content.log");
    }
    std::error_code ec;
    fs::rename(partial, cache, ec);
    if (ec) fs::remove_all(partial);  // another suite made it first
    return cache;
}

// Archives are only ever replaced whole (publish writes a new file and renames it), so
// they are shared with the cache through hard links; everything else is copied.
void copy_content(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(entry.path(), from);
        if (entry.is_directory()) {
            fs::create_directories(target);
            continue;
        }
        std::error_code ec;
        if (entry.path().parent_path().filename() == "archives") fs::create_hard_link(entry.path(), target, ec);
        if (ec || !fs::exists(target)) fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
}

}  // namespace

DemoStudio::DemoStudio() : root_(dir_.path() / "studio") {
    copy_content(cached_content(), root_);
    server_ = std::make_unique<Child>(std::vector<std::string>{VELMORA_DEMO_STUDIO_PATH, "--root", root_.string(),
                                                               "--port", origin().substr(origin().rfind(':') + 1),
                                                               "--log", (dir_.path() / "requests.log").string()},
                                      std::map<std::string, std::string>{}, dir_.path() / "studio.log");
    // Up, and this server rather than one left running by someone else: the probe must
    // reach our request log.
    const std::string probe = "/__probe-" + std::to_string(getpid());
    const fs::path log = dir_.path() / "requests.log";
    const bool up = wait_until(
        [&] {
            if (process_gone(server_->pid())) return true;
            return fetch_text(origin() + probe).has_value() && fs::exists(log) &&
                   test::read_file(log).find(probe) != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!up || process_gone(server_->pid())) {
        throw std::runtime_error("the demo studio did not come up on " + origin() + ": " +
                                 test::read_file(dir_.path() / "studio.log"));
    }
    reset_requests();
}

DemoStudio::~DemoStudio() {
    release();  // held requests must not keep the server's threads from ending
    server_.reset();
}

std::string DemoStudio::origin() { return std::string(settings::studio_origin); }

fs::path DemoStudio::demo_game() { return VELMORA_DEMO_GAME_PATH; }

Json DemoStudio::catalogue() const { return Json::parse(test::read_file(root_ / "games.json")); }

void DemoStudio::write_catalogue(const Json& games) { test::write_file(root_ / "games.json", games.dump(2)); }

void DemoStudio::content_script(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"bash", content_script_path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (run_program(argv, {}, dir_.path() / "content.log") != 0) {
        throw std::runtime_error("demo-content.sh " + args.front() +
                                 " failed: " + test::read_file(dir_.path() / "content.log"));
    }
}

void DemoStudio::publish(const std::string& slug, const std::string& version) {
    content_script({"publish", root_.string(), build_dir.string(), slug, version});
}

void DemoStudio::announce_launcher(const std::string& version) {
    content_script({"launcher", root_.string(), version});
}

Json DemoStudio::get(const std::string& path) {
    const auto text = fetch_text(origin() + path);
    if (!text) throw std::runtime_error("the demo studio did not answer " + path);
    return Json::parse(*text);
}

std::vector<std::string> DemoStudio::requests() { return get("/__requests").get<std::vector<std::string>>(); }

void DemoStudio::reset_requests() { get("/__reset"); }

void DemoStudio::hold(const std::string& path) { get("/__hold" + path); }

void DemoStudio::release() {
    if (server_) fetch_text(origin() + "/__release");
}

}  // namespace velmora::e2e
