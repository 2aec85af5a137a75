#!/usr/bin/env python3
"""The launcher under Wine with the WebView2 stand-in beside it, against the demo studio on
loopback. The stand-in plays the page from a script and logs every call; this reads the log
and the X display:
  - both windows made as the window table says (titles, client sizes, main hidden, the
    splash shown on top, no title bar), then main shown and the splash closed;
  - the page's conversation recorded on Linux (tests/shell/page-conversation.jsonl: start-up,
    install, launch of the Windows demo game, a check of the files) replayed, each answer
    equal to the Linux one; one more install whose progress events reach both pages;
  - every file of the embedded site through the app scheme: bytes, Content-Type, and for
    HTML a content-security policy that admits each inline script by its hash;
  - off-origin navigations, a new window and a download refused;
  - closing main ends the program with 0, every COM object released once;
  - short starts where the environment or a view cannot be made, the profile is still held
    by a launcher that has just ended, a renderer or the browser process exits, and an
    alert is shown (written to the error stream by the test switch);
  - the self-update's hand-over: a refused updater closes nothing; a started one ends the
    launcher with 0 once its views are closed and the browser process has ended, or once
    it has waited long enough for one that lingers.
    with_standin.py LAUNCHER STANDIN SOURCE_DIR LINUX_BUILD_DIR SITE_DIR
Exits 77 (skipped) without the Linux build's demo studio."""

import base64
import fcntl
import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ORIGIN = "http://127.0.0.1:8787"  # the windows preset's studio
INSTALL_ROOT = "C:\\VELMORA_LAUNCHER\\jeux\\"
MAIN_CLIENT = (1100, 720)
SPLASH_CLIENT = (400, 400)
# Main's readable properties once shown; None: any value (positions, focus under Wine).
READABLE = {"title": "Velmora Launcher", "theme": "dark", "scaleFactor": 1.0, "innerPosition": None,
            "outerPosition": None, "innerSize": {"width": 1100, "height": 720}, "outerSize": None,
            "isAlwaysOnTop": False, "isClosable": True, "isDecorated": False, "isEnabled": True, "isFocused": None,
            "isFullscreen": False, "isMaximizable": True, "isMaximized": False, "isMinimizable": True,
            "isMinimized": False, "isResizable": True, "isVisible": True}
TYPES = {"html": "text/html; charset=utf-8", "js": "text/javascript; charset=utf-8",
         "css": "text/css; charset=utf-8", "json": "application/json", "png": "image/png",
         "svg": "image/svg+xml", "woff2": "font/woff2"}

failures = []
passed = []


def check(condition, what):
    if condition:
        passed.append(what)
    else:
        print("FAILED  " + what)
        failures.append(what)
    return condition


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def fnv1a(data):
    value = 14695981039346656037
    for byte in data:
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


def read_log(path):
    if not path.exists():
        return []
    lines = []
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        try:
            lines.append(json.loads(line))
        except json.JSONDecodeError:
            pass  # a line being written
    return lines


def wait_until(predicate, process):
    """Waits for a condition of the log while the launcher runs (run.sh bounds its time)."""
    while not predicate():
        if process.poll() is not None:
            return predicate()
        time.sleep(0.1)
    return True


