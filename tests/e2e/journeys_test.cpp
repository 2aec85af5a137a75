// Journeys of a player through the real launcher against the demo studio: start-up,
// install, launch, update, a failed install, an outdated launcher, no studio at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "demo_studio.hpp"
#include "harness.hpp"
#include "support/temp_dir.hpp"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// What the player sees of one card. `button` and `status` are the texts as written,
// `shown_*` as displayed (the style sets them in capitals).
struct Card {
    std::string id;
    std::string name;
    std::string state;
    std::string button;  // the action's; empty while the card shows its progress display
    std::string shown_button;
    std::string status;
    std::string shown_status;
};

std::vector<Card> cards(Session& session) {
    const Json list = session.execute(R"(
        return [...document.querySelectorAll('[data-game-id]')].map((card) => {
            const button = card.querySelector('button:not(.cancel)');
            const status = card.querySelector('.status');
            return { id: card.dataset.gameId, name: card.querySelector('h3').textContent, state: card.dataset.state,
                     button: button ? button.textContent.trim() : '', shownButton: button ? button.innerText.trim() : '',
                     status: status.textContent.trim(), shownStatus: status.innerText.trim() };
        });)");
    std::vector<Card> out;
    for (const Json& c : list) {
        out.push_back({c["id"], c["name"], c["state"], c["button"], c["shownButton"], c["status"], c["shownStatus"]});
    }
    return out;
}

Card card(Session& session, const std::string& id) {
    for (Card& c : cards(session)) {
        if (c.id == id) return c;
    }
    return {};
}

// Waits for the hand-over and switches to the main window's page.
void wait_for_library(Launcher& launcher) {
    Session& session = launcher.session();
    ASSERT_TRUE(wait_until([&] { return session.window_handles().size() == 1; })) << "the splash never closed";
    ASSERT_TRUE(session.open_page("main"));
    ASSERT_TRUE(wait_until(
        [&] { return session.run_async("return await window.__VELMORA__.window.get('main', 'isVisible');") == true; }));
}

// Records every text the card's progress display takes, as rendered, in order.
void watch_progress(Session& session, const std::string& id) {
    session.execute(R"(
        window.__progressSeen = [];
        if (window.__progressObserver) window.__progressObserver.disconnect();
        const record = () => {
            const line = document.querySelector(arguments[0] + ' .progress p');
            if (!line) return;
            const seen = window.__progressSeen;
            if (seen[seen.length - 1] !== line.innerText) seen.push(line.innerText);
        };
        window.__progressObserver = new MutationObserver(record);
        window.__progressObserver.observe(document.body, { subtree: true, childList: true, characterData: true });)",
                    Json::array({"[data-game-id=\"" + id + "\"]"}));
}

std::vector<std::string> progress_seen(Session& session) {
    return session.execute("return window.__progressSeen;").get<std::vector<std::string>>();
}

// Points at the card and presses its button.
void press(Session& session, const std::string& id) {
    const std::string selector = "[data-game-id=\"" + id + "\"]";
    session.hover(session.find(selector));
    session.click(session.find(selector + " button:not(.cancel)"));
}

bool shows(Session& session, const std::string& id, const std::string& button) {
    return card(session, id).button == button;
}

// The journeys bring their own server on the studio's port, or none.
LauncherOptions without_test_studio() {
    LauncherOptions options;
    options.in_test_studio = false;
    return options;
}

std::string id_of(const Json& game) { return std::to_string(game["id"].get<int>()); }

std::string card_selector(const std::string& id) { return "[data-game-id=\"" + id + "\"]"; }

// Runs xdotool on the launcher's display: real X input, as a player's keyboard gives it.
void xdotool(Launcher& launcher, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run_program(argv, {{"DISPLAY", launcher.display_name()}}, launcher.work() / "xdotool.log"), 0)
        << test::read_file(launcher.work() / "xdotool.log");
}

// A rectangle on the screen, in pixels.
struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where the first element matching `css` (or, with `text_only`, its text) lies on the
// screen: its place in the page plus the main window's place.
Box screen_box(Session& session, const std::string& css, bool text_only = false) {
    const Json at = session.run_async("return await window.__VELMORA__.window.get('main', 'innerPosition');");
    const Json rect = session.execute(R"(
        const element = document.querySelector(arguments[0]);
        let r = element.getBoundingClientRect();
        if (arguments[1]) { const range = document.createRange(); range.selectNodeContents(element); r = range.getBoundingClientRect(); }
        return [r.left, r.top, r.right, r.bottom];)",
                                      Json::array({css, text_only}));
    const auto edge = [&](std::size_t i, double origin) {
        return static_cast<int>(std::lround(origin + rect[i].get<double>()));
    };
    const int left = edge(0, at["x"].get<double>());
    const int top = edge(1, at["y"].get<double>());
    return {left, top, edge(2, at["x"].get<double>()) - left, edge(3, at["y"].get<double>()) - top};
}

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool near(const Rgb& other, int tolerance) const {
        return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
               std::abs(b - other.b) <= tolerance;
    }
    // Clearly blue, like the engine's broken-image question mark or the progress fill.
    bool bluish() const { return b > r + 60 && b > g + 30; }
};

// One part of a saved screenshot.
struct Pixels {
    Box box;
    std::vector<Rgb> rgb;
    const Rgb& at(int x, int y) const { return rgb[static_cast<std::size_t>((y - box.y) * box.width + (x - box.x))]; }
};

Pixels read_pixels(const fs::path& png, const Box& box) {
    test::TempDir dir;
    const fs::path raw = dir.path() / "region.rgb";
    const std::string geometry = std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                                 std::to_string(box.x) + "+" + std::to_string(box.y);
    if (run_program({"convert", png.string(), "-crop", geometry, "+repage", "-depth", "8", "rgb:" + raw.string()}, {},
                    dir.path() / "convert.log") != 0) {
        throw std::runtime_error("convert could not read " + png.string());
    }
    const std::string bytes = read_file(raw);
    if (bytes.size() != static_cast<std::size_t>(box.width * box.height * 3)) {
        throw std::runtime_error("unexpected pixel count in " + png.string());
    }
    Pixels pixels{box, {}};
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        pixels.rgb.push_back({static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1]),
                              static_cast<unsigned char>(bytes[i + 2])});
    }
    return pixels;
}

