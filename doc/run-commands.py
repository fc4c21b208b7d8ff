#!/usr/bin/env python3
"""Runs every command block of the pages in a fresh clone: a page cannot drift from the tree.

  run-commands.py [--repo DIR] [--keep] [PAGE...]

A fenced block whose info string starts with `sh` is a command block; one that starts with
`console` is a session, whose commands (each line after a `$ ` prompt, with the lines that
finish its quotes) run, while its output is not compared (it holds times); every
other block (plain ``` for output, a file's lines or a usage line; sql, cpp, cmake) is not run.
A plain block that reads as a command or a session fails the check: each is marked one way or
the other. After `sh` or `console` come settings, each NAME=VALUE:
  cwd=DIR        run in DIR (relative to the clone's root) instead of the root
  server=NAME    needs that server, which the check starts: journald (a private one, in a
                 mount namespace of its own with a /run of its own; without root the
                 block is skipped, and counted)
  timeout=SECONDS instead of 900
  skip=REASON    not run; the reason, all the rest of the line, is counted and shown
The blocks run one after another in page order (README.md, then doc/*.md, then
benchmarks/README.md; or the pages given, relative to the clone), in ONE clone of DIR's
commit (HEAD; by default the repository this script lies in: what is not committed is not
seen), so that later blocks reuse the build trees of earlier ones. Each runs as
`bash -e FILE` with standard input from /dev/null (so `app` ends at once, and a network
saver, which connects at its first message, needs no server), HOME a folder of the check's
own and $HOME/.local/bin first on PATH (as Debian's ~/.profile puts it once it exists). The first
block that fails or runs out of time stops the check, which names the page, the line and
the block's first line, shows its output, and keeps the clone (its path is shown).
"""

import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

COMMAND_LANGUAGES = {"sh", "console"}
# A plain block that starts with one of these reads as a command, unless it is a usage line
# (its optional or placeholder parts in [] or <>): it must be marked one way or the other.
COMMAND_WORDS = {"(cd", "(mkdir", "app", "./app", "apt-get", "cd", "cmake", "ctest", "g++",
                 "git", "journalctl", "ln", "make", "mkdir", "openssl", "python3", "sqlite3",
                 "sudo", "tr"}
DEFAULT_TIMEOUT = 900
SERVERS = {"journald"}
OUTPUT_SHOWN = 200  # lines of a failed block's output


class Block:
    def __init__(self, page, line, info, text):
        self.page = page
        self.line = line  # of the opening fence, from 1
        self.text = text
        self.language = info.split()[0] if info.split() else ""
        self.cwd = "."
        self.server = None
        self.timeout = DEFAULT_TIMEOUT
        self.skip = None
        rest = info[len(self.language):].strip()
        while rest:
            setting, _, after = rest.partition(" ")
            name, equals, value = setting.partition("=")
            if not equals or not value:
                raise ValueError(f"{self.where()}: '{setting}' is no NAME=VALUE setting")
            if name == "skip":
                self.skip = rest[len("skip="):].strip()
                break
            if name == "cwd":
                self.cwd = value
            elif name == "server":
                if value not in SERVERS:
                    known = ", ".join(sorted(SERVERS))
                    raise ValueError(f"{self.where()}: no server '{value}' (known: {known})")
                self.server = value
            elif name == "timeout":
                self.timeout = int(value)
            else:
                raise ValueError(f"{self.where()}: unknown setting '{name}'")
            rest = after.strip()

    def reads_as_command(self):
        first = self.first_line()
        word = first.split()[0] if first.split() else ""
        looks = (word in COMMAND_WORDS or word.startswith(("scripts/", "benchmarks/", "build")))
        usage = any(mark in first for mark in "[<")
        return not self.language and (first.startswith("$ ") or (looks and not usage))

    def script(self):
        """What runs: the block, or a session's commands without their prompts and output."""
        if self.language != "console":
            return self.text
        commands = []
        command = None
        for line in self.text.splitlines():
            if command is not None:
                command += "\n" + line
            elif line.startswith("$ "):
                command = line[2:]
            else:
                continue  # output
            try:
                shlex.split(command)
            except ValueError:
                continue  # its quotes go on in the next line
            commands.append(command)
            command = None
        if command is not None:
            raise ValueError(f"{self.where()}: the session's last command never ends")
        return "\n".join(commands) + "\n"

    def where(self):
        return f"{self.page}:{self.line}"

    def first_line(self):
        text = self.text if self.language != "console" else self.script()
        lines = [line for line in text.splitlines() if line.strip()]
        return lines[0].strip() if lines else "(empty)"