def x_windows():
    """The launcher's top-level X windows by title: geometry, mapped, decorations, states."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = {}
    for match in re.finditer(r'^\s+(0x[0-9a-f]+) "(Velmora Launcher|Chargement Velmora)": \(.*?\)\s+'
                             r'(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', tree, re.M):
        wid, title, width, height = match.group(1), match.group(2), int(match.group(3)), int(match.group(4))
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        props = subprocess.run(["xprop", "-id", wid], capture_output=True, text=True).stdout
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (\w+), (\w+), (\w+)", props)
        state = re.search(r"_NET_WM_STATE\(ATOM\) =(.*)", props)
        found[title] = {"geometry": (x, y, width, height), "mapped": "IsViewable" in info,
                        "decorations": int(motif.group(3), 16) if motif else None,
                        "states": state.group(1).strip() if state else ""}
    return found


def snapshot(lines, name):
    return next((line["windows"] for line in lines if line.get("event") == "snapshot" and line["name"] == name), None)


def by_page(windows, page):
    return next((w for w in windows if w["page"].endswith(page)), None)


def check_x(windows, x, when):
    """The X windows against the stand-in's view of the same windows."""
    splash = by_page(windows, "/splash.html")
    main = by_page(windows, "/index.html")
    if splash is not None:
        sx = x.get("Chargement Velmora")
        check(sx is not None and sx["mapped"] and sx["geometry"][2:] == SPLASH_CLIENT,
              f"{when}: the splash is mapped at 400x400 on the X display ({sx})")
        check(sx is not None and "_NET_WM_STATE_ABOVE" in sx["states"] and sx["decorations"] == 0,
              f"{when}: the splash is kept above, with no decoration at all")
    mx = x.get("Velmora Launcher")
    check(mx is not None and mx["mapped"] == main["visible"],
          f"{when}: main is {'mapped' if main['visible'] else 'unmapped'} on the X display")
    if mx is not None:
        # Wine hands the resize frame to the system: the X window is the window's rectangle
        # less that frame on every side, and no title bar, menu or buttons are asked for.
        win = main["window"]
        frame = (win["width"] - MAIN_CLIENT[0]) // 2
        expected = (win["x"] + frame, win["y"] + frame, win["width"] - 2 * frame, win["height"] - 2 * frame)
        check(mx["geometry"] == expected, f"{when}: main's X geometry {mx['geometry']} is its frame's inside {expected}")
        check(mx["decorations"] is not None and mx["decorations"] & 0x79 == 0,
              f"{when}: main asks the X display for no title bar, menu or buttons")


def with_placeholders(value, placeholders):
    """`value` with every text of `placeholders` (text: replacement) replaced, at any depth."""
    if isinstance(value, str):
        for text, replacement in placeholders.items():
            value = value.replace(text, replacement)
        return value
    if isinstance(value, list):
        return [with_placeholders(item, placeholders) for item in value]
    if isinstance(value, dict):
        return {key: with_placeholders(item, placeholders) for key, item in value.items()}
    return value


def recorded_conversation(source):
    """The page's conversation recorded from the real page on Linux against the demo studio
    (tests/shell/page-conversation.jsonl, written by the end-to-end test Conversation.*), as
    steps of this studio and install root, each with the answer Linux gave."""
    pages = {"main": "/index.html", "splashscreen": "/splash.html"}
    here = {"${ORIGIN}": ORIGIN, "${INSTALL_ROOT}": INSTALL_ROOT}
    calls = [json.loads(line) for line in (source / "tests/shell/page-conversation.jsonl").read_text().splitlines()]
    calls.sort(key=lambda call: call["call"])
    assert calls and calls[-1]["message"] == {"kind": "window", "op": "close", "label": "main"}, \
        "the recorded conversation ends with the page closing main"
    return [({"page": pages[call["page"]], "post": with_placeholders(call["message"], here)}, call["answer"])
            for call in calls]


def check_conversation(lines, steps, replayed):
    """Every native answer to a recorded call equals the one Linux gave, once this studio and
    install root are written back as placeholders."""
    back = {ORIGIN: "${ORIGIN}", INSTALL_ROOT: "${INSTALL_ROOT}"}
    answers = [line for line in lines if line.get("event") == "answer"]
    posts = [step for step in steps if "post" in step]
    recorded = {id(step): answer for step, answer in replayed}
    compared = 0
    for step, line in zip(posts, answers):
        if id(step) not in recorded:
            continue
        compared += 1
        got = with_placeholders(line.get("answer"), back)
        check(got == recorded[id(step)], f"the recorded call {json.dumps(step['post'])} is answered as on Linux "
                                         f"({json.dumps(got)}, on Linux {json.dumps(recorded[id(step)])})")
    # The last call closes main, and the program ends with it before its answer is read.
    check(compared == len(replayed) - 1,
          f"every recorded call was replayed and answered ({compared} of {len(replayed) - 1})")