bool inside(const Box& box, int x, int y) {
    return x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
}

Box grown(const Box& box, int by) { return {box.x - by, box.y - by, box.width + 2 * by, box.height + 2 * by}; }

// Cards under the pointer, real or simulated.
std::vector<std::string> hovered_cards(Session& session) {
    return session
        .execute("return [...document.querySelectorAll('[data-game-id]:hover')].map((c) => c.dataset.gameId);")
        .get<std::vector<std::string>>();
}

// The card and the kind of element that has the keyboard focus ("button", "progressbar"),
// and the button's text.
Json focused(Session& session) {
    return session.execute(R"(
        const element = document.activeElement;
        const card = element && element.closest('[data-game-id]');
        return { card: card ? card.dataset.gameId : null,
                 kind: element.tagName === 'BUTTON' ? 'button' : element.getAttribute('role'),
                 text: element.tagName === 'BUTTON' ? element.textContent.trim() : '' };)");
}

// Installs a game through its card and waits for the end.
void install_through_card(Session& session, const std::string& id) {
    press(session, id);
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }, std::chrono::seconds(120)));
}

// A copy of the demo game as if installed earlier, with the given stamp.
void preinstall(const std::string& install_root, const Json& game, const std::string& version) {
    const fs::path folder = fs::path(install_root) / game["installDir"].get<std::string>();
    fs::create_directories(folder);
    fs::copy_file(DemoStudio::demo_game(), folder / game["exeName"].get<std::string>());
    write_file(folder / ".version", version);
}

TEST(Journeys, StartUpShowsTheSplashThenTheLibraryInCatalogueOrder) {
    DemoStudio studio;
    const Json games = studio.catalogue();
    ASSERT_GE(games.size(), 5u);
    studio.hold("/launcher_version.json");
    Launcher launcher(without_test_studio());
    // One game installed and current, one with an older version on disk.
    preinstall(launcher.install_root(), games[1], "1.0.0");
    preinstall(launcher.install_root(), games[3], "0.9.0");
    Session& session = launcher.session();

    // While the studio keeps the launcher waiting, only the splash is on screen.
    ASSERT_TRUE(wait_until([&] {
        const auto paths = studio.requests();
        return std::find(paths.begin(), paths.end(), "/launcher_version.json") != paths.end();
    }));
    ASSERT_TRUE(session.open_page("splashscreen"));
    EXPECT_EQ(session.run_async("return await window.__VELMORA__.window.get('splashscreen', 'isVisible');"), true);
    EXPECT_EQ(session.run_async("return await window.__VELMORA__.window.get('main', 'isVisible');"), false);
    EXPECT_TRUE(launcher.screenshot("startup-splash"));

    studio.release();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return cards(session).size() == games.size(); }));
    EXPECT_TRUE(launcher.screenshot("startup-library"));
    EXPECT_EQ(hovered_cards(session), std::vector<std::string>{}) << "a card looks hovered with no pointer on it";

    const std::vector<Card> shown = cards(session);
    for (std::size_t i = 0; i < games.size(); ++i) {
        SCOPED_TRACE(games[i]["name"].get<std::string>());
        EXPECT_EQ(shown[i].id, id_of(games[i]));
        EXPECT_EQ(shown[i].name, games[i]["name"]);
        const Card expected =
            i == 1 ? Card{{}, {}, "installed", "Lancer", "LANCER", "● Installé", "● INSTALLÉ"}
            : i == 3
                ? Card{{}, {}, "update", "Mettre à jour", "METTRE À JOUR", "●Mise à jour dispo", "●\nMISE À JOUR DISPO"}
                : Card{{}, {}, "available", "Installer", "INSTALLER", "○ Disponible", "○ DISPONIBLE"};
        EXPECT_EQ(shown[i].state, expected.state);
        EXPECT_EQ(shown[i].button, expected.button);
        EXPECT_EQ(shown[i].shown_button, expected.shown_button);
        EXPECT_EQ(shown[i].status, expected.status);
        EXPECT_EQ(shown[i].shown_status, expected.shown_status);
    }
    EXPECT_EQ(session.text(session.find("footer span:last-child")), "V2.0.0-STABLE");
    EXPECT_EQ(session.window_handles().size(), 1u);
}

TEST(Journeys, InstallShowsRisingProgressThenTheGameIsInstalledOnDisk) {
    DemoStudio studio;
    Json games = studio.catalogue();
    // The first game's archive comes in small pieces, so that progress can be watched.
    const std::string slug = games[0]["installDir"];
    games[0]["gameUrl"] = "${ORIGIN}/fault/slow/archives/" + slug + ".zip";
    studio.write_catalogue(games);
    const std::string id = id_of(games[0]);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));

    watch_progress(session, id);
    press(session, id);
    // A few samples while it runs; the first one mid-way is the screenshot's moment.
    const std::regex shape(R"(INSTALLATION\.\.\. (\d+)%)");
    std::vector<std::string> sampled;
    bool pictured = false;
    wait_until(
        [&] {
            const Json line = session.execute(
                "const p = document.querySelector(arguments[0] + ' .progress p'); return p ? p.innerText : null;",
                Json::array({"[data-game-id=\"" + id + "\"]"}));
            if (!line.is_string()) return !sampled.empty();
            sampled.push_back(line);
            std::smatch m;
            const std::string text = line;
            if (!pictured && std::regex_match(text, m, shape) && m[1] != "0" && m[1] != "100") {
                pictured = launcher.screenshot("install-progress");
            }
            return false;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }));
    EXPECT_TRUE(launcher.screenshot("install-done"));
    EXPECT_FALSE(sampled.empty());

    // The download's percentages, then the unpacking's text.
    const std::regex unpacking(R"(DÉCOMPRESSION\.\.\. (\d+)%)");
    const auto seen = progress_seen(session);
    std::vector<int> percentages;
    bool unpacked = false;
    for (const std::string& text : seen) {
        std::smatch m;
        if (std::regex_match(text, unpacking)) {
            unpacked = true;
            continue;
        }
        ASSERT_FALSE(unpacked) << "downloading after the unpacking: " << text;
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        percentages.push_back(std::stoi(m[1]));
    }
    for (const std::string& text : sampled) {
        EXPECT_TRUE(std::regex_match(text, shape) || std::regex_match(text, unpacking)) << text;
    }
    ASSERT_GE(percentages.size(), 3u) << "the percentage did not rise in steps";
    EXPECT_EQ(percentages.front(), 0);
    EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
    EXPECT_GT(percentages.back(), 0);

    const Card done = card(session, id);
    EXPECT_EQ(done.shown_button, "LANCER");
    EXPECT_EQ(done.status, "● Installé");
    // The archive's files and the stamp.
    const fs::path folder = fs::path(launcher.install_root()) / slug;
    EXPECT_EQ(read_file(folder / ".version"), "1.0.0");
    const fs::path exe = folder / games[0]["exeName"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(exe));
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(folder / "game-info.txt"), games[0]["name"].get<std::string>() + "\n1.0.0\n");
    for (const char* file :
         {"data/levels/level-1.txt", "data/levels/level-3.txt", "data/notes-1.0.0.txt", "data/assets.pak"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    }
}

