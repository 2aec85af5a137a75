/*
 * Lists the launcher's two windows as setup data only: the main one starts hidden, the splash
 * visible and kept above others.
 */
#include "shell/shell.hpp"

namespace velmora::shell {

std::vector<WindowSetup> launcher_windows() {
    WindowSetup main;
    // Labels must stay among those allowed_window_label accepts, or operations checked there are
    // refused.
    main.label = "main";
    main.page = "index.html";
    main.title = "Velmora Launcher";
    main.width = 1100;
    main.height = 720;
    main.visible = false;
    main.keep_above = false;
    main.decorated = false;
    main.transparent = true;
    main.resize_bands = true;

    WindowSetup splash;
    splash.label = "splashscreen";
    splash.page = "/splash.html";
    splash.title = "Chargement Velmora";
    splash.width = 400;
    splash.height = 400;
    splash.visible = true;
    splash.keep_above = true;
    splash.decorated = false;
    splash.transparent = true;
    splash.animated_transparency = true;
    return {main, splash};
}

}  // namespace velmora::shell
