#!/usr/bin/env python3
"""Runs the README's snippets, so that what a reader pastes works.

Every ```ini block is appended to the demo configuration and read by
`tarnwick --check`, which must find no problem. Every line of every ```sh
block is either run, in README order, or named in SKIPPED with the reason it
can't run here (root, the outside network, a service manager, minutes of
load); a line that is neither fails, so a new snippet can't go stale unseen.

Lines run in a private home, against the demo configuration's proxy started
by this script: `PORT` is its port, `./tarnwick` runs in its program folder,
other relative paths in a folder that links to the sources and the build,
`tarnwick` is the built program. A line's comment that names an HTTP status
(e.g. "302", "403 Forbidden") must find that status in the line's output,
and one that quotes a text in single quotes, that text; any other line must
exit 0.

Usage: readme_snippets_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# (pattern, reason): lines this test does not run.
SKIPPED = [
    (r"^bash scripts/demo\.sh", "runs until Ctrl-C; the demo's proxy is started here instead"),
    (r"^DEMO_DESKTOP=1 ", "changes this desktop's proxy settings"),
    (r"^bash scripts/test\.sh", "the test runs themselves, this one among them"),
    (r"^FUZZ_SECONDS=", "the fuzz run, part of scripts/test.sh"),
    (r"^bash scripts/package\.sh", "builds the package; scripts/test.sh package runs it"),
    (r"apt-get (install|remove|purge)", "installs into the machine; scripts/test.sh package does"),
    (r"^sudo ", "needs root and changes the machine"),
    (r"^systemctl ", "needs the user's service manager; scripts/test.sh package verifies the unit"),
    (r"^bash bench/", "a timed load run of minutes"),
    (r"^\./build/bench/", "a benchmark run"),
    (r"neverssl\.com|https://example\.org/", "reaches a site on the Internet"),
]

STATUS = re.compile(r"\b([1-5]\d\d)\b")
QUOTED = re.compile(r"'([^']+)'")
DEMO_FILES = ["tarnwick.ini", "white.txt", "black.txt", "black_url.txt", "danger.txt",
              "danger_url.txt", "danger_img.txt", "blocked.gif", "inject.js"]


def fenced_blocks(text):
    """(language, [lines]) of every fenced block."""
    blocks, language, lines = [], None, []
    for line in text.splitlines():
        if line.startswith("```"):
            if language is None:
                language, lines = line[3:].strip() or "text", []
            else:
                blocks.append((language, lines))
                language = None
        elif language is not None:
            lines.append(line)
    return blocks


def shell_lines(lines):
    """Logical command lines (continuations joined), each with its comment."""
    out, pending = [], ""
    for line in lines:
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        whole = (pending + line).strip()
        pending = ""
        if not whole or whole.startswith("#"):
            continue
        # The comment: a " #" outside quotes.
        command, comment, quote = whole, "", None
        for i, c in enumerate(whole):
            if c in "'\"" and quote in (None, c):
                quote = None if quote == c else c
            elif c == "#" and quote is None and i > 0 and whole[i - 1] == " ":
                command, comment = whole[:i].rstrip(), whole[i + 1:].strip()
                break
        out.append((command, comment))
    return out


class Demo:
    """The demo configuration's proxy in a private home."""

    def __init__(self, source, build, root):
        self.root = root
        self.prog = os.path.join(root, "program")
        self.home = os.path.join(root, "home")
        self.checkout = os.path.join(root, "checkout")
        self.bin = os.path.join(root, "bin")
        for d in (self.prog, self.home, self.checkout, self.bin, os.path.join(root, "run"),
                  os.path.join(root, "tmp")):
            os.makedirs(d, exist_ok=True)
        for name in DEMO_FILES:
            shutil.copy(os.path.join(source, "demo", name), self.prog)
        shutil.copytree(os.path.join(source, "demo", "pages"), os.path.join(self.prog, "pages"))
        self.tarnwick = os.path.join(build, "app", "tarnwick")
        shutil.copy(self.tarnwick, self.prog)
        os.symlink(self.tarnwick, os.path.join(self.bin, "tarnwick"))
        for name in os.listdir(source):
            if not name.startswith(".") and not name.startswith("build"):
                os.symlink(os.path.join(source, name), os.path.join(self.checkout, name))
        os.symlink(build, os.path.join(self.checkout, "build"))
        # What the release steps pack: an installation's files.
        os.makedirs(os.path.join(self.checkout, "source"))
        with open(os.path.join(self.checkout, "Ombrel.exe"), "w") as f:
            f.write("#!/bin/sh\n")
        with open(os.path.join(self.checkout, "source", "update-key.pem"), "w") as f:
            f.write("a release's files\n")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "TMPDIR": os.path.join(root, "tmp"),
            "GSETTINGS_BACKEND": "memory",
            "XDG_CURRENT_DESKTOP": "",
            "DBUS_SESSION_BUS_ADDRESS": "",
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        })
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env["no_proxy"] = "127.0.0.1"
        self.proxy = None
        self.port = None

    def start(self):
        self.proxy = subprocess.Popen(["./tarnwick"], cwd=self.prog, env=self.env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proxy.stdout.readline().decode()
        match = re.fullmatch(r"Tarnwick listening on 127\.0\.0\.1:(\d+)\n", line)
        if not match:
            raise SystemExit("the demo's proxy did not start: %r" % line)
        self.port = match.group(1)

    def stop(self):
        if self.proxy is not None and self.proxy.poll() is None:
            self.proxy.send_signal(signal.SIGTERM)
            try:
                self.proxy.wait(10)
            except subprocess.TimeoutExpired:
                self.proxy.kill()
                self.proxy.wait()

    def run(self, command):
        command = command.replace("PORT", self.port)
        cwd = self.prog if command.startswith("./tarnwick") else self.checkout
        return subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=cwd, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)