// Ends a started game when the test ends, whatever happened.
struct GameProcess {
    pid_t pid = 0;
    ~GameProcess() {
        if (pid > 0 && !process_gone(pid)) kill(pid, SIGKILL);
    }
};

// Watches the card's progress display on every frame: each sample holds the percentage
// shown, the one shown before it and the fill's width in percent of its track.
void watch_bar(Session& session, const std::string& id) {
    session.execute(R"(
        const card = document.querySelector(arguments[0]);
        const shown = [];
        window.__barSamples = [];
        window.__barWatching = true;
        const percent = () => {
            const line = card.querySelector('.progress p');
            const m = line && /(\d+)%$/.exec(line.textContent);
            return m ? Number(m[1]) : null;
        };
        new MutationObserver(() => {
            const p = percent();
            if (p !== null && shown[shown.length - 1] !== p) shown.push(p);
        }).observe(card, { subtree: true, childList: true, characterData: true });
        const frame = () => {
            const p = percent();
            const fill = card.querySelector('.progress .fill');
            if (p !== null && fill && shown.length > 0) {
                const width = fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width;
                window.__barSamples.push({ text: p, before: shown.length > 1 ? shown[shown.length - 2] : 0, fill: 100 * width });
            }
            if (window.__barWatching) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);)",
                    Json::array({card_selector(id)}));
}

TEST(Journeys, TheProgressBarKeepsUpWithItsPercentage) {
    DemoStudio studio;
    Json games = studio.catalogue();
    // One archive in small pieces: a steady stream of progress events. The large one stops
    // half-way: the bar at rest beside its text.
    games[0]["gameUrl"] = "${ORIGIN}/fault/slow/archives/" + games[0]["installDir"].get<std::string>() + ".zip";
    games[4]["gameUrl"] = "${ORIGIN}/fault/stall/archives/" + games[4]["installDir"].get<std::string>() + ".zip";
    studio.write_catalogue(games);
    const std::string streaming = id_of(games[0]);
    const std::string stalled = id_of(games[4]);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));

    watch_bar(session, streaming);
    install_through_card(session, streaming);
    session.execute("window.__barWatching = false;");
    // Every frame of the install: the fill never trails the percentage by more than the
    // step it is gliding through, and never runs ahead of it.
    const Json samples = session.execute("return window.__barSamples;");
    int mid_way = 0;
    for (const Json& sample : samples) {
        const double text = sample["text"], before = sample["before"], fill = sample["fill"];
        mid_way += text > 0 && text < 100 ? 1 : 0;
        ASSERT_GE(fill, std::min(before, text) - 1) << "the fill trails: " << sample.dump();
        ASSERT_LE(fill, std::max(before, text) + 1) << "the fill runs ahead: " << sample.dump();
    }
    EXPECT_GE(mid_way, 10) << "too few frames while the install ran";

    // The stalled download rests at half: the picture shows the bar at the text's value.
    press(session, stalled);
    const std::string line = card_selector(stalled) + " .progress p";
    const auto fill_percent = [&] {
        return session
            .execute(R"(
            const fill = document.querySelector(arguments[0] + ' .progress .fill');
            return fill ? 100 * fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width : -1;)",
                     Json::array({card_selector(stalled)}))
            .get<double>();
    };
    Json text;
    double fill = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            text = session.execute("const p = document.querySelector(arguments[0]); return p ? p.innerText : '';",
                                   Json::array({line}));
            fill = fill_percent();
            return text == "INSTALLATION... 50%" && std::abs(fill - 50) < 0.25;
        },
        std::chrono::seconds(20)))
        << text << " " << fill;
    ASSERT_TRUE(launcher.screenshot("install-half"));
    // Along the track's middle row on screen, the blue fill covers half of it.
    const Box track = screen_box(session, card_selector(stalled) + " .progress .track");
    const Pixels row =
        read_pixels(Launcher::screenshot_file("install-half"), {track.x, track.y + track.height / 2, track.width, 1});
    int blue = 0;
    for (const Rgb& p : row.rgb) blue += p.bluish() ? 1 : 0;
    EXPECT_NEAR(100.0 * blue / track.width, 50.0, 100.0 * 1.5 / track.width) << "track " << track.width << " px";
}

