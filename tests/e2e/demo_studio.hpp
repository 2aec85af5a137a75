// The demo studio as the journeys' web server: its content, made once per build tree by
// scripts/demo-content.sh and copied into a fresh folder per test, served by
// velmora-demo-studio on the studio's port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/temp_dir.hpp"

namespace velmora::e2e {

class DemoStudio {
public:
    DemoStudio();
    ~DemoStudio();
    DemoStudio(const DemoStudio&) = delete;
    DemoStudio& operator=(const DemoStudio&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The server's address, which stands for ${ORIGIN} in its documents.
    static std::string origin();
    // The demo game program that the archives hold.
    static std::filesystem::path demo_game();

    // The catalogue as stored (addresses still written with ${ORIGIN}), and a replacement.
    Json catalogue() const;
    void write_catalogue(const Json& games);
    // A new version of one game: archive and version document.
    void publish(const std::string& slug, const std::string& version);
    // The launcher version the studio announces.
    void announce_launcher(const std::string& version);

    // Paths requested since start or since the last reset.
    std::vector<std::string> requests();
    void reset_requests();
    // Requests for `path` wait until release().
    void hold(const std::string& path);
    void release();

private:
    void content_script(const std::vector<std::string>& args);
    Json get(const std::string& path);

    SuiteLock lock_;
    test::TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<Child> server_;
};

}  // namespace velmora::e2e
