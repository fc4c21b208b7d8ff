#!/usr/bin/env python3
"""Keeps the man page, the README's reference part and the program in step.

  check-docs.py README MANPAGE APP SAVER SAVERS_SOURCE_DIR

Fails, naming each difference, when
  - `man --warnings` has anything to say about the page;
  - the usage line, prompts or dialogue lines the program prints are missing from either text;
  - the exit statuses in the README's table and the page's EXIT STATUS differ, or a signal's
    status in that table differs from the page's SIGNALS;
  - the savers in the README's saver table and the page's SAVERS differ, a folder in the
    source that builds a saver is in neither, or an argument form in the table is missing
    from the page.
"""

import os
import re
import subprocess
import sys
import tempfile

problems = []


def problem(text):
    problems.append(text)


def render(page, width):
    env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    try:
        done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                              text=True, env=env, check=False)
    except FileNotFoundError:
        sys.exit("check-docs.py needs man (Debian: man-db, groff-base)")
    if done.returncode != 0 or done.stderr:
        problem(f"man --warnings -l {page} (MANWIDTH={width}):\n{done.stderr}")
    # Plain hyphens, whichever the formatter chose.
    return re.sub("[\u2010\u2011\u2212]", "-", done.stdout)


def man_sections(text):
    """Top-level sections of the rendered page, by heading."""
    sections = {}
    name = None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            name = line
            sections[name] = []
        elif name:
            sections[name].append(line)
    return {key: "\n".join(lines) for key, lines in sections.items()}


def man_tags(source, section):
    """The .TP tags of one section of the page's source, as written after .B."""
    tags = []
    inside = False
    lines = source.splitlines()
    for number, line in enumerate(lines):
        if line.startswith(".SH"):
            inside = line[3:].strip().strip('"') == section
        elif inside and line == ".TP" and number + 1 < len(lines):
            tags.append(re.sub(r"^\.B\s+", "", lines[number + 1]).replace("\\", ""))
    return tags


def readme_table(readme, header):
    """Rows (lists of cells) of the first README table with a column named header."""
    rows = []
    found = False
    previous = ""
    for line in readme.splitlines():
        if found and not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not found and line.startswith("|") and not previous.startswith("|"):
            found = header in cells
        elif found and not all(re.fullmatch(r":?-+:?", cell) for cell in cells):
            rows.append(cells)
        previous = line
    if not found:
        problem(f"the README has no table with a column '{header}'")
    return rows


def program_texts(app, saver):
    """The usage line and every line or prompt of a short dialogue, as the program prints them."""
    with tempfile.TemporaryDirectory() as folder:
        os.symlink(saver, os.path.join(folder, "libsaver.so"))
        usage = subprocess.run([app], capture_output=True, text=True, cwd=folder, check=False)
        dialogue = subprocess.run([app, "log", "Middle"], input="note\nhigh\n!quit\n",
                                  capture_output=True, text=True, cwd=folder, check=False)
    if dialogue.returncode != 0:
        problem(f"the dialogue ended with status {dialogue.returncode}: {dialogue.stderr}")
    pieces = re.split(r"(?<=> )|\n", dialogue.stdout)
    return [usage.stderr.strip()] + [piece.strip() for piece in pieces if piece.strip()]


def is_saver_folder(path):
    """A folder under savers/ that builds a plug-in; others (savers/kit) hold shared parts."""
    try:
        with open(os.path.join(path, "CMakeLists.txt"), encoding="utf-8") as cmake:
            return "add_saver_plugin(" in cmake.read()
    except OSError:
        return False


def main(readme_path, page_path, app, saver, savers_dir):
    app, saver = os.path.abspath(app), os.path.abspath(saver)
    with open(readme_path, encoding="utf-8") as file:
        readme = file.read()
    with open(page_path, encoding="utf-8") as file:
        source = file.read()
    render(page_path, 80)
    page = render(page_path, 1000)
    sections = man_sections(page)

    for text in program_texts(app, saver):
        if text not in readme:
            problem(f"the program prints '{text}', the README does not show it")
        if text not in page:
            problem(f"the program prints '{text}', the man page does not show it")

    exits = readme_table(readme, "exit status")
    readme_statuses = {number for row in exits for number in re.findall(r"\d+", row[-1])}
    page_statuses = {number for tag in man_tags(source, "EXIT STATUS")
                     for number in re.findall(r"\d+", tag)}
    if readme_statuses != page_statuses:
        problem(f"exit statuses: README {sorted(readme_statuses)}, "
                f"man page {sorted(page_statuses)}")
    for row in exits:
        signals = re.findall(r"SIG[A-Z]+", row[0])
        numbers = re.findall(r"\d+", row[-1])
        if signals and len(signals) != len(numbers):
            problem(f"README exit table: the row '{' | '.join(row)}' pairs no status per signal")
            continue
        for signal, number in zip(signals, numbers):
            if f"{number} for {signal}" not in sections.get("SIGNALS", ""):
                problem(f"the man page's SIGNALS does not say '{number} for {signal}'")

    savers = readme_table(readme, "saver")
    readme_savers = {row[0].strip("`") for row in savers}
    page_savers = set(man_tags(source, "SAVERS"))
    if readme_savers != page_savers:
        problem(f"savers: README {sorted(readme_savers)}, man page {sorted(page_savers)}")
    for folder in sorted(os.listdir(savers_dir)):
        if is_saver_folder(os.path.join(savers_dir, folder)) and folder not in page_savers:
            problem(f"the saver in savers/{folder} is not in the man page's SAVERS")
    entries = re.split(r"\n {7}(?=\S)", sections.get("SAVERS", ""))
    for row in savers:
        name = row[0].strip("`")
        entry = next((e for e in entries if e.startswith(name + " ")), "")
        for form in re.findall(r"`([^`]+)`", row[-1]):
            if form not in entry:
                problem(f"the README's argument {form} for {name} is not in its man page entry")

    for text in problems:
        print(text, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