// The player moves through the library with the keyboard only.
TEST(Journeys, KeyboardFocusStaysOnTheCardThroughItsActions) {
    DemoStudio studio;
    Json games = studio.catalogue();
    // Slow enough to look at the card while it installs.
    games[0]["gameUrl"] = "${ORIGIN}/fault/slow/archives/" + games[0]["installDir"].get<std::string>() + ".zip";
    studio.write_catalogue(games);
    const std::string id = id_of(games[0]);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));

    xdotool(launcher, {"search", "--onlyvisible", "--name", "^Velmora Launcher$", "windowactivate", "--sync"});
    // Tab past the title bar's buttons to the first card's button.
    for (int i = 0; i < 8 && focused(session)["card"] != id; ++i) xdotool(launcher, {"key", "Tab"});
    ASSERT_EQ(focused(session), (Json{{"card", id}, {"kind", "button"}, {"text", "Installer"}}));

    // Enter installs: the progress display takes the button's place, and the focus with it...
    xdotool(launcher, {"key", "Return"});
    ASSERT_TRUE(wait_until([&] { return card(session, id).button.empty(); }));
    EXPECT_EQ(focused(session), (Json{{"card", id}, {"kind", "progressbar"}, {"text", ""}}));
    // ...and the card's new button takes it back once installed.
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }, std::chrono::seconds(120)));
    EXPECT_EQ(focused(session), (Json{{"card", id}, {"kind", "button"}, {"text", "Lancer"}}));
    EXPECT_TRUE(launcher.screenshot("keyboard-focus"));

    // Space launches; the card keeps its button and the focus.
    xdotool(launcher, {"key", "space"});
    const fs::path started =
        fs::path(launcher.install_root()) / games[0]["installDir"].get<std::string>() / "started.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(started) && !read_file(started).empty(); }));
    GameProcess process;
    std::istringstream(read_file(started)) >> process.pid;
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }));
    EXPECT_EQ(focused(session), (Json{{"card", id}, {"kind", "button"}, {"text", "Lancer"}}));
}

TEST(Journeys, LaunchStartsTheGameInItsFolderAndItOutlivesTheLauncher) {
    DemoStudio studio;
    const Json game = studio.catalogue()[0];
    const std::string id = id_of(game);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));
    install_through_card(session, id);

    press(session, id);
    const fs::path folder = fs::path(launcher.install_root()) / game["installDir"].get<std::string>();
    const fs::path started = folder / "started.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(started) && !read_file(started).empty(); }));
    GameProcess process;
    std::istringstream line(read_file(started));
    line >> process.pid;
    ASSERT_GT(process.pid, 0);
    EXPECT_EQ(read_file(started), std::to_string(process.pid) + " " + game["name"].get<std::string>() + " 1.0.0\n");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(process.pid) + "/cwd"), folder);
    // The game's own window, named after it, over the library.
    EXPECT_TRUE(wait_until([&] {
        return launcher.window_tree().find("\"" + game["name"].get<std::string>() + "\"") != std::string::npos;
    }));
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }));
    EXPECT_TRUE(launcher.screenshot("launch-game"));

    // The player closes the launcher from its title bar; the game keeps running.
    try {
        session.click(session.find("button[aria-label=\"Fermer\"]"));
    } catch (const std::exception&) {
        // The page may go with its window before the driver answers.
    }
    ASSERT_TRUE(wait_until([&] { return session.exit_code().has_value(); }));
    EXPECT_EQ(session.exit_code(), 0);
    EXPECT_FALSE(process_gone(process.pid));
}

TEST(Journeys, UpdateOfAPublishedVersionReplacesTheStampAndKeepsOldFiles) {
    DemoStudio studio;
    const Json game = studio.catalogue()[0];
    const std::string id = id_of(game);
    const std::string slug = game["installDir"];
    Launcher launcher(without_test_studio());
    {
        Session& first = launcher.session();
        wait_for_library(launcher);
        ASSERT_TRUE(wait_until([&] { return !cards(first).empty(); }));
        install_through_card(first, id);
    }

    studio.publish(slug, "1.1.0");
    launcher.restart();
    Session& session = launcher.session();  // a new session: the first one is gone
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));
    const Card offered = card(session, id);
    EXPECT_EQ(offered.button, "Mettre à jour");
    EXPECT_EQ(offered.status, "●Mise à jour dispo");
    const std::string selector = "[data-game-id=\"" + id + "\"]";
    session.hover(session.find(selector));
    EXPECT_EQ(hovered_cards(session), std::vector<std::string>{id});
    EXPECT_EQ(session.css_value(session.find(selector + " button"), "animation-name"), "pulse");
    EXPECT_EQ(session.css_value(session.find(selector + " .status span"), "animation-name"), "pulse");
    EXPECT_TRUE(launcher.screenshot("update-offered"));

    press(session, id);
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }, std::chrono::seconds(120)));
    EXPECT_EQ(card(session, id).status, "● Installé");
    const fs::path folder = fs::path(launcher.install_root()) / slug;
    EXPECT_EQ(read_file(folder / ".version"), "1.1.0");
    EXPECT_EQ(read_file(folder / "game-info.txt"), game["name"].get<std::string>() + "\n1.1.0\n");
    EXPECT_TRUE(fs::is_regular_file(folder / "data/notes-1.1.0.txt"));
    EXPECT_TRUE(fs::is_regular_file(folder / "data/notes-1.0.0.txt")) << "a file of the old version was removed";
}

TEST(Journeys, AnArchiveThatIsANotFoundPageGivesTheAlertAndTheCardReturns) {
    DemoStudio studio;
    Json games = studio.catalogue();
    games[0]["gameUrl"] = "${ORIGIN}/archives/no-such-game.zip";
    studio.write_catalogue(games);
    const std::string id = id_of(games[0]);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));

    watch_progress(session, id);
    press(session, id);
    std::optional<std::string> alert;
    ASSERT_TRUE(wait_until([&] { return (alert = session.alert_text()).has_value(); }));
    EXPECT_EQ(*alert, "Erreur lors de l'action : invalid Zip archive: Could not find EOCD");
    EXPECT_TRUE(launcher.screenshot("failure-alert"));
    session.accept_alert();

    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Installer"); }));
    EXPECT_EQ(card(session, id).status, "○ Disponible");
    // The error page was downloaded with its progress before the answer came, so the
    // display reached 100% before the alert...
    const std::vector<std::string> first = progress_seen(session);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "INSTALLATION... 100%");
    // ...and no late event leaks into the next attempt, which starts again from 0%.
    watch_progress(session, id);
    press(session, id);
    ASSERT_TRUE(wait_until([&] { return session.alert_text().has_value(); }));
    session.accept_alert();
    const std::vector<std::string> second = progress_seen(session);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), "INSTALLATION... 0%");
    EXPECT_FALSE(
        fs::exists(fs::path(launcher.install_root()) / games[0]["installDir"].get<std::string>() / ".version"));
}

