// The webview shell, engine-neutral: windows built from a fixed configuration, the page
// bridge, event delivery. One backend implements run() and event_sink() per platform.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"

namespace velmora::shell {

struct WindowSetup {
    std::string label;
    std::string page;  // embedded asset path
    std::string title;
    int width = 800;  // logical pixels
    int height = 600;
    bool visible = true;
    bool keep_above = false;
    bool decorated = true;
    bool transparent = false;
    // The page animates over the desktop through its transparent parts (the splash's logo).
    bool animated_transparency = false;
    // Without a system frame, the window still resizes by its edges and corners.
    bool resize_bands = false;
};

// Answers one page call: `handled` means `reply` will be called exactly once.
using CommandHandler =
    std::function<commands::Dispatch(std::string_view name, const nlohmann::json& args, commands::Reply reply)>;

struct AppConfig {
    std::vector<WindowSetup> windows;  // created in this order
    CommandHandler commands;
    std::string install_root;
    std::string studio_origin;
};

// The configuration the launcher ships with: the two windows, main first.
std::vector<WindowSetup> launcher_windows();

// Builds every window and runs the event loop until the last window has closed.
// Fails, with no window shown, when a window or its webview cannot be made.
Result<void> run(const AppConfig& config);

// Before the process ends on a command's word (the self-update hands over to a setup that
// starts the launcher again): closes the views on the UI thread and gives the web engine's
// processes a few seconds to end, so that they no longer hold its profile. Callable from any
// thread, the UI thread included; bounded; returns at once when no shell runs.
void release_engine();

// The sink that queues events for every page; usable from any thread, lives as long as
// the process.
EventSink& event_sink();

}  // namespace velmora::shell