def check_ini(demo, number, lines):
    """The block in the demo's configuration must read without a problem."""
    folder = os.path.join(demo.root, "ini%d" % number)
    shutil.copytree(demo.prog, folder, ignore=shutil.ignore_patterns("out", "err"))
    with open(os.path.join(folder, "tarnwick.ini"), "ab") as ini:
        ini.write(("\r\n".join(lines) + "\r\n").encode())
    result = subprocess.run(["./tarnwick", "--check"], cwd=folder, env=demo.env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    report = result.stdout.decode(errors="replace")
    if result.returncode != 0 or "no problem found" not in report:
        return ["ini block %d:\n%s\n--check said:\n%s" % (number, "\n".join(lines), report)]
    return []


def main():
    # As root (CI), everything runs in a network namespace of its own with
    # only a loopback, so no line can reach past this machine whatever the
    # README says.
    if os.geteuid() == 0 and not os.environ.get("README_SNIPPETS_NETNS"):
        os.environ["README_SNIPPETS_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable] + sys.argv)
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        blocks = fenced_blocks(f.read())
    failures, ran, skipped = [], 0, 0
    root = tempfile.mkdtemp(prefix="readme-snippets-")
    demo = Demo(source, build, root)
    try:
        demo.start()
        ini_number = 0
        for language, lines in blocks:
            if language == "ini":
                ini_number += 1
                failures += check_ini(demo, ini_number, lines)
                continue
            if language != "sh":
                continue
            for command, comment in shell_lines(lines):
                reason = next((r for p, r in SKIPPED if re.search(p, command)), None)
                if reason is not None:
                    skipped += 1
                    print("skipped: %s  (%s)" % (command, reason))
                    continue
                result = demo.run(command)
                ran += 1
                output = result.stdout.decode(errors="replace")
                wanted = STATUS.findall(comment)
                texts = QUOTED.findall(comment)
                problem = None
                if wanted and not any(re.search(r"\b%s\b" % w, output) for w in wanted):
                    problem = "no %s in its output" % " or ".join(wanted)
                elif not wanted and result.returncode != 0:
                    problem = "exit status %d" % result.returncode
                elif any(t not in output for t in texts):
                    problem = "its output lacks %s" % " or ".join(repr(t) for t in texts)
                print("%s: %s" % ("FAILED" if problem else "ran", command))
                if problem:
                    failures.append("%s: %s\n%s" % (command, problem, output[-2000:]))
    finally:
        demo.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("%d lines ran, %d skipped" % (ran, skipped))
    for failure in failures:
        print("\nREADME snippet failed: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