TEST(Journeys, AnOutdatedLauncherOffersOnlyItsUpdateWhichRunsTheSignedUpdater) {
    DemoStudio studio;
    studio.announce_launcher("2.1.0");
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(
        wait_until([&] { return session.execute("return document.querySelector('.overlay') !== null;") == true; }));
    EXPECT_EQ(session.text(session.find(".overlay p")),
              "Une nouvelle version du launcher (2.1.0) est disponible pour améliorer votre expérience.");
    EXPECT_TRUE(launcher.screenshot("outdated-overlay"));
    const auto before = studio.requests();
    EXPECT_NE(std::find(before.begin(), before.end(), "/launcher_version.json"), before.end());
    EXPECT_EQ(std::find(before.begin(), before.end(), "/games.json"), before.end());
    EXPECT_TRUE(cards(session).empty());

    try {
        session.click(session.find(".overlay button"));
    } catch (const std::exception&) {
        // The launcher may end before the driver answers.
    }
    ASSERT_TRUE(wait_until([&] { return session.exit_code().has_value(); }));
    EXPECT_EQ(session.exit_code(), 0);
    const fs::path marker = launcher.work() / "updater-ran.log";
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker); })) << "the updater did not run";
    EXPECT_TRUE(fs::exists(launcher.work() / "VELMORALAUNCHER_UPDATE.exe"));
}

TEST(Journeys, WithoutAStudioTheLibraryIsEmptyAndNoOverlayShows) {
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    EXPECT_TRUE(launcher.screenshot("unreachable-studio"));
    EXPECT_EQ(session.text(session.find("main h1")), "Mes Jeux");
    EXPECT_TRUE(cards(session).empty());
    EXPECT_EQ(session.execute("return document.querySelector('.overlay') === null;"), true);

    // No logo at all where it would be: only the title bar's own background (#121212),
    // no broken-image glyph, and the tab label keeps its place beside the empty spot.
    const Box logo = screen_box(session, "header img");
    EXPECT_EQ(logo.width, 32);
    EXPECT_EQ(logo.height, 32);
    const Pixels shown = read_pixels(Launcher::screenshot_file("unreachable-studio"), logo);
    int off = 0;
    for (const Rgb& p : shown.rgb) off += p.near({18, 18, 18}, 2) ? 0 : 1;
    EXPECT_EQ(off, 0) << "pixels other than the title bar's background where the logo failed";
    EXPECT_EQ(screen_box(session, "header span").x, logo.x + logo.width + 40);
}

TEST(Journeys, ACoverThatCannotLoadShowsTheGameNameOnTheCardBackground) {
    DemoStudio studio;
    Json games = studio.catalogue();
    games[2]["logo"] = "${ORIGIN}/covers/no-such-cover.png";  // the studio answers 404 with an HTML page
    studio.write_catalogue(games);
    const std::string id = id_of(games[2]);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    const std::string fallback = card_selector(id) + " .cover-fallback";
    ASSERT_TRUE(wait_until([&] {
        return session.execute("return document.querySelector(arguments[0]) !== null;", Json::array({fallback})) ==
               true;
    }));
    // The other covers have loaded, so the picture shows them beside the fallback.
    ASSERT_TRUE(wait_until([&] {
        return session.execute(
                   "return [...document.querySelectorAll('[data-game-id] img')].every((i) => i.complete && "
                   "i.naturalWidth > 0);") == true;
    }));
    EXPECT_TRUE(launcher.screenshot("library-missing-cover"));
    EXPECT_EQ(session.text(session.find(fallback)), games[2]["name"].get<std::string>());
    EXPECT_EQ(session.execute("return document.querySelectorAll('[data-game-id] img').length;"), games.size() - 1);

    // On screen: the card's background (#202020) with the name on it, nothing else. The
    // rounded corners and the border are left out of the look.
    const Box cover = screen_box(session, fallback);
    const Box name = grown(screen_box(session, fallback, true), 2);
    const Pixels shown = read_pixels(Launcher::screenshot_file("library-missing-cover"), grown(cover, -8));
    int stray = 0;
    int blue = 0;
    int lettering = 0;
    for (int y = shown.box.y; y < shown.box.y + shown.box.height; ++y) {
        for (int x = shown.box.x; x < shown.box.x + shown.box.width; ++x) {
            const Rgb& p = shown.at(x, y);
            blue += p.bluish() ? 1 : 0;
            if (inside(name, x, y)) {
                lettering += p.r > 100 ? 1 : 0;
            } else if (!p.near({32, 32, 32}, 3)) {
                ++stray;
            }
        }
    }
    EXPECT_EQ(blue, 0) << "a broken-image glyph is drawn";
    EXPECT_EQ(stray, 0) << "pixels other than the card's background outside the name";
    EXPECT_GT(lettering, 50) << "the name is not drawn";
}

// The card menu's items, in order, as rendered.
std::vector<std::string> menu_items(Session& session) {
    return session
        .execute("return [...document.querySelectorAll('[role=\"menuitem\"]')].map((i) => i.textContent.trim());")
        .get<std::vector<std::string>>();
}

// The buttons of the page's question box, in order; empty while none is shown.
std::vector<std::string> question_buttons(Session& session) {
    return session
        .execute(
            "return [...document.querySelectorAll('[role=\"alertdialog\"] button')].map((b) => b.textContent.trim());")
        .get<std::vector<std::string>>();
}

// Starts the game from its card and ends it once it has noted its start, as a player
// leaving it: its window would otherwise take the keys a test sends next.
void start_and_leave(Session& session, const std::string& id, const fs::path& folder) {
    press(session, id);
    const fs::path started = folder / "started.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(started) && !read_file(started).empty(); }));
    GameProcess process;
    std::istringstream(read_file(started)) >> process.pid;
    ASSERT_GT(process.pid, 0);
    kill(process.pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return process_gone(process.pid); }));
}

// The keyboard's menu key on the card's focused button, once its action can be taken again.
// Keys go where the focus is: on the card's button, then on the menu's first item once the
// menu has taken it.
void open_menu_by_keyboard(Launcher& launcher, Session& session, const std::string& id) {
    ASSERT_TRUE(wait_until([&] {
        return session.execute("return document.querySelector(arguments[0] + ' button:not(:disabled)') !== null;",
                               Json::array({card_selector(id)})) == true;
    }));
    xdotool(launcher, {"search", "--onlyvisible", "--name", "^Velmora Launcher$", "windowactivate", "--sync"});
    session.execute("document.querySelector(arguments[0] + ' button:not(.cancel)').focus();",
                    Json::array({card_selector(id)}));
    xdotool(launcher, {"key", "Menu"});
    ASSERT_TRUE(wait_until([&] {
        return session.execute(
                   "const e = document.activeElement;"
                   "return e !== null && e.getAttribute('role') === 'menuitem' && !e.disabled;") == true;
    }));
}

