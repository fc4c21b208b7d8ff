#!/usr/bin/env python3
"""Keeps the man page, the README's reference part and the program in step.

  check-docs.py README MANPAGE APP SAVER SAVERS_SOURCE_DIR PROGRAM_SOURCE_DIR
  check-docs.py --settings SETTING_TABLES DOC_DIR

Fails, naming each difference, when
  - `man --warnings` has anything to say about the page;
  - the usage line, prompts or dialogue lines the program prints are missing from either text;
  - the exit statuses in the README's table and the page's EXIT STATUS differ, or a signal's
    status in that table differs from the page's SIGNALS;
  - the savers in the README's saver table and the page's SAVERS differ, a folder in the
    source that builds a saver is in neither, an argument form in the table is missing from the page, or a
    saver's page that the table links to is missing;
  - the line-editing keys in the README's key table and the page's "Line editing" differ, a
    key is listed twice, a key the program binds (EL_BIND in any of PROGRAM_SOURCE_DIR's
    sources) is missing, or a listed key does nothing: neither the program binds it nor
    libedit's emacs mode, read from libedit itself.

With --settings, it reads every saver's settings table as SETTING_TABLES prints it (a line per
key: saver, key, kind, default, group, meaning, apart by tabs) and fails, naming the key, when
  - a key of a saver's table is missing from the settings tables of its page
    (DOC_DIR/SAVER-saver.md: the tables whose first column is "setting"), or such a table
    documents a key the saver does not take (an upper-case name such as FIELD= stands for the
    user's own keys and is not one);
  - the row of a key with a default does not state it ("default D", "D by default",
    "D when not given" or "`KEY=D`, the default"), or a row states a default that none of its
    keys has.
"""

import ctypes
import glob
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


def tp_tags(source, headings, wanted):
    """The .TP tags of the page's source, as written after .B, under the headings (lines that
    start with one of headings) for which wanted(heading line) holds."""
    tags = []
    inside = False
    lines = source.splitlines()
    for number, line in enumerate(lines):
        if line.startswith(headings):
            inside = wanted(line)
        elif inside and line == ".TP" and number + 1 < len(lines):
            tags.append(re.sub(r"^\.B\s+", "", lines[number + 1]).replace("\\", ""))
    return tags


def heading_title(line):
    return line[3:].strip().strip('"')


def man_tags(source, section):
    """The .TP tags of one section of the page's source, as written after .B."""
    return tp_tags(source, (".SH",), lambda line: heading_title(line) == section)


def readme_table(readme, header):
    """Rows (lists of cells) of the first README table with a column named header."""
    return readme_table_with_header(readme, header)[1]


def readme_table_with_header(readme, header):
    """The heading cells and the rows of the first README table with a column named header."""
    rows = []
    heading = []
    previous = ""
    for line in readme.splitlines():
        if heading and not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not heading and line.startswith("|") and not previous.startswith("|"):
            heading = cells if header in cells else []
        elif heading and not all(re.fullmatch(r":?-+:?", cell) for cell in cells):
            rows.append(cells)
        previous = line
    if not heading:
        problem(f"the README has no table with a column '{header}'")
    return heading, rows


def column(heading, name):
    """The index of the column whose heading starts with name (the last one if none does)."""
    return next((i for i, cell in enumerate(heading) if cell.startswith(name)), -1)


def man_subsection_tags(source, subsection):
    """The .TP tags of one .SS subsection of the page's source, as written after .B."""
    return tp_tags(source, (".SH", ".SS"),
                   lambda line: line.startswith(".SS") and heading_title(line) == subsection)


# How a terminal sends each key the documents name, in libedit's caret notation (^[ is Esc).
# Ctrl-X and Alt-X follow from the letter.
KEY_SEQUENCES = {
    "Tab": ["^I"],
    "Backspace": ["^?"],
    "Esc": ["^["],
    "Alt-Backspace": ["^[^?"],
    "Left": ["^[[D", "^[OD"],
    "Right": ["^[[C", "^[OC"],
    "Up": ["^[[A", "^[OA"],
    "Down": ["^[[B", "^[OB"],
    "Home": ["^[[H", "^[OH", "^[[1~", "^[[7~"],
    "End": ["^[[F", "^[OF", "^[[4~", "^[[8~"],
    "Delete": ["^[[3~"],
}


def sequences_of(key):
    if key in KEY_SEQUENCES:
        return KEY_SEQUENCES[key]
    ctrl = re.fullmatch(r"Ctrl-([A-Z])", key)
    if ctrl:
        return ["^" + ctrl.group(1)]
    alt = re.fullmatch(r"Alt-([A-Z])", key)
    if alt:
        return ["^[" + alt.group(1).lower()]
    return None


