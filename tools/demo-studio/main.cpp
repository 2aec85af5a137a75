// velmora-demo-studio: serves a folder the way a studio's web server would, on loopback.
//
//   velmora-demo-studio --root DIR [--port N] [--log FILE] [--rate BYTES_PER_SECOND]
//
// Files under DIR are served as they are; in .json files the text ${ORIGIN} becomes this
// server's origin, so documents can name their own addresses whatever the port.
// Fault switches for tests, in front of any path:
//   /fault/chunked/P   the file without a declared length
//   /fault/slow/P      the file in 16 KiB pieces, 20 ms apart
//   /fault/stall/P     half the file, then silence
//   /fault/broken/P    half the file, then the connection closes
//   /fault/cut/P       as broken, but a request with Range is answered: a download that
//                      resumes completes; /fault/cutNN/P cuts at NN percent instead
//   /redirect/N/P      N redirects, then the file
// Files answer a single Range ("bytes=A-B", "bytes=A-", "bytes=-N") with 206 and
// Content-Range, or 416 when it lies past the end; the log shows such a request as
// "PATH bytes A-B/SIZE" (or "PATH bytes */SIZE 416"). Files carry a strong ETag (size
// and modification time); a Range whose If-Range names another is answered whole, and a
// faulty file other than /fault/cut/ ignores Range.
// --rate sends file bodies at most that fast per connection ("12.5M" is a 100 Mbit/s line).
// /__requests lists the paths asked for since start (or since /__reset), as JSON;
// /__bytes the bytes of file bodies sent meanwhile.
// /__hold/P makes requests for P wait (answered only after /__release), so a test can
// look at a launcher that is waiting for the studio.
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path root;
    int port = 8787;
    std::string log_path;
    double rate = 0;  // bytes a second per connection; 0: unlimited
};

// "12.5M", "800k" or a plain number of bytes a second; 0 for anything else.
double parse_rate(const std::string& text) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return 0;
    }
    const std::string unit = text.substr(used);
    if (unit == "k" || unit == "K") return value * 1e3;
    if (unit == "M") return value * 1e6;
    if (unit == "G") return value * 1e9;
    return unit.empty() ? value : 0;
}

// File body bytes sent since start or /__reset.
std::atomic<std::uint64_t> body_bytes_sent{0};

// Counts one connection's body and holds it to the rate: each piece waits until it is due.
class Pacer {
public:
    explicit Pacer(double rate) : rate_(rate) {}
    void before(std::size_t bytes) {
        body_bytes_sent += bytes;
        if (rate_ <= 0) return;
        if (sent_ == 0) start_ = std::chrono::steady_clock::now();
        sent_ += bytes;
        std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(static_cast<double>(sent_) / rate_)));
    }

private:
    double rate_;
    std::uint64_t sent_ = 0;
    std::chrono::steady_clock::time_point start_;
};

std::string mime_type(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".zip") return "application/zip";
    if (ext == ".html") return "text/html; charset=utf-8";
    return "application/octet-stream";
}

const char* kNotFoundPage =
    "<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>";

// Resolves a request path inside the root; nothing outside it is served.
std::optional<fs::path> resolve(const fs::path& root, const std::string& request_path) {
    fs::path relative = fs::path(request_path).relative_path().lexically_normal();
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    fs::path full = root / relative;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RequestLog {
public:
    explicit RequestLog(std::string path) : path_(std::move(path)) {}
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        if (!path_.empty()) {
            std::ofstream(path_, std::ios::app) << entry << '\n';
        }
    }
    nlohmann::json list() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
    std::string path_;
};