def site_requests(site):
    files = sorted(p for p in site.rglob("*") if p.is_file())
    return files, [{"page": "/index.html", "fetch": "velmora://app/" + p.relative_to(site).as_posix()} for p in files]


def check_site(lines, site, files):
    answers = {line["uri"]: line for line in lines if line.get("event") == "response" and not line.get("document")}
    missing = answers.get("velmora://app/missing.js", {})
    check(missing.get("status") == 404 and missing.get("reason") == "Not Found",
          f"a file the site lacks is answered 404 Not Found ({missing.get('status')} {missing.get('reason')})")
    for path in files:
        relative = path.relative_to(site).as_posix()
        answer = answers.get("velmora://app/" + relative)
        data = path.read_bytes()
        if not check(answer is not None and answer.get("status") == 200, f"{relative} is served"):
            continue
        headers = answer["headers"]
        check(answer["size"] == len(data) and answer["fnv1a"] == fnv1a(data), f"{relative}: the file's bytes")
        kind = TYPES.get(path.suffix[1:], "application/octet-stream")
        check(headers.get("Content-Type") == kind and headers.get("X-Content-Type-Options") == "nosniff",
              f"{relative}: Content-Type {headers.get('Content-Type')}, not sniffed")
        if path.suffix == ".html":
            policy = headers.get("Content-Security-Policy", "")
            scripts = re.findall(rb"<script(?![^>]*\bsrc=)[^>]*>(.*?)</script>", data, re.S)
            hashes = ["'sha256-" + base64.b64encode(hashlib.sha256(s).digest()).decode() + "'" for s in scripts]
            check("default-src 'none'" in policy and all(h in policy for h in hashes),
                  f"{relative}: its policy refuses by default and admits its {len(hashes)} inline script(s)")


def main():
    launcher, standin, source, linux_build, site = (Path(a).resolve() for a in sys.argv[1:6])
    linux_build = Path(os.environ.get("VELMORA_LINUX_BUILD_DIR", linux_build)).resolve()
    os.environ.setdefault("WINEPREFIX", str(launcher.parent.parent / "wine-prefix"))
    studio_program = linux_build / "bin" / "velmora-demo-studio"
    if not studio_program.exists():
        print(f"skipped: needs the Linux build's demo studio ({studio_program})")
        return 77
    work = Path(tempfile.mkdtemp(prefix="velmora-standin-"))
    try:
        return run(launcher, standin, source, linux_build, site, studio_program, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def demo_content(source, linux_build):
    """The end-to-end tests' demo content of the Linux build, made here when they have not."""
    content = linux_build / "e2e-demo-content"
    if not (content / "games.json").exists():
        partial = linux_build / f"e2e-demo-content.part-{os.getpid()}"
        shutil.rmtree(partial, ignore_errors=True)
        subprocess.run(["bash", str(source / "scripts/demo-content.sh"), "make", str(partial), str(linux_build)],
                       check=True, stdout=subprocess.DEVNULL)
        try:
            partial.rename(content)
        except OSError:
            shutil.rmtree(partial, ignore_errors=True)  # another run made it first
    return content


def windows_content(source, linux_build, launcher):
    """The demo content with the first game's archive holding the Windows demo game, which
    the page launches: the Linux build's content linked, not copied, then that one archive
    made again (it is replaced, not written through the link)."""
    linux = demo_content(source, linux_build)
    content = launcher.parent.parent / "standin-demo-content"
    game = launcher.parent / "velmora-demo-game.exe"
    stamp = content / "made-with"
    if stamp.exists() and stamp.read_text() == f"{linux.stat().st_mtime_ns} {game.stat().st_mtime_ns}":
        return content
    shutil.rmtree(content, ignore_errors=True)
    subprocess.run(["cp", "-al", str(linux), str(content)], check=True)
    first = json.loads((content / "games.json").read_text())[0]["installDir"]
    document = content / "versions" / (first + ".json")
    version = json.loads(document.read_text())["version"]
    document.unlink()  # written again by the script, and never through the link
    subprocess.run(["bash", str(source / "scripts/demo-content.sh"), "publish", str(content), str(linux_build), first,
                    version], check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, VELMORA_DEMO_GAME=str(game)))
    stamp.write_text(f"{linux.stat().st_mtime_ns} {game.stat().st_mtime_ns}")
    return content


