#!/usr/bin/env python3
"""Runs one table of command cases through the Linux velmora-invoke and the Windows
velmora-invoke.exe (under Wine) against the same loopback demo studio, and compares the
answers: exit code, the outcome line, and the events in order (repeated progress events
collapsed, since their number depends on timing). Texts may differ only where the
operating system words them: an "(os error N)" text is compared by its number only.

    windows-compare.py LINUX_BUILD WINDOWS_BUILD

The Wine prefix is WINEPREFIX (scripts/windows-tests.sh sets it and runs the wineserver).
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

linux_build, windows_build = (Path(a).resolve() for a in sys.argv[1:3])
linux_invoke = linux_build / "bin" / "velmora-invoke"
windows_invoke = windows_build / "bin" / "velmora-invoke.exe"
studio = linux_build / "bin" / "velmora-demo-studio"
demo_zip = linux_build / "bin" / "velmora-demo-zip"
for program in (linux_invoke, windows_invoke, studio, demo_zip):
    if not program.exists():
        sys.exit(f"windows-compare: {program} is missing (build the dev and windows presets first)")

work = Path(tempfile.mkdtemp(prefix="velmora-compare-"))
content = work / "studio"
content.mkdir()
game = work / "game"
game.mkdir()
(game / "demo.exe").write_bytes(b"MZ" + bytes(range(256)) * 64)
(game / "data").mkdir()
(game / "data" / "r\u00e9sum\u00e9.txt").write_text("caf\u00e9 " * 2000, encoding="utf-8")
for method in ("deflate", "zstd", "lzma"):
    subprocess.run([demo_zip, content / f"demo-{method}.zip", method, game], check=True)
# Bzip2 entries come from Info-ZIP's zip.
subprocess.run(["zip", "-q", "-r", "-Z", "bzip2", content / "demo-bzip2.zip", "."], cwd=game, check=True)
(content / "launcher_version.json").write_text('{"version": "2.0.0", "url": "${ORIGIN}/u.exe"}')
(content / "game-version.json").write_text('{"version": "1.1.0"}')
(content / "not-json.json").write_text("{ this is not json")
(content / "big.json").write_text(json.dumps({"version": "1", "pad": "x" * 400000}))
(content / "caf\u00e9.json").write_text('{"version": "accent"}')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
server = subprocess.Popen([studio, "--root", content, "--port", str(port)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.1)
origin = f"http://127.0.0.1:{port}"

# (name, command, arguments); ORIGIN is replaced by the studio's address, ROOT by each
# platform's install root (as the page forms destPath), so the checks and the verify after
# an install look at what it wrote.
CASES = [
    ("document", "get_version_json", {"url": "ORIGIN/launcher_version.json"}),
    ("missing document", "get_version_json", {"url": "ORIGIN/missing.json"}),
    ("not JSON", "get_version_json", {"url": "ORIGIN/not-json.json"}),
    ("three redirects", "get_version_json", {"url": "ORIGIN/redirect/3/launcher_version.json"}),
    ("too many redirects", "get_version_json", {"url": "ORIGIN/redirect/11/launcher_version.json"}),
    ("no length", "get_version_json", {"url": "ORIGIN/fault/chunked/launcher_version.json"}),
    ("cut short", "get_version_json", {"url": "ORIGIN/fault/broken/big.json"}),
    ("percent-encoded path", "get_version_json", {"url": "ORIGIN/caf%C3%A9.json"}),
    ("unencoded path", "get_version_json", {"url": "ORIGIN/caf\u00e9.json"}),
    ("not a URL", "get_version_json", {"url": "not a url"}),
    ("other scheme", "get_version_json", {"url": "ftp://127.0.0.1/x.json"}),
    ("refused", "get_version_json", {"url": "http://127.0.0.1:1/x.json"}),
    ("IDNA host", "get_version_json", {"url": "http://B\u00dccher.invalid:1/x.json"}),
    ("bad IDNA host", "get_version_json", {"url": "http://xn--a.invalid:1/x.json"}),
    ("missing argument", "get_version_json", {}),
    ("wrong argument type", "get_version_json", {"url": 5}),
    ("unknown command", "no_such_command", {}),
    ("absent game", "check_install", {"installDir": "demo", "exeName": "demo.exe"}),
    ("not a single name", "check_install", {"installDir": "../x", "exeName": "demo.exe"}),
    ("name Win32 would trim", "uninstall_game", {"installDir": "demo."}),
    ("device name", "verify_game", {"installDir": "CON.txt", "url": "ORIGIN/demo-deflate.zip"}),
    ("install deflate", "install_game", {"url": "ORIGIN/demo-deflate.zip", "destPath": "ROOTdemo", "version": "1.0.0"}),
    ("installed game", "check_install", {"installDir": "demo", "exeName": "demo.exe"}),
    ("update offered", "check_for_update", {"installDir": "demo", "updateUrl": "ORIGIN/game-version.json"}),
    ("verify", "verify_game", {"installDir": "demo", "url": "ORIGIN/demo-deflate.zip"}),
    ("uninstall", "uninstall_game", {"installDir": "demo"}),
    ("install zstd", "install_game", {"url": "ORIGIN/demo-zstd.zip", "destPath": "ROOTdemo-zstd", "version": "1"}),
    ("install lzma", "install_game", {"url": "ORIGIN/demo-lzma.zip", "destPath": "ROOTdemo-lzma", "version": "1"}),
    ("install bzip2", "install_game", {"url": "ORIGIN/demo-bzip2.zip", "destPath": "ROOTdemo-bzip2", "version": "1"}),
    ("install from 404", "install_game", {"url": "ORIGIN/missing.zip", "destPath": "ROOTdemo-404", "version": "1"}),
    ("install not a zip", "install_game", {"url": "ORIGIN/big.json", "destPath": "ROOTdemo-bad", "version": "1"}),
]

OS_ERROR = re.compile(r"[^\"{}]*\(os error (\d+)\)")


def normalise(text):
    return OS_ERROR.sub(lambda m: f"<os text> (os error {m.group(1)})", text)


def answer(output, code):
    events, outcome = [], None
    for line in output.splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            value = {"unparsed": line}
        if "event" in value:
            entry = normalise(json.dumps({"event": value["event"], "payload": value.get("payload")}, sort_keys=True))
            kind = value["event"]
            if events and events[-1][0] == kind and "progress" in kind.lower():
                continue
            events.append((kind, entry if "progress" not in kind.lower() else kind))
        else:
            outcome = normalise(json.dumps(value, sort_keys=True, ensure_ascii=False))
    return code, outcome, [e[1] for e in events]


# Both start from an empty install root: the Windows one lies in the Wine prefix.
prefix = os.environ.get("WINEPREFIX") or sys.exit("windows-compare: WINEPREFIX is not set")
shutil.rmtree(Path(prefix) / "drive_c" / "VELMORA_LAUNCHER", ignore_errors=True)
linux_home = work / "linux-data"
linux_root = f"{linux_home}/velmora-launcher/jeux/"
windows_root = "C:\\VELMORA_LAUNCHER\\jeux\\"
env_linux = dict(os.environ, XDG_DATA_HOME=str(linux_home), HOME=str(work))
env_wine = dict(os.environ, WINEDEBUG="-all")
for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    env_linux.pop(proxy, None)
    env_wine.pop(proxy, None)

failures = 0
try:
    for name, command, args in CASES:
        text = json.dumps(args, ensure_ascii=False).replace("ORIGIN", origin)
        linux_text = text.replace("ROOT", json.dumps(linux_root)[1:-1])
        windows_text = text.replace("ROOT", json.dumps(windows_root)[1:-1])
        runs = []
        for argv, env in (([linux_invoke, command, linux_text], env_linux),
                          (["timeout", "300", "wine", windows_invoke, command, windows_text], env_wine)):
            try:
                # Installs name relative folders: both run in the work folder, never the caller's.
                done = subprocess.run(argv, env=env, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=360)
                runs.append(answer(done.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), done.returncode))
            except subprocess.TimeoutExpired:
                runs.append(("timed out", None, []))
        if runs[0] == runs[1]:
            print(f"  same    {name}: exit {runs[0][0]}, {runs[0][1]}"[:160])
        else:
            failures += 1
            print(f"  DIFFER  {name}\n    linux:   {runs[0]}\n    windows: {runs[1]}")
finally:
    server.terminate()
    server.wait()
    shutil.rmtree(work, ignore_errors=True)

print(f"windows-compare: {len(CASES) - failures} of {len(CASES)} cases answered the same")
sys.exit(1 if failures else 0)
