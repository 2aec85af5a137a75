// Journeys of a player through the real launcher against the demo studio: start-up,
// install, launch, update, a failed install, an outdated launcher, no studio at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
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
    std::string button;  // empty while the card shows its progress display
    std::string shown_button;
    std::string status;
    std::string shown_status;
};

std::vector<Card> cards(Session& session) {
    const Json list = session.execute(R"(
        return [...document.querySelectorAll('[data-game-id]')].map((card) => {
            const button = card.querySelector('button');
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
    session.click(session.find(selector + " button"));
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

    const auto seen = progress_seen(session);
    std::vector<int> percentages;
    for (const std::string& text : seen) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        percentages.push_back(std::stoi(m[1]));
    }
    for (const std::string& text : sampled) EXPECT_TRUE(std::regex_match(text, shape)) << text;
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
}

}  // namespace
}  // namespace velmora::e2e