def run(launcher, standin, source, linux_build, site, studio_program, work):
    content = windows_content(source, linux_build, launcher)
    games = json.loads((content / "games.json").read_text().replace("${ORIGIN}", ORIGIN))
    first = games[0]
    app = work / "app"
    app.mkdir()
    shutil.copy(launcher, app)
    shutil.copy(standin, app / "WebView2Loader.dll")
    log = work / "log.jsonl"
    marks = {name: work / name for name in ("started", "shown")}

    invoke = lambda command, args: {"page": "/index.html", "post": {"kind": "invoke", "command": command, "args": args}}
    window = lambda op, label: {"page": "/index.html", "post": {"kind": "window", "op": op, "label": label}}
    get = lambda label, name: {"page": "/index.html",
                               "post": {"kind": "window", "op": "get", "label": label, "property": name}}
    files, fetches = site_requests(site)
    # The page's own conversation, recorded on Linux, with one more install whose progress the
    # splash sees too, before it is closed.
    replayed = recorded_conversation(source)
    second = games[1]
    second_version = json.loads((content / "versions" / (second["installDir"] + ".json")).read_text())["version"]
    show_at = next(i for i, (step, _) in enumerate(replayed) if step["post"].get("op") == "show")
    shown_at = next(i for i, (step, _) in enumerate(replayed) if step["post"].get("op") == "close") + 1
    replay = [step for step, _ in replayed]
    steps = [
        {"page": "/index.html", "snapshot": "started"},
        {"wait_file": windows_path(marks["started"])},
        *replay[:show_at],
        invoke("install_game", {"url": second["gameUrl"], "destPath": INSTALL_ROOT + second["installDir"],
                                "version": second_version}),
        {"page": "/splash.html", "wait_event": "download-progress"},
        {"page": "/index.html", "wait_event": "download-progress"},
        invoke("check_install", {"installDir": second["installDir"], "exeName": second["exeName"]}),
        *replay[show_at:shown_at],
        {"page": "/index.html", "snapshot": "shown"},
        {"wait_file": windows_path(marks["shown"])},
        *replay[shown_at:-1],
        *[get("main", name) for name in READABLE],
        window("toggleMaximize", "main"), get("main", "isMaximized"),
        window("toggleMaximize", "main"), get("main", "isMaximized"),
        window("minimize", "main"), get("main", "isMinimized"),
        window("show", "main"), get("main", "isMinimized"),
        window("setFocus", "main"), window("startDragging", "main"),
        *fetches,
        {"page": "/index.html", "fetch": "velmora://app/missing.js"},
        {"page": "/index.html", "navigate": "https://example.com/"},
        {"page": "/index.html", "navigate": "velmora://other/index.html", "frame": True},
        {"page": "/index.html", "new_window": "velmora://app/index.html"},
        {"page": "/index.html", "download": ORIGIN + "/archives/" + first["installDir"] + ".zip"},
        replay[-1],
    ]
    script = work / "script.jsonl"
    script.write_text("".join(json.dumps(step) + "\n" for step in steps))

    # The studio's port is the end-to-end tests' too: take turns with them.
    with open("/tmp/velmora-e2e.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        studio_out = open(work / "studio.out", "w+")
        studio = subprocess.Popen([str(studio_program), "--root", str(content), "--port", "8787"],
                                  stdout=studio_out, stderr=subprocess.STDOUT)
        try:
            while "listening on" not in (work / "studio.out").read_text() and studio.poll() is None:
                time.sleep(0.1)
            if not check(studio.poll() is None, "the demo studio listens on " + ORIGIN):
                print((work / "studio.out").read_text())
                return 1
            return launch(app, log, script, marks, steps, replayed, files, site, games, source)
        finally:
            studio.terminate()
            studio.wait()


def launch(app, log, script, marks, steps, replayed, files, site, games, source):
    environment = dict(os.environ, VELMORA_STANDIN_LOG=windows_path(log), VELMORA_STANDIN_SCRIPT=windows_path(script),
                       VELMORA_FAILURE_BOX="print", VELMORA_WINE_TIMEOUT="300")
    prefix = Path(environment.get("WINEPREFIX", app.parent))
    root = prefix / "drive_c" / "VELMORA_LAUNCHER" / "jeux"
    installed = [root / game["installDir"] for game in games[:2]]
    for folder in installed:
        shutil.rmtree(folder, ignore_errors=True)
    # The recorded start-up found an older version of this game on disk, as here.
    outdated = root / games[3]["installDir"]
    shutil.rmtree(outdated, ignore_errors=True)
    outdated.mkdir(parents=True)
    (outdated / games[3]["exeName"]).write_bytes(b"MZ")  # found, never started
    (outdated / ".version").write_text("0.9.0")
    with open(app.parent / "launcher.err", "w") as errors:
        process = subprocess.Popen([str(source / "tools/wine/run.sh"), str(app / "velmora-launcher.exe")],
                                   env=environment, stdout=subprocess.DEVNULL, stderr=errors, start_new_session=True)
        try:
            for name in ("started", "shown"):
                if not check(wait_until(lambda: snapshot(read_log(log), name) is not None, process),
                             f"the page reaches its '{name}' step"):
                    break
                windows = snapshot(read_log(log), name)
                check_windows(windows, name)
                # Wine maps and unmaps X windows after the call that shows or hides them.
                main = by_page(windows, "/index.html")
                settled = lambda: x_windows().get("Velmora Launcher", {}).get("mapped") == main["visible"]
                wait_until(settled, process)
                check_x(windows, x_windows(), name)
                marks[name].touch()
            status = process.wait()
        finally:
            if process.poll() is None:
                os.killpg(process.pid, 9)
    lines = read_log(log)
    print("error stream:", (app.parent / "launcher.err").read_text(errors="replace").strip())
    check(status == 0, f"closing main ends the launcher with 0 (got {status})")
    check_options(lines)
    check_answers(lines, games)
    check_conversation(lines, steps, replayed)
    check_site(lines, site, files)
    check_refusals(lines)
    exit_report = next((line for line in lines if line.get("event") == "exit"), None)
    check(exit_report is not None and exit_report["steps_run"] == len(steps), "the stand-in ran every step")
    check(exit_report is not None and exit_report["unreleased"] == [] and exit_report["released_too_often"] == [],
          f"every COM object released exactly once ({exit_report and exit_report['unreleased']})")
    check(not any("not implemented" == line.get("call") or "refused" in line for line in lines),
          "no call outside what the stand-in implements, none from another thread")
    check(all(folder.is_dir() for folder in installed), "both games were installed under C:\\VELMORA_LAUNCHER\\jeux\\")
    end_started_game(installed[0])
    for folder in installed + [outdated]:
        shutil.rmtree(folder, ignore_errors=True)
    check_failures(app, source)
    check_self_update(app, source)
    print(f"{len(passed)} checks passed, {len(failures)} failed")
    return 1 if failures else 0


def end_started_game(folder):
    """The Windows demo game the page launched writes its process id to started.log; it
    outlives the launcher, as a game does, and is ended here."""
    started = folder / "started.log"
    check(wait_until_file(started), "the launched game started in its folder")
    pid = started.read_text().split()[0] if started.exists() else ""
    if pid.isdigit():
        subprocess.run(["wine", "taskkill", "/F", "/PID", pid], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)


def wait_until_file(path, tries=300):
    for _ in range(tries):
        if path.exists() and path.read_text(errors="replace").strip():
            return True
        time.sleep(0.1)
    return False


# The program ends with its last window.
CLOSE_BOTH = [{"page": "/index.html", "post": {"kind": "window", "op": "close", "label": label}}
              for label in ("splashscreen", "main")]
REPORT = "error while running the Velmora Launcher application: "


def events(lines, name):
    return [line for line in lines if line.get("event") == name]


# Short starts with a failure injected by the stand-in, or a page that exits:
# (case, VELMORA_STANDIN_FAIL, page steps, exit status, texts on the error stream, log check)
FAILURES = [
    ("environment creation fails", "environment=80004005", [], 1,
     [REPORT + "cannot start the WebView2 runtime: ", "(HRESULT 0x80004005)",
      "failure box (ok): Velmora Launcher n'a pas pu démarrer."],
     lambda lines: len(events(lines, "environment created")) == 1),
    ("a profile still held is asked for again", "environment=8007139F*2", CLOSE_BOTH, 0, [],
     lambda lines: [l["result"] for l in events(lines, "environment created")] == [0x8007139F, 0x8007139F, 0]),
    ("the splash's view cannot be made", "controller=80004005", [], 1,
     [REPORT + "cannot create the webview of window `splashscreen`: ", "(HRESULT 0x80004005)"],
     lambda lines: not any(l.get("call") == "Navigate" for l in lines)),
    ("an alert, then a renderer that exits and is reloaded", None,
     [{"page": "/index.html", "alert": "Le jeu est installé"}, {"page": "/index.html", "process_failed": "renderer"},
      *CLOSE_BOTH], 0,
     ["alert box: Le jeu est installé"],
     lambda lines: any(l.get("call") == "Reload" for l in lines) and events(lines, "dialog closed")
     and [l["page"] for l in events(lines, "document")].count("velmora://app/index.html") == 2),
    ("the browser process exits", None, [{"page": "/index.html", "process_failed": "browser"}], 1,
     [REPORT + "the WebView2 runtime's browser process has ended",
      "failure box (ok): Le moteur web de Velmora Launcher s'est arrêté"],
     lambda lines: len([l for l in lines if l.get("call") == "Close"]) == 2),
]


def short_start(app, source, work, steps, switches):
    """The launcher run once in a fresh `work` folder (its working folder too) with the
    stand-in playing `steps`; `switches` adds the stand-in's own variables. The ended
    process (its error stream kept) and the stand-in's log."""
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    (work / "script.jsonl").write_text("".join(json.dumps(step) + "\n" for step in steps))
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("VELMORA_STANDIN_FAIL", "VELMORA_STANDIN_BROWSER_LINGER")}
    environment.update(VELMORA_STANDIN_LOG=windows_path(work / "log.jsonl"),
                       VELMORA_STANDIN_SCRIPT=windows_path(work / "script.jsonl"), VELMORA_FAILURE_BOX="print",
                       VELMORA_WINE_TIMEOUT="120", **switches)
    ended = subprocess.run([str(source / "tools/wine/run.sh"), str(app / "velmora-launcher.exe")], env=environment,
                           cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return ended, read_log(work / "log.jsonl")


def check_failures(app, source):
    for case, injected, steps, status, texts, log_check in FAILURES:
        ended, lines = short_start(app, source, app.parent / "failure", steps,
                                   {"VELMORA_STANDIN_FAIL": injected} if injected else {})
        errors = ended.stderr.decode(errors="replace").replace("\r", "")
        report = next((line for line in lines if line.get("event") == "exit"), {})
        check(ended.returncode == status, f"{case}: exit status {ended.returncode}, expected {status}")
        for text in texts:
            check(text in errors, f"{case}: the error stream says '{text}' ({errors.strip()})")
        check(log_check(lines), f"{case}: the calls the stand-in saw")
        check(report.get("unreleased") == [] and report.get("released_too_often") == []
              and report.get("steps_run") == len(steps),
              f"{case}: every step run, every object released once ({report})")


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# The self-update from the page: (case, VELMORA_STANDIN_BROWSER_LINGER in ms or None for the
# stand-in's 1 s, updaters asked for in turn, whether the browser process ends in time).
SELF_UPDATES = [
    ("self-update", None, ["unsigned.exe", "good.exe"], True),
    ("self-update with a lingering browser process", "600000", ["good.exe"], False),
]


def check_self_update(app, source):
    """Each SELF_UPDATES case in a short start, the updaters served from a loopback server:
    the launcher's build's stand-in updaters, signed by the identity it pins (WindowsTestSigning)."""
    updaters = Path(sys.argv[1]).resolve().parent.parent / "signed-updaters"
    if not check((updaters / "good.exe").is_file() and (updaters / "unsigned.exe").is_file(),
                 f"the build's signed test updaters are in {updaters}"):
        return
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietFiles, directory=str(updaters)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for case, linger, names, ends in SELF_UPDATES:
            work = app.parent / "self-update"
            steps = [{"page": "/index.html", "post": {"kind": "invoke", "command": "update_launcher",
                                                      "args": {"url": f"http://127.0.0.1:{server.server_port}/{name}"}}}
                     for name in names]
            # The updater is written to the launcher's working folder.
            ended, lines = short_start(app, source, work, steps,
                                       {"VELMORA_STANDIN_BROWSER_LINGER": linger} if linger else {})
            check_hand_over(case, lines, ended.returncode, "unsigned.exe" in names, ends)
            updater = work / "VELMORALAUNCHER_UPDATE.exe"
            check(updater.is_file() and updater.read_bytes() == (updaters / "good.exe").read_bytes(),
                  f"{case}: the signed updater is written to the launcher's working folder")
    finally:
        server.shutdown()
        server.server_close()


def check_hand_over(case, lines, status, refused_first, ends):
    answers = [line for line in lines if line.get("event") == "answer"]
    closes = [i for i, line in enumerate(lines) if line.get("call") == "Close"]
    browser_ended = [i for i, line in enumerate(lines) if line.get("event") == "browser process ended"]
    check(status == 0, f"{case}: the launcher ends with 0 (got {status})")
    check(events(lines, "browser process started") and not any("error" in line for line in lines),
          f"{case}: the stand-in started its browser process")
    if refused_first:
        refused = answers[0].get("answer", {}).get("error", "") if answers else ""
        check(refused.startswith("the downloaded updater failed verification: "),
              f"{case}: an unsigned updater is refused ({refused})")
        check(answers and (not closes or closes[0] > lines.index(answers[0])),
              f"{case}: the refused updater closes nothing")
    check(sorted(lines[i]["page"] for i in closes) == ["velmora://app/index.html", "velmora://app/splash.html"],
          f"{case}: the started updater has both views closed ({[lines[i] for i in closes]})")
    if ends:
        check(len(browser_ended) == 1 and closes and browser_ended[0] > closes[-1],
              f"{case}: the launcher ends after the browser process, which ends after the views")
    else:
        check(not browser_ended, f"{case}: the launcher ends after its bounded wait, the browser process still running")


def check_options(lines):
    options = next((line for line in lines if line.get("event") == "options"), {})
    check(options.get("target_version") == "110.0.1587.40" and options.get("browser_arguments") == ""
          and options.get("language") == "" and options.get("single_sign_on") is False,
          f"the environment asks for runtime 110.0.1587.40 and keeps the other defaults ({options})")
    check(options.get("schemes") == [{"scheme": "velmora", "secure": True, "authority": True,
                                      "origins": ["velmora://app"]}],
          "the app scheme is registered secure, with its host, for the app origin only")


def check_windows(windows, when):
    main = by_page(windows, "/index.html")
    splash = by_page(windows, "/splash.html")
    if when == "started":
        check(splash is not None and splash["title"] == "Chargement Velmora" and splash["visible"] and splash["topmost"],
              "started: the splash is shown on top, titled 'Chargement Velmora'")
        check(splash is not None and (splash["client"]["width"], splash["client"]["height"]) == SPLASH_CLIENT
              and splash["background"] == [0, 0, 0, 0], "started: the splash's client area is 400x400, see-through")
        check(main is not None and not main["visible"], "started: main is made hidden")
    else:
        check(splash is None, "shown: the splash is closed")
        check(main is not None and main["visible"], "shown: main is shown")
    check(main is not None and main["title"] == "Velmora Launcher" and main["dpi"] == 96 and not main["caption"],
          f"{when}: main is titled 'Velmora Launcher', at 96 DPI, without a caption")
    check(main is not None and (main["client"]["width"], main["client"]["height"]) == MAIN_CLIENT
          and main["view"] == main["client"] and main["background"] == [255, 18, 18, 18],
          f"{when}: main's client area is 1100x720, its view fills it on #121212")


def check_answers(lines, games):
    answers = [line for line in lines if line.get("event") == "answer"]
    by_command = {}
    for line in answers:
        message = line["message"]
        key = message.get("command") or message["op"] + (":" + message["property"] if "property" in message else "")
        by_command.setdefault(key, []).append(line.get("answer"))
    check(by_command.get("list") == [{"ok": [{"label": "main"}, {"label": "splashscreen"}]}],
          "the page lists both windows")
    launcher_version = by_command.get("get_version_json", [{}])[0].get("ok")
    check(isinstance(launcher_version, str) and json.loads(launcher_version).get("version"),
          "the launcher's version document is answered")
    catalogue = by_command.get("get_games_list", [{}])[0].get("ok")
    check(isinstance(catalogue, str) and [g["installDir"] for g in json.loads(catalogue)] == [g["installDir"] for g in games],
          "the catalogue is answered with the studio's games")
    check(by_command.get("check_install", [])[-1:] == [{"ok": True}], "the game installed at start-up is found")
    check(by_command.get("install_game") == [{"ok": "Installation terminée"}] * 2,
          f"both installs succeed ({by_command.get('install_game')})")
    check(by_command.get("show", [])[:1] == [{"ok": None}] and by_command.get("close", [None])[0] == {"ok": None},
          "main is shown and the splash closed on the page's word")
    for name, expected in READABLE.items():
        answer = by_command.get("get:" + name, [{}])[0]
        check("ok" in answer and (expected is None or answer["ok"] == expected),
              f"main's {name} reads {answer} (expected {expected})")
    check(by_command.get("get:isMaximized", [])[1:] == [{"ok": True}, {"ok": False}]
          and by_command.get("toggleMaximize") == [{"ok": None}] * 2, "main maximizes and is restored")
    check(by_command.get("get:isMinimized", [])[1:] == [{"ok": True}, {"ok": False}],
          "main minimizes and is shown again")
    check(by_command.get("setFocus") == [{"ok": None}], "main takes the focus")
    check(by_command.get("startDragging") == [{"error": "no pointer press to move the window from"}],
          "a drag without a held press is refused")
    seen = {line["page"].rsplit("/", 1)[-1] for line in lines if line.get("event") == "event seen"}
    check(seen == {"splash.html", "index.html"}, f"progress events reach both pages ({sorted(seen)})")


def check_refusals(lines):
    navigations = {line["uri"]: line["cancelled"] for line in lines
                   if line.get("event") in ("NavigationStarting", "FrameNavigationStarting")}
    check(navigations.get("https://example.com/") is True and navigations.get("velmora://other/index.html") is True,
          "navigations off the app origin are cancelled, in the page and in frames")
    check(navigations.get("velmora://app/index.html") is False, "the app's own pages load")
    check(any(line.get("event") == "NewWindowRequested" and line["handled"] for line in lines),
          "a new window is handled with none opened")
    check(any(line.get("event") == "DownloadStarting" and line["cancelled"] for line in lines),
          "a download is cancelled")


if __name__ == "__main__":
    sys.exit(main())