TEST(Journeys, ADamagedFileIsFoundFromTheMenuRepairedByRangesAndTheGameStartsThenUninstalls) {
    DemoStudio studio;
    const Json game = studio.catalogue()[0];
    const std::string id = id_of(game);
    const std::string name = game["name"];
    const std::string archive = "/archives/" + game["installDir"].get<std::string>() + ".zip";
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));
    install_through_card(session, id);
    const fs::path folder = fs::path(launcher.install_root()) / game["installDir"].get<std::string>();
    const std::string sound = read_file(folder / "game-info.txt");
    write_file(folder / "game-info.txt", "damaged");
    studio.reset_requests();

    // A real right click on the cover opens the menu there.
    xdotool(launcher, {"search", "--onlyvisible", "--name", "^Velmora Launcher$", "windowactivate", "--sync"});
    const Box cover = screen_box(session, card_selector(id) + " img");
    xdotool(launcher, {"mousemove", std::to_string(cover.x + cover.width / 2),
                       std::to_string(cover.y + cover.height / 3), "click", "3"});
    ASSERT_TRUE(wait_until([&] { return !menu_items(session).empty(); }));
    EXPECT_EQ(menu_items(session),
              (std::vector<std::string>{"Vérifier les fichiers", "Ouvrir le dossier", "Désinstaller"}));
    EXPECT_EQ(session.css_value(session.find(".game-menu"), "border-top-left-radius"), "6px");
    EXPECT_EQ(session.css_value(session.find(".game-menu"), "background-color"), "rgb(28, 28, 28)");
    EXPECT_TRUE(launcher.screenshot("card-menu"));

    // Verify finds the file and offers the repair, which the player accepts. The menu is
    // gone by then, not drawn behind the question.
    session.click(session.find("[role=\"menuitem\"]"));
    ASSERT_TRUE(wait_until([&] { return !question_buttons(session).empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(session.execute("return document.querySelector('.game-menu') === null;"), true);
    EXPECT_TRUE(launcher.screenshot("repair-question"));
    const std::string question = session.text(session.find("[role=\"alertdialog\"] p"));
    EXPECT_EQ(question.rfind("1 fichier endommagé dans « " + name + " » (", 0), 0U) << question;
    EXPECT_NE(question.find("à télécharger). Réparer maintenant ?"), std::string::npos) << question;
    EXPECT_EQ(question_buttons(session), (std::vector<std::string>{"Annuler", "Réparer"}));
    session.click(session.find("[role=\"alertdialog\"] button:last-child"));
    // The repair says when it is done.
    ASSERT_TRUE(wait_until([&] { return session.alert_text().has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(*session.alert_text(), "Réparation de « " + name + " » terminée : tous ses fichiers sont intacts.");
    session.accept_alert();
    EXPECT_EQ(read_file(folder / "game-info.txt"), sound);
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }));
    // Only Range requests reached the archive: the end with the directory, the record.
    std::size_t archive_requests = 0;
    for (const std::string& request : studio.requests()) {
        if (request.rfind(archive, 0) != 0) continue;
        ++archive_requests;
        EXPECT_NE(request.find(" bytes "), std::string::npos) << request;
    }
    EXPECT_GE(archive_requests, 1U);

    // The repaired game starts.
    start_and_leave(session, id, folder);

    // The keyboard's menu key on the focused card, then uninstall after the confirmation.
    open_menu_by_keyboard(launcher, session, id);
    xdotool(launcher, {"key", "End", "Return"});
    ASSERT_TRUE(wait_until([&] { return !question_buttons(session).empty(); }));
    EXPECT_EQ(session.text(session.find("[role=\"alertdialog\"] p")),
              "Désinstaller « " + name + " » ? Tous ses fichiers seront supprimés.");
    EXPECT_EQ(question_buttons(session), (std::vector<std::string>{"Annuler", "Désinstaller"}));
    EXPECT_TRUE(launcher.screenshot("uninstall-question"));
    // Enter picks the default, "Annuler": the game stays.
    xdotool(launcher, {"key", "Return"});
    ASSERT_TRUE(wait_until([&] { return question_buttons(session).empty(); }));
    EXPECT_TRUE(fs::exists(folder / game["exeName"].get<std::string>()));
    EXPECT_EQ(focused(session)["card"], id);
    // Again, and this time Tab to "Désinstaller".
    xdotool(launcher, {"key", "Menu"});
    ASSERT_TRUE(wait_until([&] { return !menu_items(session).empty(); }));
    xdotool(launcher, {"key", "End", "Return"});
    ASSERT_TRUE(wait_until([&] { return !question_buttons(session).empty(); }));
    xdotool(launcher, {"key", "Tab", "Return"});
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Installer"); }));
    EXPECT_EQ(card(session, id).status, "○ Disponible");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

TEST(Journeys, TwoInstallsKeepTheirOwnProgressACutDownloadResumesAndACancelLeavesTheCardAsItWas) {
    DemoStudio studio;
    Json games = studio.catalogue();
    // The first archive is cut at half and resumed; the large one streams slowly until
    // the player cancels it.
    const std::string cut_path = "/fault/cut/archives/" + games[0]["installDir"].get<std::string>() + ".zip";
    games[0]["gameUrl"] = "${ORIGIN}" + cut_path;
    games[4]["gameUrl"] = "${ORIGIN}/fault/slow/archives/" + games[4]["installDir"].get<std::string>() + ".zip";
    studio.write_catalogue(games);
    const std::string resumed = id_of(games[0]);
    const std::string streaming = id_of(games[4]);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(session).empty(); }));

    const auto shown = [&](const std::string& id, const std::string& element) {
        const Json text =
            session.execute("const p = document.querySelector(arguments[0]); return p ? p.innerText : '';",
                            Json::array({card_selector(id) + " .progress " + element}));
        return text.get<std::string>();
    };
    press(session, streaming);
    press(session, resumed);
    // The pointer rests on the second card: the first keeps its display all the same, with
    // its own percentage, speed and time left.
    const std::regex rate(R"(\d+,\d Mo/s · \d+ (s|min|h \d\d) restantes)");
    std::string streaming_rate, resumed_line;
    ASSERT_TRUE(wait_until([&] {
        streaming_rate = shown(streaming, ".rate");
        resumed_line = shown(resumed, "p");
        return std::regex_match(streaming_rate, rate) && !resumed_line.empty();
    })) << streaming_rate
        << " | " << resumed_line << " | " << shown(streaming, "p");
    EXPECT_TRUE(launcher.screenshot("two-installs"));
    EXPECT_EQ(session
                  .execute("return getComputedStyle(document.querySelector(arguments[0] + ' .progress').parentElement)"
                           ".opacity;",
                           Json::array({card_selector(streaming)}))
                  .get<std::string>(),
              "1");

    // The cut one resumes where it stopped and completes.
    ASSERT_TRUE(wait_until([&] { return shows(session, resumed, "Lancer"); }, std::chrono::seconds(120)));
    EXPECT_FALSE(shown(streaming, "p").empty()) << "the other card lost its progress";
    const fs::path archive = studio.root() / "archives" / (games[0]["installDir"].get<std::string>() + ".zip");
    const std::uint64_t size = fs::file_size(archive);
    const std::vector<std::string> requests = studio.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), cut_path), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(),
                         cut_path + " bytes " + std::to_string(size / 2) + "-" + std::to_string(size - 1) + "/" +
                             std::to_string(size)),
              1);
    const fs::path folder = fs::path(launcher.install_root()) / games[0]["installDir"].get<std::string>();
    EXPECT_EQ(read_file(folder / ".version"), "1.0.0");
    EXPECT_EQ(read_file(folder / "game-info.txt"), games[0]["name"].get<std::string>() + "\n1.0.0\n");

    // Cancelled from its card: no alert, and the card offers the install again.
    session.hover(session.find(card_selector(streaming)));
    session.click(session.find(card_selector(streaming) + " button.cancel"));
    ASSERT_TRUE(wait_until([&] { return shows(session, streaming, "Installer"); }));
    EXPECT_FALSE(session.alert_text().has_value());
    EXPECT_EQ(card(session, streaming).status, "○ Disponible");
    EXPECT_FALSE(
        fs::exists(fs::path(launcher.install_root()) / games[4]["installDir"].get<std::string>() / ".version"));
}