// Paths whose requests wait until released.
class Holds {
public:
    void hold(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_.insert(path);
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    // Returns once `path` is not held; a forgotten hold ends after ten minutes.
    void wait(const std::string& path) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(10), [&] { return !held_.contains(path); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
};

enum class Fault { none, chunked, slow, stall, broken, cut };

// One span of a Range header, resolved against the file's size.
struct Span {
    std::size_t first = 0;
    std::size_t last = 0;
};

// Nullopt without a usable single range (the whole file is sent); an empty span inside
// the optional means unsatisfiable. The library has already parsed the header (and
// answered 416 for one it could not parse): -1 stands for a bound left out.
std::optional<std::optional<Span>> requested_span(const httplib::Request& req, std::size_t size) {
    if (req.ranges.size() != 1) return std::nullopt;
    const auto [first, last] = req.ranges.front();
    if (first < 0) {
        if (last < 0) return std::nullopt;
        const auto suffix = static_cast<std::size_t>(last);
        if (suffix == 0 || size == 0) return std::optional<Span>();
        return std::optional<Span>(Span{size - std::min(suffix, size), size - 1});
    }
    const auto from = static_cast<std::size_t>(first);
    if (from >= size) return std::optional<Span>();
    const std::size_t to = last < 0 ? size - 1 : std::min(static_cast<std::size_t>(last), size - 1);
    return std::optional<Span>(Span{from, to});
}

// Serves a file, with or without a fault.
void serve_file(const fs::path& file, Fault fault, int cut_percent, const std::string& origin,
                const httplib::Request& req, httplib::Response& res, RequestLog& log, double rate) {
    const std::string type = mime_type(file);
    // Requests without Range were logged on arrival; the others are logged here, with the
    // span they were answered with when they get one.
    const bool ranged = req.has_header("Range");
    if (file.extension() == ".json") {
        if (ranged) log.add(req.path);
        std::string text = read_whole(file);
        for (std::size_t at = text.find("${ORIGIN}"); at != std::string::npos; at = text.find("${ORIGIN}", at)) {
            text.replace(at, 9, origin);
            at += origin.size();
        }
        if (fault == Fault::none) {
            res.set_content(text, type.c_str());
            return;
        }
        auto shared = std::make_shared<std::string>(std::move(text));
        res.set_content_provider(
            shared->size(), type.c_str(), [shared, fault](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t half = shared->size() / 2;
                if ((fault == Fault::broken || fault == Fault::stall) && offset >= half) {
                    if (fault == Fault::stall) std::this_thread::sleep_for(std::chrono::minutes(5));
                    return false;
                }
                const std::size_t end = (fault == Fault::broken || fault == Fault::stall) ? half : shared->size();
                sink.write(shared->data() + offset, end - offset);
                return true;
            });
        return;
    }

    std::error_code ec;
    const std::size_t size = static_cast<std::size_t>(fs::file_size(file, ec));
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    auto pacer = std::make_shared<Pacer>(rate);
    const auto modified = fs::last_write_time(file, ec).time_since_epoch().count();
    const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(modified) + "\"";
    res.set_header("ETag", etag);
    // Pictures may be kept a week: the launcher's web engine then shows the covers of the
    // library kept for a start without the studio (it does not show a stale copy when a
    // check with the studio fails).
    if (type.starts_with("image/")) res.set_header("Cache-Control", "max-age=604800");
    // A resumed download of another version of the file gets the whole file.
    const bool same_version = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
    if (fault == Fault::cut && ranged) fault = Fault::none;
    // Any other faulty file is served as by a server without ranges: the whole file with its
    // fault, whatever was asked (the library would answer a range through the faulty body).
    if (fault != Fault::none || !same_version) const_cast<httplib::Request&>(req).ranges.clear();
    if (fault == Fault::none) {
        if (const auto span = requested_span(req, size)) {
            // The library's own range handling answers a range past the end with 206 and a
            // wrong Content-Range; ranges are answered here, and the library's turned off
            // for this request (the request object is the server's own, not a constant).
            const_cast<httplib::Request&>(req).ranges.clear();
            if (!*span) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                log.add(req.path + " bytes */" + std::to_string(size) + " 416");
                return;
            }
            const Span piece = **span;
            const std::string range =
                std::to_string(piece.first) + "-" + std::to_string(piece.last) + "/" + std::to_string(size);
            log.add(req.path + " bytes " + range);
            res.status = 206;
            res.set_header("Content-Range", "bytes " + range);
            res.set_content_provider(
                piece.last - piece.first + 1, type.c_str(),
                [stream, piece, pacer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::vector<char> buffer(std::min<std::size_t>(length, 256 * 1024));
                    pacer->before(buffer.size());
                    stream->seekg(static_cast<std::streamoff>(piece.first + offset));
                    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    const auto got = static_cast<std::size_t>(stream->gcount());
                    return got > 0 && sink.write(buffer.data(), got);
                });
            return;
        }
    }
    if (ranged) log.add(req.path);
    constexpr std::size_t slow_piece_bytes = 16 * 1024;
    // Where a broken, cut or stalled body stops.
    const std::size_t end = fault == Fault::cut ? size / 100 * static_cast<std::size_t>(cut_percent) +
                                                      size % 100 * static_cast<std::size_t>(cut_percent) / 100
                            : fault == Fault::broken || fault == Fault::stall ? size / 2
                                                                              : size;
    auto provide = [stream, size, end, fault, pacer](std::size_t offset, httplib::DataSink& sink) {
        if (end < size && offset >= end) {
            if (fault == Fault::stall) std::this_thread::sleep_for(std::chrono::minutes(5));
            return false;
        }
        if (offset >= size) {
            sink.done();
            return true;
        }
        std::vector<char> buffer(fault == Fault::slow ? slow_piece_bytes : 256 * 1024);
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(buffer.data(), static_cast<std::streamsize>(std::min(buffer.size(), end - offset)));
        pacer->before(static_cast<std::size_t>(stream->gcount()));
        const auto got = static_cast<std::size_t>(stream->gcount());
        if (got == 0) return false;
        if (fault == Fault::slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write(buffer.data(), got);
    };
    if (fault == Fault::chunked) {
        res.set_chunked_content_provider(
            type.c_str(), [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
        return;
    }
    res.set_content_provider(size, type.c_str(), [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        return provide(offset, sink);
    });
}

int usage() {
    std::cerr << "usage: velmora-demo-studio --root DIR [--port N] [--log FILE] [--rate BYTES_PER_SECOND]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--root") {
            options.root = argv[++i];
        } else if (arg == "--port") {
            options.port = std::stoi(argv[++i]);
        } else if (arg == "--log") {
            options.log_path = argv[++i];
        } else if (arg == "--rate") {
            options.rate = parse_rate(argv[++i]);
            if (options.rate <= 0) return usage();
        } else {
            return usage();
        }
    }
    if (options.root.empty() || !fs::is_directory(options.root)) return usage();

    httplib::Server server;
    RequestLog log(options.log_path);
    Holds holds;
    std::atomic<int> bound_port{0};

    server.Get("/__requests", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(log.list().dump(), "application/json");
    });
    server.Get("/__bytes", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(body_bytes_sent.load()), "application/json");
    });
    server.Get("/__reset", [&](const httplib::Request&, httplib::Response& res) {
        log.clear();
        body_bytes_sent = 0;
        res.set_content("[]", "application/json");
    });
    server.Get(R"(/__hold(/.*))", [&](const httplib::Request& req, httplib::Response& res) {
        holds.hold(req.matches[1]);
        res.set_content("{}", "application/json");
    });
    server.Get("/__release", [&](const httplib::Request&, httplib::Response& res) {
        holds.release();
        res.set_content("{}", "application/json");
    });
    server.Get(R"(/redirect/(\d+)(/.*))", [&](const httplib::Request& req, httplib::Response& res) {
        log.add(req.path);
        const int left = std::stoi(req.matches[1]);
        const std::string rest = req.matches[2];
        res.set_redirect(left <= 1 ? rest : "/redirect/" + std::to_string(left - 1) + rest);
    });
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("Range")) log.add(req.path);
        holds.wait(req.path);
        std::string path = req.path;
        Fault fault = Fault::none;
        const std::pair<const char*, Fault> switches[] = {{"/fault/chunked/", Fault::chunked},
                                                          {"/fault/slow/", Fault::slow},
                                                          {"/fault/stall/", Fault::stall},
                                                          {"/fault/broken/", Fault::broken},
                                                          {"/fault/cut/", Fault::cut}};
        for (const auto& [prefix, kind] : switches) {
            if (path.rfind(prefix, 0) == 0) {
                fault = kind;
                path = path.substr(std::string(prefix).size() - 1);
                break;
            }
        }
        int cut_percent = 50;
        if (path.size() > 14 && path.rfind("/fault/cut", 0) == 0 &&
            std::isdigit(static_cast<unsigned char>(path[10])) && std::isdigit(static_cast<unsigned char>(path[11])) &&
            path[12] == '/') {
            fault = Fault::cut;
            cut_percent = std::stoi(path.substr(10, 2));
            path = path.substr(12);
        }
        auto file = resolve(options.root, path);
        if (!file) {
            if (req.has_header("Range")) log.add(req.path);
            res.status = 404;
            res.set_content(kNotFoundPage, "text/html; charset=utf-8");
            return;
        }
        serve_file(*file, fault, cut_percent, "http://127.0.0.1:" + std::to_string(bound_port.load()), req, res, log,
                   options.rate);
    });

    // The library's default also sets SO_REUSEPORT, with which a second server could
    // bind the same port and silently take half of the connections.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        std::cerr << "velmora-demo-studio: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    bound_port = port;
    std::cout << "listening on http://127.0.0.1:" << port << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}