def key_of(sequence):
    """The name of the key that sends sequence, or None."""
    for key, sequences in KEY_SEQUENCES.items():
        if sequence in sequences:
            return key
    if re.fullmatch(r"\^[A-Z]", sequence):
        return "Ctrl-" + sequence[1]
    if re.fullmatch(r"\^\[[a-z]", sequence):
        return "Alt-" + sequence[2].upper()
    return None


def program_bindings(source_dir):
    """Every key sequence the program binds, in caret notation, and whether it picks emacs.

    Read from the wide string literals of every source file, wherever the binding code lives:
    a literal such as L"^U" or L"\\e[3~" is a key for EL_BIND and nothing else.
    """
    sequences = set()
    emacs = False
    for path in sorted(glob.glob(os.path.join(source_dir, "*.cpp")) +
                       glob.glob(os.path.join(source_dir, "*.h"))):
        with open(path, encoding="utf-8") as file:
            text = file.read()
        emacs = emacs or 'L"emacs"' in text
        for literal in re.findall(r'L"((?:[^"\\]|\\.)*)"', text):
            value = literal.replace("\\\\", "\\")
            if re.fullmatch(r"\^.|\\e.+", value):
                sequences.add(value.replace("\\e", "^["))
    return sequences, emacs


def libedit_emacs_bindings():
    """libedit's own emacs-mode bindings, {sequence: function}, or None without libedit."""
    try:
        libc = ctypes.CDLL(None)
        edit = ctypes.CDLL("libedit.so.2")
    except OSError:
        return None
    libc.fdopen.restype = ctypes.c_void_p
    libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    edit.el_init.restype = ctypes.c_void_p
    edit.el_init.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    edit.el_end.argtypes = [ctypes.c_void_p]
    el_editor, el_bind = 2, 4  # histedit.h
    with tempfile.TemporaryFile() as listing:
        stream_in = libc.fdopen(os.open(os.devnull, os.O_RDONLY), b"r")
        stream_out = libc.fdopen(os.dup(listing.fileno()), b"w")
        editor = edit.el_init(b"check-docs", stream_in, stream_out, stream_out)
        edit.el_set(ctypes.c_void_p(editor), el_editor, ctypes.c_char_p(b"emacs"), None)
        edit.el_set(ctypes.c_void_p(editor), el_bind, None)  # lists every binding
        edit.el_end(ctypes.c_void_p(editor))
        libc.fclose(stream_in)
        libc.fclose(stream_out)
        listing.seek(0)
        text = listing.read().decode("latin-1")
    bindings = {}
    for line in text.splitlines():
        match = re.fullmatch(r'"([^"]+)"\s+->\s+(\S.*)', line)
        if match:
            bindings[match.group(1)] = match.group(2).strip()
    return bindings


def check_keys(readme, source, source_dir):
    heading, rows = readme_table_with_header(readme, "key")
    readme_keys = [key.strip() for row in rows for key in row[0].split(",")]
    page_keys = [key.strip() for tag in man_subsection_tags(source, "Line editing")
                 for key in tag.split(",")]
    for where, keys in (("README", readme_keys), ("man page", page_keys)):
        for key in sorted({key for key in keys if keys.count(key) > 1}):
            problem(f"the {where}'s line-editing keys list {key} more than once")
    if set(readme_keys) != set(page_keys):
        problem(f"line-editing keys: README only {sorted(set(readme_keys) - set(page_keys))}, "
                f"man page only {sorted(set(page_keys) - set(readme_keys))}")

    bound, emacs = program_bindings(source_dir)
    if not bound:
        problem(f"no key binding found in {source_dir}/*.cpp: the check no longer sees them")
    for sequence in sorted(bound):
        key = key_of(sequence)
        if key is None:
            problem(f"the program binds {sequence}: name its key in check-docs.py's KEY_SEQUENCES")
        elif key not in readme_keys:
            problem(f"the program binds {key} ({sequence}), the README's key table does not list it")

    defaults = libedit_emacs_bindings()
    if defaults is None:
        print("check-docs.py: libedit.so.2 not found: the listed keys' effect is not checked",
              file=sys.stderr)
        return
    inert = {"ed-insert", "ed-ignore", "ed-unassigned", "ed-sequence-lead-in", "is undefined"}
    for key in readme_keys:
        sequences = sequences_of(key)
        if sequences is None:
            problem(f"the key table lists {key}: check-docs.py does not know what it sends")
            continue
        for sequence in sequences:
            working = sequence in bound or (emacs and defaults.get(sequence, "is undefined")
                                             not in inert)
            if not working:
                problem(f"the key table lists {key}, but nothing binds {sequence}")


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
    """A folder under savers/ that builds a plug-in."""
    try:
        with open(os.path.join(path, "CMakeLists.txt"), encoding="utf-8") as cmake:
            return "add_saver_plugin(" in cmake.read()
    except OSError:
        return False