// axe-core's serious and critical findings over the page as the engine draws it, colour
// contrast included: "rule: element, element".
std::vector<std::string> accessibility_findings(Session& session) {
    static const std::string axe = read_file(fs::path(VELMORA_SOURCE_DIR) / "web/node_modules/axe-core/axe.min.js");
    const Json found = session.run_async(axe + R"(
        const results = await window.axe.run(document, { resultTypes: ['violations'] });
        return results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));)");
    EXPECT_TRUE(found.is_array()) << found.dump();
    return found.is_array() ? found.get<std::vector<std::string>>() : std::vector<std::string>{"axe did not run"};
}

TEST(Journeys, TheLibraryItsMenusAndQuestionsReadWellAndTheFocusStaysInView) {
    DemoStudio studio;
    const Json games = studio.catalogue();
    const std::string first = id_of(games[0]);
    const std::string last = id_of(games[games.size() - 1]);
    Launcher launcher(without_test_studio());
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return cards(session).size() == games.size(); }));
    launcher.park_pointer();
    EXPECT_EQ(accessibility_findings(session), std::vector<std::string>{});
    EXPECT_EQ(session.execute("return document.querySelector(arguments[0] + ' button').getAttribute('aria-label');",
                              Json::array({card_selector(first)})),
              "Installer " + games[0]["name"].get<std::string>());

    // A game not installed has the launcher's menu too, with its one action, lit once.
    xdotool(launcher, {"search", "--onlyvisible", "--name", "^Velmora Launcher$", "windowactivate", "--sync"});
    const Box cover = screen_box(session, card_selector(first) + " img");
    xdotool(launcher, {"mousemove", std::to_string(cover.x + cover.width / 2),
                       std::to_string(cover.y + cover.height / 3), "click", "3"});
    ASSERT_TRUE(wait_until([&] { return !menu_items(session).empty(); }));
    EXPECT_EQ(menu_items(session), std::vector<std::string>{"Installer"});
    const std::string item = session.find("[role=\"menuitem\"]");
    // The focused item's highlight, once its 150 ms colour glide has ended.
    EXPECT_TRUE(wait_until([&] { return session.css_value(item, "background-color") == "rgb(21, 93, 252)"; },
                           std::chrono::seconds(10)))
        << session.css_value(item, "background-color");
    EXPECT_EQ(accessibility_findings(session), std::vector<std::string>{});
    EXPECT_TRUE(launcher.screenshot("menu-not-installed"));
    xdotool(launcher, {"key", "Escape"});
    ASSERT_TRUE(wait_until([&] { return menu_items(session).empty(); }));

    // Tab from the last card's button comes back to the title bar, where it shows.
    session.execute("document.querySelector(arguments[0] + ' button').focus();", Json::array({card_selector(last)}));
    xdotool(launcher, {"key", "Tab"});
    ASSERT_TRUE(wait_until(
        [&] { return session.execute("return document.activeElement?.getAttribute('aria-label');") == "Réduire"; }));
    EXPECT_NE(session.css_value(session.find("header button"), "outline-style"), "none");
}

// Whether the web engine's disk cache under `cache` holds a record for an address ending
// in `path`; the engine writes it a little after the response has arrived.
bool in_engine_cache(const fs::path& cache, const std::string& path) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && read_file(it->path()).find(path) != std::string::npos) return true;
    }
    return false;
}