def blocks_of(page, text):
    """The fenced blocks of a page: (opening line, info string, text)."""
    found = []
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.lstrip()
        if fence is None:
            for mark in ("```", "~~~"):
                if stripped.startswith(mark):
                    width = len(stripped) - len(stripped.lstrip(mark[0]))
                    fence = (mark[0] * width, number, stripped[width:].strip(), [])
                    break
        elif stripped.rstrip() == fence[0]:
            found.append(Block(page, fence[1], fence[2], "\n".join(fence[3]) + "\n"))
            fence = None
        else:
            fence[3].append(line)
    if fence is not None:
        raise ValueError(f"{page}:{fence[1]}: the block is never closed")
    return found


class PrivateJournald:
    """A journald of the check's own: a mount namespace kept by a sleeping process, with a
    /run of its own bound over the machine's, so that the machine's journal is never touched."""

    def __init__(self, folder):
        self.folder = folder
        self.holder = None
        self.journald = None

    @staticmethod
    def unavailable():
        if os.geteuid() != 0:
            return "needs root for a private mount namespace and a journald of its own"
        for tool in ("/lib/systemd/systemd-journald", "/usr/bin/journalctl"):
            if not os.access(tool, os.X_OK):
                return f"needs {tool} (Debian: systemd)"
        for tool in ("unshare", "nsenter"):
            if shutil.which(tool) is None:
                return f"needs {tool} (Debian: util-linux)"
        return None

    def enter(self, cwd="/"):
        # Entering a mount namespace moves to its root: the folder is named again.
        return ["nsenter", "-t", str(self.holder.pid), "-m", f"--wd={cwd}", "--"]

    def start(self):
        run = os.path.join(self.folder, "run")
        os.makedirs(run, mode=0o755)
        os.chmod(run, 0o755)
        config = "[Journal]\\nStorage=volatile\\nRateLimitBurst=0\\nReadKMsg=no\\n"
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             f"mount --bind '{run}' /run && mkdir -p /run/systemd/journald.conf.d && "
             f"printf '{config}' >/run/systemd/journald.conf.d/check.conf && echo ready && "
             "exec sleep 86400"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, start_new_session=True)
        if self.holder.stdout.readline().strip() != "ready":
            raise RuntimeError("cannot make a mount namespace with a /run of its own")
        log = open(os.path.join(self.folder, "journald.out"), "w")
        # A session of its own: a signal for the check's group must not end it.
        self.journald = subprocess.Popen(
            self.enter() + ["/lib/systemd/systemd-journald"], stdin=subprocess.DEVNULL,
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            env=dict(os.environ, SYSTEMD_LOG_TARGET="console"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if subprocess.run(self.enter() + ["journalctl", "--sync"], stdin=subprocess.DEVNULL,
                              capture_output=True, check=False).returncode == 0:
                return
            time.sleep(0.05)  # between attempts; the deadline bounds the wait
        with open(os.path.join(self.folder, "journald.out")) as out:
            raise RuntimeError("journald did not answer a sync within 10 s:\n" + out.read())

    def stop(self):
        for process, grace in ((self.journald, 10), (self.holder, 5)):
            if process is None:
                continue
            process.terminate()
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def run_block(block, clone, env, journald, logs, number):
    script = os.path.join(logs, f"{number:03d}.sh")
    with open(script, "w") as out:
        out.write(block.script())
    output_path = os.path.join(logs, f"{number:03d}.out")
    cwd = os.path.join(clone, block.cwd)
    if not os.path.isdir(cwd):
        return f"its folder {block.cwd} is not there (cwd=)", output_path
    command = ["bash", "-e", script]
    if block.server == "journald":
        command = journald.enter(cwd) + command
    with open(output_path, "w") as output:
        # A group of its own, so that a block that runs out of time is ended with all it started.
        child = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                 stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = child.wait(block.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            return f"ran out of its {block.timeout} s", output_path
    if status != 0:
        return f"exit status {status}", output_path
    return None, output_path


def command_blocks(clone, pages):
    """The command blocks of the pages (by default all of them), in page order."""
    pages = pages or (["README.md"] +
                      sorted("doc/" + name for name in os.listdir(os.path.join(clone, "doc"))
                             if name.endswith(".md")) +
                      ["benchmarks/README.md"])
    blocks = []
    for page in pages:
        with open(os.path.join(clone, page)) as text:
            blocks += blocks_of(page, text.read())
    unmarked = [block for block in blocks if block.reads_as_command()]
    if unmarked:
        raise ValueError("these plain blocks read as commands: mark each ```sh (or ```console) "
                         "to run it, or add skip=REASON\n" +
                         "\n".join(f"  {block.where()}: {block.first_line()}"
                                   for block in unmarked))
    return [block for block in blocks if block.language in COMMAND_LANGUAGES]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repo", default=os.path.dirname(here),
                        help="the repository whose HEAD is cloned (default: this script's)")
    parser.add_argument("--keep", action="store_true", help="keep the clone when all pass")
    parser.add_argument("pages", nargs="*", help="pages relative to the clone's root")
    args = parser.parse_args()

    done = subprocess.run(["git", "-C", args.repo, "rev-parse", "HEAD"], capture_output=True,
                          text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"run-commands.py: no commit to clone in {args.repo}: {done.stderr.strip()}")
    commit = done.stdout.strip()

    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="app-run-commands-")
    clone = os.path.join(folder, "clone")
    home = os.path.join(folder, "home")
    logs = os.path.join(folder, "blocks")
    try:
        os.makedirs(home)
        os.makedirs(logs)
        subprocess.run(["git", "clone", "--quiet", "--no-checkout", args.repo, clone], check=True)
        subprocess.run(["git", "-C", clone, "checkout", "--quiet", "--detach", commit], check=True)
        print(f"a fresh clone of {commit[:12]} in {clone}", flush=True)
        blocks = command_blocks(clone, args.pages)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        shutil.rmtree(folder, ignore_errors=True)
        sys.exit(f"run-commands.py: {error}")

    env = dict(os.environ, HOME=home,
               PATH=os.path.join(home, ".local", "bin") + os.pathsep + os.environ.get("PATH", ""))
    journald = PrivateJournald(folder)
    journald_unavailable = PrivateJournald.unavailable()
    ran = 0
    skipped = {}  # reason: [blocks]
    failure = None
    try:
        for number, block in enumerate(blocks, 1):
            reason = block.skip
            if reason is None and block.server == "journald" and journald_unavailable:
                reason = journald_unavailable
            if reason is not None:
                skipped.setdefault(reason, []).append(block)
                print(f"skip {block.where()}: {block.first_line()} ({reason})", flush=True)
                continue
            if block.server == "journald" and journald.journald is None:
                journald.start()
            began = time.monotonic()
            print(f"run  {block.where()}: {block.first_line()}", flush=True)
            failed, output = run_block(block, clone, env, journald, logs, number)
            print(f"     {'FAILED' if failed else 'ok'} in {time.monotonic() - began:.0f} s",
                  flush=True)
            if failed:
                failure = (block, failed, output)
                break
            ran += 1
    finally:
        journald.stop()

    took = time.monotonic() - started
    if failure:
        block, failed, output = failure
        with open(output, errors="replace") as out:
            lines = out.read().splitlines()
        shown = (f" (the last {OUTPUT_SHOWN} of {len(lines)} lines)"
                 if len(lines) > OUTPUT_SHOWN else "")
        print(f"\n{block.where()}: the block that starts with\n  {block.first_line()}\n"
              f"failed ({failed}); its output{shown}:", file=sys.stderr)
        print("\n".join(lines[-OUTPUT_SHOWN:]), file=sys.stderr)
        print(f"\nthe clone, its build trees and each block's output are kept in {folder}",
              file=sys.stderr)
        sys.exit(1)
    count = sum(len(group) for group in skipped.values())
    print(f"\n{ran} command blocks ran, {count} skipped, in {took:.0f} s")
    for reason, group in skipped.items():
        print(f"  skipped {len(group)}: {reason}: " + ", ".join(block.where() for block in group))
    if args.keep:
        print(f"kept: {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