def main(readme_path, page_path, app, saver, savers_dir, source_dir):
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

    heading, savers = readme_table_with_header(readme, "saver")
    argument = column(heading, "argument")
    # A saver's cell is its name, as `name` or as a link [`name`](its page).
    names = [re.sub(r"^\[(.*)\]\((.*)\)$", r"\1", row[0]).strip("`") for row in savers]
    readme_savers = set(names)
    for row in savers:
        link = re.fullmatch(r"\[.*\]\((.*)\)", row[0])
        if link and not os.path.exists(os.path.join(os.path.dirname(readme_path), link.group(1))):
            problem(f"the README's saver table links to {link.group(1)}, which does not exist")
    page_savers = set(man_tags(source, "SAVERS"))
    if readme_savers != page_savers:
        problem(f"savers: README {sorted(readme_savers)}, man page {sorted(page_savers)}")
    for folder in sorted(os.listdir(savers_dir)):
        if is_saver_folder(os.path.join(savers_dir, folder)) and folder not in page_savers:
            problem(f"the saver in savers/{folder} is not in the man page's SAVERS")
    entries = re.split(r"\n {7}(?=\S)", sections.get("SAVERS", ""))
    for name, row in zip(names, savers):
        # A tag as long as the indent or longer puts its text on the next line.
        entry = next((e for e in entries if re.match(re.escape(name) + r"\s", e)), "")
        for form in re.findall(r"`([^`]+)`", row[argument]):
            if form not in entry:
                problem(f"the README's argument {form} for {name} is not in its man page entry")

    check_keys(readme, source, source_dir)

    for text in problems:
        print(text, file=sys.stderr)
    return 1 if problems else 0


def cells(row):
    """The cells of a Markdown table's row, split at each | that is not written \\|."""
    return re.split(r"(?<!\\)\|", row.strip()[1:-1] if row.strip().endswith("|") else
                    row.strip()[1:])


def page_setting_rows(text):
    """[(keys, row text)] of every settings table of a saver's page."""
    rows = []
    inside = False
    previous = ""
    for line in text.splitlines():
        if not line.startswith("|"):
            inside = False
        elif not previous.startswith("|"):
            inside = cells(line)[0].strip() == "setting"
        elif inside and not re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", line.strip()):
            first = cells(line)[0]
            keys = []
            for form in re.findall(r"`([^`]+)`", first):
                for piece in form.split("&"):
                    key = piece.split("=")[0]
                    if "=" in piece and not re.fullmatch(r"[A-Z][A-Z0-9_]*", key):
                        keys.append(key)
            rows.append((keys, line))
        previous = line
    return rows


DEFAULT_PHRASES = [
    r"\bdefault (?:is )?`?([^\s`,;:)]+)`?",
    r"`?([^\s`(]+?)`? by default",
    r"`?([^\s`(]+?)`? when not given",
    r"`[a-z_]+=([^`]+)`, the default",
]


def stated_defaults(row):
    """The defaults a page's row states, from every cell but the first."""
    text = "|".join(cells(row)[1:])
    return {value.rstrip(".") for phrase in DEFAULT_PHRASES for value in re.findall(phrase, text)}


def check_settings(tables_tool, doc_dir):
    done = subprocess.run([tables_tool], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        problem(f"{tables_tool} failed with status {done.returncode}: {done.stderr}")
    savers = {}
    for line in done.stdout.splitlines():
        saver, key, _kind, default, _group, _meaning = line.split("\t")
        savers.setdefault(saver, {})[key] = default
    if not savers:
        problem(f"{tables_tool} printed no settings table: the check no longer sees them")
    for saver, table in sorted(savers.items()):
        page = os.path.join(doc_dir, f"{saver}-saver.md")
        try:
            with open(page, encoding="utf-8") as file:
                rows = page_setting_rows(file.read())
        except OSError as error:
            problem(f"the {saver} saver's page cannot be read: {error}")
            continue
        name = os.path.basename(page)
        documented = {key for keys, _ in rows for key in keys}
        for key in table:
            if key not in documented:
                problem(f"{name}: the {saver} saver takes {key}=, which no settings table of "
                        f"its page documents")
        for key in sorted(documented - set(table)):
            problem(f"{name}: a settings table documents {key}=, which the {saver} saver "
                    f"does not take")
        for key, default in table.items():
            own = [row for keys, row in rows if key in keys]
            if default and own and not any(default in stated_defaults(row) for row in own):
                problem(f"{name}: the row of {key}= does not state its default, {default}")
        for keys, row in rows:
            defaults = {table.get(key, "") for key in keys}
            for value in sorted(stated_defaults(row) - defaults):
                problem(f"{name}: the row of {', '.join(k + '=' for k in keys)} states the "
                        f"default {value}, which the {saver} saver does not have")
    for text in problems:
        print(text, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--settings":
        sys.exit(check_settings(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