TEST(Journeys, WithoutTheStudioTheInstalledGamesOfTheLastCatalogueStillStart) {
    std::optional<DemoStudio> studio(std::in_place);
    const Json game = studio->catalogue()[1];
    const std::string id = id_of(game);
    Launcher launcher(without_test_studio());
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return !cards(launcher.session()).empty(); }));
    const std::string cover = card_selector(id) + " img";
    const std::string cover_shown =
        "const img = document.querySelector(arguments[0]); return img !== null && img.complete && img.naturalWidth > "
        "0;";
    ASSERT_TRUE(wait_until([&] { return launcher.session().execute(cover_shown, Json::array({cover})) == true; }));
    install_through_card(launcher.session(), id);
    const std::string cover_path = game["logo"].get<std::string>().substr(std::string("${ORIGIN}").size());
    ASSERT_TRUE(wait_until([&] { return in_engine_cache(launcher.home().path() / "cache", cover_path); }))
        << "the engine never kept the cover";

    studio.reset();
    launcher.restart();
    Session& session = launcher.session();
    wait_for_library(launcher);
    ASSERT_TRUE(wait_until([&] { return cards(session).size() == 1; }));
    // The cover the engine kept from the last start, not the name on the card's background.
    EXPECT_TRUE(wait_until([&] { return session.execute(cover_shown, Json::array({cover})) == true; }));
    launcher.park_pointer();
    EXPECT_TRUE(launcher.screenshot("offline-library"));
    EXPECT_EQ(card(session, id).button, "Lancer");
    EXPECT_EQ(session.text(session.find("footer span")), "VELMORA LAUNCHER : HORS LIGNE");
    press(session, id);
    const fs::path started = fs::path(launcher.install_root()) / game["installDir"].get<std::string>() / "started.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(started) && !read_file(started).empty(); }));
    GameProcess process;
    std::istringstream(read_file(started)) >> process.pid;
    EXPECT_GT(process.pid, 0);
}

// The page's conversation with the native side, written down by the launcher (test builds)
// through a journey of start-up (with an update to offer), install, launch and a command of
// the card's menu, then held to the recorded one that the Windows shell replays
// (tests/shell/win/with_standin.py): the same calls from the same pages with the same
// answers, the studio's address and the install root written as ${ORIGIN} and
// ${INSTALL_ROOT}. After a deliberate change to what
// the page asks, record it again: VELMORA_RECORD_CONVERSATION=1 ctest -R Conversation
Json normalised_conversation(const fs::path& record, const std::string& install_root) {
    const std::function<Json(const Json&)> normalise = [&](const Json& value) -> Json {
        if (value.is_string()) {
            std::string text = value.get<std::string>();
            for (const auto& [from, to] : {std::pair{install_root, std::string("${INSTALL_ROOT}")},
                                           std::pair{DemoStudio::origin(), std::string("${ORIGIN}")}}) {
                for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                    text.replace(at, from.size(), to);
            }
            return text;
        }
        Json out = value;
        if (value.is_array())
            for (std::size_t i = 0; i < value.size(); ++i) out[i] = normalise(value[i]);
        if (value.is_object())
            for (const auto& [key, member] : value.items()) out[key] = normalise(member);
        return out;
    };
    std::vector<Json> calls;
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);) calls.push_back(normalise(Json::parse(line)));
    std::ranges::sort(calls, {}, [](const Json& call) { return call["call"].get<std::uint64_t>(); });
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i]["call"] = i + 1;
    return calls;
}

TEST(Conversation, ThePageAsksAndIsAnsweredAsRecorded) {
    DemoStudio studio;
    const Json game = studio.catalogue()[0];
    const std::string id = id_of(game);
    LauncherOptions options = without_test_studio();
    test::TempDir record_dir;
    const fs::path record = record_dir.path() / "conversation.jsonl";
    options.environment["VELMORA_BRIDGE_RECORD"] = record.string();
    // An older version of another game on disk, so that the start-up checks for its update.
    const Json outdated = studio.catalogue()[3];
    studio.hold("/launcher_version.json");
    Launcher launcher(options);
    preinstall(launcher.install_root(), outdated, "0.9.0");
    studio.release();
    Session& session = launcher.session();
    // Waits that read the page only: a call made from here would join the conversation.
    ASSERT_TRUE(session.open_page("main"));
    ASSERT_TRUE(wait_until([&] {
        return session.window_handles().size() == 1 && session.execute("return document.visibilityState;") == "visible";
    })) << "the splash never handed over";
    ASSERT_TRUE(wait_until([&] { return cards(session).size() == studio.catalogue().size(); }));
    install_through_card(session, id);

    start_and_leave(session, id, fs::path(launcher.install_root()) / game["installDir"].get<std::string>());

    // The card's menu from the keyboard, and its first command: check the files.
    open_menu_by_keyboard(launcher, session, id);
    xdotool(launcher, {"key", "Return"});
    ASSERT_TRUE(wait_until([&] { return session.alert_text().has_value(); }, std::chrono::seconds(60)));
    session.accept_alert();
    ASSERT_TRUE(wait_until([&] { return shows(session, id, "Lancer"); }));
    try {
        session.click(session.find("button[aria-label=\"Fermer\"]"));
    } catch (const std::exception&) {
        // The page may go with its window before the driver answers.
    }
    ASSERT_TRUE(wait_until([&] { return session.exit_code().has_value(); }));
    EXPECT_EQ(session.exit_code(), 0);

    const Json recorded = normalised_conversation(record, launcher.install_root());
    const fs::path fixture = fs::path(VELMORA_SOURCE_DIR) / "tests/shell/page-conversation.jsonl";
    if (const char* again = std::getenv("VELMORA_RECORD_CONVERSATION"); again != nullptr && std::string(again) == "1") {
        std::string text;
        for (const Json& call : recorded) text += call.dump() + "\n";
        write_file(fixture, text);
    }
    // The order of calls that run side by side may differ from run to run: compare the
    // calls of each page as a set.
    const auto by_page = [](const Json& calls) {
        std::map<std::string, std::multiset<std::string>> pages;
        for (Json call : calls) {
            const std::string page = call["page"];
            call.erase("call");
            pages[page].insert(call.dump());
        }
        return pages;
    };
    Json expected = Json::array();
    std::istringstream lines(read_file(fixture));
    for (std::string line; std::getline(lines, line);) expected.push_back(Json::parse(line));
    EXPECT_EQ(by_page(recorded), by_page(expected)) << "recorded:\n" << recorded.dump(1);
}

}  // namespace
}  // namespace velmora::e2e
