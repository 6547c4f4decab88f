#!/usr/bin/env python3
"""Holds the includes of the source tree to the rooms of Rooms.cmake.

Every folder of the tree that holds code is a room, and Rooms.cmake states, for each room, the rooms
it may include (a room of tests inherits the rules of the room it tests). Two checks read the
includes in two ways:

  text --root ROOT
      reads the text of every file of the rooms, whatever its name, as the preprocessor reads it:
      line splices (kept as written inside raw string literals), CR and CRLF line ends, comments,
      string and raw string literals, digraphs and groups that an #if of integer literals leaves
      out. Every include it names that lands in the tree is an arrow between two rooms: each must
      be allowed by the rules, each arrow named in the table must still be used, and neither goes
      round in a circle; and no symbolic link of the rooms' folders leads outside them. Runs before
      any build; an include through a macro is for the other check.

  deps --root ROOT --build BUILD [--ninja NINJA]
      reads what each object of a build actually read, an include through a macro as well as any
      other: the headers of the dependency records Ninja keeps (ninja -t deps), or in a build of
      another generator of the make-style dependency file the compiler wrote beside each object,
      and the include tree the compiler shows when it runs the object's compile command again.
      Each include it followed must lead to the includer's own room or one its room may include (a
      file outside the tree is held to the rules of the nearest file of the tree above it, a file
      forced on the source with -include is an include of the source); each header of the tree must
      lie in a room that the room it is charged to reaches through the rules (the object's room, or
      for an object of a source the build makes, such as moc's, the room of the header moc read). An
      object of the build's compile commands without a record fails the check.
"""
import argparse
import bisect
import fnmatch
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache

# The folders below the project root that hold rooms, and where the build looks for "…" and <…>
# after the including file's own folder (the union of the targets' include folders).
TREES = ("Sources", "OrvikQuickLook", "Tests", "Benchmarks", "Fuzz")
INCLUDE_DIRS = ("Sources", "Sources/OrvikPluginRunner", "OrvikQuickLook", "Tests", "Fuzz")
# Files of those folders that no compiler reads: the build's own scripts, these checks (and what
# Python caches of them), and the data the tests read. The text check reads one of them all the same
# when an include names it.
NOT_CODE = ("*/CMakeLists.txt", "*.cmake", "*.py", "*/__pycache__/*", "*.sh", "*.supp", "*.dict",
            "*/Fixtures/*", "Fuzz/corpus/*")
ROOMS = "Tests/Layout/Rooms.cmake"


def room_of(path):
    """The room of a file given by its path below the root, or None outside every room."""
    folder = os.path.dirname(path)
    if folder.startswith("Sources/"):
        return folder[len("Sources/"):]
    if folder.split("/")[0] in TREES[1:]:
        return folder
    return None


class Rooms:
    """The rules of Rooms.cmake: the rooms it names, each with the rooms it may include, and the
    folders of tests, each with the folder of rooms whose tests it holds and the rooms all its
    tests may include (their support). A room of a folder of tests whose source room exists (the
    same path below the source folder) holds that room's tests: it inherits that room's rules and
    its entry, if it has one, names only what it includes besides."""

    def __init__(self, named, tests, order):
        self.named, self.tests, self.order = named, tests, order

    def source_of(self, room):
        """(the room whose tests a room holds, the folder of tests), or None for another room."""
        for folder, (source, _) in sorted(self.tests.items(), key=lambda item: -len(item[0])):
            if room == folder or room.startswith(folder + "/"):
                tested = source + room[len(folder):]
                return (tested, folder) if tested in self.named else None
        return None

    def is_room(self, room):
        return room in self.named or self.source_of(room) is not None

    @lru_cache(maxsize=None)
    def inherited(self, room):
        """What a room of tests may include without naming it: the room it tests, what that room
        may reach and its folder's support; the tests of other rooms only where its entry names them."""
        tested, folder = self.source_of(room)
        return ({tested} | self.reach(tested) | set(self.tests[folder][1])) - {room}

    @lru_cache(maxsize=None)
    def allowed(self, room):
        """The rooms a room may include directly (its own aside)."""
        if self.source_of(room) is not None:
            return frozenset(self.inherited(room) | set(self.named.get(room, ())))
        return frozenset(self.named.get(room, ()))

    @lru_cache(maxsize=None)
    def reach(self, room):
        """The rooms a room may include, directly or through the rooms it may include."""
        seen, waiting = set(), list(self.allowed(room))
        while waiting:
            to = waiting.pop()
            if to not in seen:
                seen.add(to)
                waiting.extend(self.allowed(to))
        return frozenset(seen)


def read_rooms(path):
    """The rules of the table (Rooms), and what is wrong with the table itself."""
    text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8").read())
    named, tests, failures, order = {}, {}, [], []
    for entry in re.finditer(r"orvik_(room|tests)\(([^)]*)\)", text):
        words = entry.group(2).split()
        if entry.group(1) == "tests":
            if len(words) < 3 or words[1] != "OF":
                failures.append(f"Rooms.cmake: orvik_tests({entry.group(2)}) is not "
                                "orvik_tests(<folder> OF <folder> [<room>...])")
                continue
            tests[words[0]] = (words[2], words[3:])
            order.append(("tests", words[0]))
            continue
        room, *allowed = words
        if room in named:
            failures.append(f"Rooms.cmake names the room {room} twice")
        named[room] = allowed
        order.append(("room", room))
    return Rooms(named, tests, order), failures


# ---- Reading a file as the preprocessor does ----

TOKEN = re.compile(r"""
    (?P<newline>\n)
  | [ \t\f\v]+
  | //[^\n]*
  | /\*.*?(?:\*/|\Z)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delimiter>[^ ()\\\t\f\v\n]{0,16})\()
  | (?:u8|[uUL])?"(?:[^"\\\n]|\\.)*"?
  | (?:u8|[uUL])?'(?:[^'\\\n]|\\.)*'?
  | \.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*
  | (?P<word>[A-Za-z_$][A-Za-z0-9_$]*)
  | (?P<hash>%:%:|\#\#|%:|\#)
  | .
""", re.VERBOSE | re.DOTALL)
HEADER_NAME = re.compile(r'[ \t\f\v]*(?:/\*.*?\*/[ \t\f\v]*)*(?:<([^>\n]*)>|"([^"\n]*)")', re.DOTALL)
INCLUDES = {"include", "include_next", "import"}


EXPRESSION_TOKEN = re.compile(r"""\s*(?:
    (?P<number>(?:0[xX][0-9A-Fa-f']+|0[bB][01']+|[0-9][0-9']*)[uUlLzZ]*)
  | (?P<word>[A-Za-z_$][A-Za-z0-9_$]*)
  | (?P<operator><<|>>|<=|>=|==|!=|&&|\|\||[-+*/%<>&^|!~?:()]))""", re.VERBOSE)
# Binary operators by how tightly they bind, and the words C++ spells some of them with.
BINDING = {"*": 10, "/": 10, "%": 10, "+": 9, "-": 9, "<<": 8, ">>": 8, "<": 7, ">": 7, "<=": 7,
           ">=": 7, "==": 6, "!=": 6, "&": 5, "^": 4, "|": 3, "&&": 2, "||": 1}
SPELLED = {"and": "&&", "or": "||", "not": "!", "bitand": "&", "bitor": "|", "xor": "^", "compl": "~",
           "not_eq": "!="}


class Unknown(Exception):
    """An #if expression whose value depends on what a macro holds."""


def condition(text):
    """True, False or None (unknown) for the expression of an #if or #elif: an expression of
    integer literals is worked out as the preprocessor works it out; one that names a macro is
    unknown."""
    tokens, position = [], 0
    text = text.strip()
    while position < len(text):
        token = EXPRESSION_TOKEN.match(text, position)
        if not token:
            return None
        position = token.end()
        if token.group("number"):
            digits = token.group("number").replace("'", "").rstrip("uUlLzZ")
            base = 16 if digits[:2] in ("0x", "0X") else 2 if digits[:2] in ("0b", "0B") else 8 if digits[0] == "0" else 10
            tokens.append(int(digits[2:] if base in (2, 16) else digits, base))
        elif token.group("word") in ("true", "false"):
            tokens.append(int(token.group("word") == "true"))
        elif token.group("word") in SPELLED:
            tokens.append(SPELLED[token.group("word")])
        elif token.group("word"):
            return None
        else:
            tokens.append(token.group("operator"))
    try:
        value, rest = expression(tokens, 0)
    except (Unknown, IndexError, ZeroDivisionError):
        return None
    return None if rest != len(tokens) else value != 0


def expression(tokens, at, floor=0):
    """The value of the expression of tokens from at, binding operators tighter than floor, and
    where it ends."""
    value, at = unary(tokens, at)
    while at < len(tokens):
        operator = tokens[at]
        if operator == "?" and floor == 0:
            then, at = expression(tokens, at + 1)
            if at >= len(tokens) or tokens[at] != ":":
                raise Unknown
            otherwise, at = expression(tokens, at + 1)
            value = then if value else otherwise
            continue
        if not isinstance(operator, str) or BINDING.get(operator, 0) <= floor:
            break
        right, at = expression(tokens, at + 1, BINDING[operator])
        value = binary(operator, value, right)
    return value, at


def unary(tokens, at):
    token = tokens[at]
    if isinstance(token, int):
        return token, at + 1
    if token == "(":
        value, at = expression(tokens, at + 1)
        if at >= len(tokens) or tokens[at] != ")":
            raise Unknown
        return value, at + 1
    if token in ("-", "+", "!", "~"):
        value, at = unary(tokens, at + 1)
        return {"-": -value, "+": value, "!": int(not value), "~": ~value}[token], at
    raise Unknown


def binary(operator, left, right):
    if operator in ("<<", ">>") and not 0 <= right < 64:
        raise Unknown
    if operator in ("/", "%"):
        quotient = abs(left) // abs(right) * (1 if (left < 0) == (right < 0) else -1)
        return quotient if operator == "/" else left - quotient * right
    return {"*": lambda: left * right, "+": lambda: left + right, "-": lambda: left - right,
            "<<": lambda: left << right, ">>": lambda: left >> right, "<": lambda: int(left < right),
            ">": lambda: int(left > right), "<=": lambda: int(left <= right),
            ">=": lambda: int(left >= right), "==": lambda: int(left == right),
            "!=": lambda: int(left != right), "&": lambda: left & right, "^": lambda: left ^ right,
            "|": lambda: left | right, "&&": lambda: int(bool(left) and bool(right)),
            "||": lambda: int(bool(left) or bool(right))}[operator]()


SPLICE = re.compile(r"\\[ \t\f\v]*\n")


class Spliced:
    """A text with its line splices taken out, as the preprocessor reads it, and the way back to
    the text as written: the preprocessor puts the splices back inside a raw string literal."""

    def __init__(self, written):
        self.written = written
        self.starts, self.shifts, pieces, last = [], [], [], 0
        for splice in SPLICE.finditer(written):
            pieces.append(written[last:splice.start()])
            shift = (self.shifts[-1] if self.shifts else 0) + splice.end() - splice.start()
            self.starts.append(splice.end() - shift)
            self.shifts.append(shift)
            last = splice.end()
        self.text = "".join(pieces) + written[last:]
        self.written_starts = [start + shift for start, shift in zip(self.starts, self.shifts)]

    def written_at(self, position):
        """Where a character of the text stands in the text as written."""
        k = bisect.bisect_right(self.starts, position) - 1
        return position + (self.shifts[k] if k >= 0 else 0)

    def text_at(self, position):
        """Where a character of the text as written, outside a splice, stands in the text."""
        k = bisect.bisect_right(self.written_starts, position) - 1
        return position - (self.shifts[k] if k >= 0 else 0)

    def raw_string_end(self, body, delimiter):
        """Where a raw string literal whose body starts at body ends in the text: its end is sought
        in the text as written, since no splice ends the literal."""
        opening = self.written_at(body - 1) + 1
        closing = f"){delimiter}\""
        end = self.written.find(closing, opening)
        return len(self.text) if end < 0 else self.text_at(end + len(closing))


@lru_cache(maxsize=None)
def includes_in(text):
    """The (quote, name) of each include that a text makes outside comments, literals and groups
    left out by a constant #if, in order; quote is '"' or '<'. An include through a macro is not
    among them."""
    spliced = Spliced(text.replace("\r\n", "\n").replace("\r", "\n"))
    text = spliced.text
    found = []
    # Each frame of a conditional: whether its outside is read, a branch surely taken, this one read.
    frames = []
    live = True
    line = None  # the tokens of the directive being read, or None outside a directive
    start = True
    position = 0
    while position < len(text):
        if line is not None and len(line) == 1 and line[0] in INCLUDES:
            header = HEADER_NAME.match(text, position)
            if header:
                if live:
                    found.append(('<', header.group(1)) if header.group(1) is not None
                                 else ('"', header.group(2)))
                position = header.end()
                line.append("")
                continue
        token = TOKEN.match(text, position)
        position = token.end()
        if token.group("raw"):
            position = spliced.raw_string_end(position, token.group("delimiter"))
        if token.group("newline"):
            if line:
                live = directive(line, frames, live)
            line, start = None, True
            continue
        piece = token.group(0)
        if piece.isspace() or piece.startswith(("//", "/*")):
            if line:
                line.append(" ")
            continue
        if start and token.group("hash") in ("#", "%:"):
            line = []
        elif line is not None:
            line.append(piece)
        start = False
    return tuple(found)


def directive(line, frames, live):
    """Follows one conditional directive; returns whether the lines after it are read."""
    name, rest = line[0], line[1:]
    if name in ("if", "ifdef", "ifndef"):
        surely = condition("".join(rest)) if name == "if" else None
        frames.append([live, surely is True, live and surely is not False])
    elif name in ("elif", "elifdef", "elifndef") and frames:
        outside, taken, _ = frames[-1]
        surely = condition("".join(rest)) if name == "elif" else None
        frames[-1] = [outside, taken or surely is True, outside and not taken and surely is not False]
    elif name == "else" and frames:
        outside, taken, _ = frames[-1]
        frames[-1] = [outside, True, outside and not taken]
    elif name == "endif" and frames:
        frames.pop()
    return frames[-1][2] if frames else True


def read_text(path):
    """A file's text, every byte kept as one character and no line end changed."""
    with open(path, "rb") as file:
        data = file.read()
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    return data.decode("latin-1")


# ---- The text check ----

def code_files(root):
    """Every file of the rooms' folders that the compiler may read, by its path below the root."""
    files = []
    for tree in TREES:
        for folder, subfolders, names in os.walk(os.path.join(root, tree)):
            subfolders.sort()
            for name in sorted(names):
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if not any(fnmatch.fnmatchcase(path, pattern) for pattern in NOT_CODE):
                    files.append(path)
    return files


def outward_links(root):
    """Each symbolic link of the rooms' folders, by its path below the root, that leads outside them."""
    links = []
    for tree in TREES:
        for folder, subfolders, names in os.walk(os.path.join(root, tree)):
            for name in sorted(subfolders + names):
                full = os.path.join(folder, name)
                if os.path.islink(full) and below_root(root, full) is None:
                    links.append(os.path.relpath(full, root).replace(os.sep, "/"))
    return links


def resolve(root, path, quote, name):
    """The file below the root that an include names, found as the compiler finds it, or None for a
    header outside the tree (the system's, a library's, one the build makes)."""
    folders = [os.path.dirname(path)] if quote == '"' else []
    for folder in folders + list(INCLUDE_DIRS):
        candidate = os.path.join(root, folder, name)
        if os.path.isfile(candidate):
            found = os.path.relpath(os.path.realpath(candidate), os.path.realpath(root))
            found = found.replace(os.sep, "/")
            return found if found.split("/")[0] in TREES else None
    return None


def find_circle(nodes, arrows):
    """A circle among the nodes as "a > b > … > a", or None."""
    left = set(nodes)
    changed = True
    while changed:  # drop every node that leads on to no node left
        changed = False
        for node in sorted(left):
            if not any(next_node in left for next_node in arrows.get(node, ())):
                left.discard(node)
                changed = True
    if not left:
        return None
    path = [min(left)]
    while True:
        node = next(n for n in arrows[path[-1]] if n in left)
        if node in path:
            return " > ".join(path[path.index(node):] + [node])
        path.append(node)


def rooms_table(rooms):
    """The table of the architecture notes as the rooms stand."""
    rows = ["| room | may include |", "|---|---|"]
    for kind, room in rooms.order:
        if kind == "tests":
            source, support = rooms.tests[room]
            names = ", ".join(f"`{to}`" for to in support)
            rows.append(f"| `{room}/…` | the tests of `{source}/…`: that room, what it may reach"
                        f"{', and ' + names if names else ''} |")
            continue
        names = ", ".join(f"`{to}`" for to in rooms.named[room])
        tested = rooms.source_of(room)
        if tested:
            names = f"what it inherits as the tests of `{tested[0]}`, and {names}"
        rows.append(f"| `{room}` | {names or 'nothing of the program'} |")
    return "\n".join(rows) + "\n"


def text_check(root):
    rooms, failures = read_rooms(os.path.join(root, ROOMS))
    arrows = {}  # room > rooms its includes reach
    used = set()
    files = code_files(root)
    read = set(files)
    for link in outward_links(root):
        failures.append(f"{link} is a symbolic link that leads outside the rooms' folders")
    for path in files:  # grows by the files that includes name
        origin = room_of(path)
        if not rooms.is_room(origin):
            failures.append(f"{path} is in no room of Rooms.cmake")
            continue
        used.add(origin)
        for quote, name in includes_in(read_text(os.path.join(root, path))):
            target = resolve(root, path, quote, name)
            if target is None:
                continue
            if target not in read:
                read.add(target)
                files.append(target)
            to = room_of(target)
            if to is None or to == origin:
                continue
            if origin.startswith("OrvikCore/") and to.startswith("Orvik/"):
                failures.append(f"{path} (core) includes the application header {name}")
            elif to not in rooms.allowed(origin):
                failures.append(f"{path} includes {name}, but {origin} may not include {to}")
            arrows.setdefault(origin, set()).add(to)

    for room, allowed in rooms.named.items():
        if room not in used:
            failures.append(f"Rooms.cmake names {room}, which holds no code")
        inherited = rooms.inherited(room) if rooms.source_of(room) else set()
        for to in allowed:
            if not rooms.is_room(to):
                failures.append(f"{room} may include {to}, which is no room")
            elif to in inherited:
                failures.append(f"{room} may include {to} already, as the tests of {rooms.source_of(room)[0]}")
            elif to not in arrows.get(room, ()):
                failures.append(f"{room} may include {to} but includes nothing of it")
    for folder, (source, support) in rooms.tests.items():
        if not any(room == folder or room.startswith(folder + "/") for room in used):
            failures.append(f"Rooms.cmake names the tests folder {folder}, which holds no code")
        if source not in rooms.named and not any(room.startswith(source + "/") for room in rooms.named):
            failures.append(f"the tests of {folder} are those of {source}, which holds no room")
        for to in support:
            if not rooms.is_room(to):
                failures.append(f"the tests of {folder} may include {to}, which is no room")
    circle = find_circle(list(arrows), {room: sorted(to) for room, to in arrows.items()})
    if circle:
        failures.append(f"includes go round in a circle: {circle}")
    every = sorted(set(rooms.named) | used)
    circle = find_circle(every, {room: sorted(rooms.allowed(room)) for room in every})
    if circle:
        failures.append(f"Rooms.cmake lets includes go round in a circle: {circle}")

    table = rooms_table(rooms)
    notes = open(os.path.join(root, "docs/architecture.md"), encoding="utf-8").read()
    if f"<!-- rooms -->\n{table}<!-- /rooms -->" not in notes:
        failures.append("docs/architecture.md does not show the rooms' table as it stands; put this "
                        f"between <!-- rooms --> and <!-- /rooms -->:\n{table}")
    count = sum(len(to) for to in arrows.values())
    return failures, f"{len(used)} rooms, {count} arrows, each one allowed, no circle"


# ---- The check of what the compiler read ----

@lru_cache(maxsize=None)
def below_root(root, path):
    """A dependency's path below the root when it is a file of the rooms' folders, else None."""
    full = os.path.realpath(path)
    relative = os.path.relpath(full, os.path.realpath(root)).replace(os.sep, "/")
    return relative if relative.split("/")[0] in TREES else None


def shown_path(root, path):
    """A file as a refusal names it: by its path below the root when it stands there as written (a
    symbolic link's path, not where it leads), else by its full path."""
    path = os.path.normpath(path)
    relative = os.path.relpath(path, root).replace(os.sep, "/")
    return path if relative.startswith("../") else relative


class NoRecords(Exception):
    """The build holds nothing the check of what the compiler read can read."""


def compiled_objects(build):
    """Each object the build compiles, by its path, with the source it is compiled from, the
    folder the compiler runs in and the words of its compile command."""
    path = os.path.join(build, "compile_commands.json")
    try:
        commands = json.load(open(path, encoding="utf-8"))
    except FileNotFoundError:
        raise NoRecords(f"{path} is missing: configure the build with CMake "
                        "(CMAKE_EXPORT_COMPILE_COMMANDS) and build it") from None
    sources = {}
    for entry in commands:
        words = command_words(entry)
        output = entry.get("output") or words[words.index("-o") + 1]
        output = os.path.normpath(os.path.join(entry["directory"], output))
        sources[output] = (os.path.join(entry["directory"], entry["file"]), entry["directory"], words)
    if not sources:
        raise NoRecords(f"{path} names no object")
    return sources


def ninja_deps(build, ninja):
    """The headers of each object as Ninja recorded them (ninja -t deps); None for an object whose
    record is older than the object."""
    run = subprocess.run([ninja, "-C", build, "-t", "deps"], text=True, capture_output=True)
    if run.returncode != 0:
        raise NoRecords(f"{ninja} -t deps failed in {build}:\n{run.stderr.strip()}")
    records, current = {}, None
    for text in run.stdout.splitlines():
        head = re.match(r"(\S.*): #deps \d+, deps mtime \d+ \((\w+)\)$", text)
        if head:
            current = os.path.normpath(os.path.join(build, head.group(1)))
            records[current] = [] if head.group(2) == "VALID" else None
        elif text.strip() and current is not None and records[current] is not None:
            records[current].append(os.path.join(build, text.strip()))
    return records


def preprocess_command(words):
    """A compile command's words made to preprocess only and show, on the error stream, each file
    the compiler opens by an include and each include it skips because the file was read before
    (clang's -H and -fshow-skipped-includes)."""
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word not in ("-c", "-MD", "-MMD") and not word.startswith("-o"):
            kept.append(word)
    return kept + ["-E", "-o", os.devnull, "-H", "-fshow-skipped-includes"]


def include_tree(words, directory, source, partial=False):
    """The files one compile command of `source` reads, as (depth, path) in the order it reads them:
    the source at depth 0, each file an include opens one deeper than the file that holds the
    include, and a file the command forces on the source (-include) as an include of the source
    before its first line. An include the compiler skips because it read the file before is there
    too, without what that file includes. Raises NoRecords when the compiler fails, unless partial:
    then what it read up to the failure."""
    forced, kept = forced_includes(words)
    real = os.path.realpath(source)
    named = [word for word in kept if forced and os.path.realpath(os.path.join(directory, word)) == real]
    if not named:
        return shown_tree(words, directory, partial)
    # The compiler's tree leaves out the files it is forced to read, so a source of its own includes
    # them and then the source, whose tree is then the rest moved up one.
    with tempfile.TemporaryDirectory() as folder:
        wrapper = os.path.join(folder, "forced" + os.path.splitext(source)[1])
        with open(wrapper, "w", encoding="utf-8") as file:
            for name in forced:  # sought where the compiler runs first, then along the path of "…"
                found = os.path.join(directory, name)
                file.write(f'#include "{found if os.path.isfile(found) else name}"\n')
            file.write(f'#include "{os.path.abspath(source)}"\n')
        tree = shown_tree([wrapper if word in named else word for word in kept], directory, partial)
    tops = [at for at, (depth, path) in enumerate(tree) if depth == 1 and os.path.realpath(path) == real]
    if not tops:
        return tree
    return tree[:tops[-1]] + [(depth - 1, path) for depth, path in tree[tops[-1] + 1:]]


def forced_includes(words):
    """The files a compile command forces on its source (-include), as named, and its other words."""
    forced, kept, at = [], [], 0
    while at < len(words):
        word = words[at]
        if word == "-Xclang":  # the front end's own words stay as they are
            kept.extend(words[at:at + 2])
            at += 2
            continue
        if word in ("-include", "--include"):
            forced.extend(words[at + 1:at + 2])
            at += 2
            continue
        joined = re.match(r"--?include([^-=].*)$", word)
        if joined:
            forced.append(joined.group(1))
        else:
            kept.append(word)
        at += 1
    return forced, kept


def shown_tree(words, directory, partial):
    """The include tree the compiler shows for one compile command (see include_tree)."""
    run = subprocess.run(preprocess_command(words), cwd=directory, text=True, capture_output=True)
    if run.returncode != 0 and not partial:
        raise NoRecords(f"{' '.join(words)} failed in {directory}:\n{run.stderr.strip()}")
    tree = []
    for text in run.stderr.splitlines():
        shown = re.match(r"(\.+) (.+)$", text)
        if shown:
            tree.append((len(shown.group(1)), os.path.join(directory, shown.group(2))))
    return tree


def command_words(entry):
    """The words of one entry of compile_commands.json."""
    return shlex.split(entry["command"]) if "command" in entry else entry["arguments"]


def include_trees(objects, jobs=4):
    """The include tree of each object of the build (see include_tree), read by a few compilers at
    a time."""
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        trees = pool.map(lambda item: include_tree(item[1][2], item[1][1], item[1][0]),
                         sorted(objects.items()))
        return dict(zip(sorted(objects), trees))


def build_records(build, ninja="ninja"):
    """(object, its source, headers it included, its include tree) for each object the build
    compiles, the headers from Ninja's records in a Ninja build and from the make-style dependency
    file beside each object (<object>.d) in another, the tree from the compiler run again on the
    object's compile command (include_tree); and the objects the build holds no record of."""
    build = os.path.abspath(build)
    objects = compiled_objects(build)
    if os.path.isfile(os.path.join(build, "build.ninja")):
        records = ninja_deps(build, ninja)
    else:
        records = {}
        for output, (_, directory, _) in objects.items():
            if os.path.isfile(output + ".d"):
                records[output] = depfile_record(output + ".d", directory)[2]
    found, missing = [], []
    recorded = {output: command for output, command in objects.items() if records.get(output) is not None}
    trees = include_trees(recorded)
    for output, (source, _, _) in sorted(objects.items()):
        headers = records.get(output)
        if headers is None:
            missing.append(os.path.relpath(output, build))
        else:
            found.append((os.path.relpath(output, build), source, headers, trees[output]))
    return found, missing


def depfile_record(path, folder):
    """(object, its source, headers it included) from a make-style dependency file, its relative
    names read from the folder the compiler ran in."""
    text = open(path, encoding="utf-8").read().replace("\\\n", " ")
    rule = re.match(r"\s*((?:\\ |[^:\s])+)\s*:(.*)", text)
    names = [name.replace("\\ ", " ") for name in re.findall(r"(?:\\ |\S)+", rule.group(2))] if rule else []
    if not names:
        raise NoRecords(f"{path} names no source")
    return rule.group(1), os.path.join(folder, names[0]), [os.path.join(folder, name) for name in names[1:]]


def deps_check(root, records):
    """Holds what each object read to the rooms. Each include the compiler followed, however it was
    spelled, leads from a file of a room to its own room or to one that room names (or inherits); a
    file outside the tree is held there to the rules of the nearest file of the tree above it on the
    way in, so what it includes, itself or through other files outside, must land in a room that
    file's room names. Each header of the tree that an object read lies in a room that the room the
    header is charged to reaches. A header is charged to the room of the object's source or, in an
    object compiled from a source the build makes (moc's), to the room of the first file of the tree
    on its way in: the header moc read."""
    rooms, failures = read_rooms(os.path.join(root, ROOMS))
    refused = {}  # the failure > objects
    objects = 0
    for obj, source, headers, tree in records:
        objects += 1
        origin = below_root(root, source)
        charged = []  # (room charged, header)
        if origin is not None:
            origin_room = room_of(origin)
            if not rooms.is_room(origin_room):
                failures.append(f"{obj} compiles {origin}, which is in no room of Rooms.cmake")
                continue
            charged = [(origin_room, below_root(root, header)) for header in headers]
        # Each file on the way in: how a refusal names it, the room its headers are charged to, and the
        # file of the tree whose rules its includes are held to (itself, or for a file outside the
        # tree the nearest file of the tree above it; None above the first in an object of moc's).
        way = [(origin, room_of(origin) if origin else None, origin)]
        for depth, path in tree:
            header = below_root(root, path)
            del way[depth:]
            includer, room, held = way[-1] if way else (None, None, None)
            if header is not None:
                to, by = room_of(header), room_of(held) if held else None
                if by is not None and rooms.is_room(by) and to != by and to not in rooms.allowed(by):
                    named = (includer if includer == held
                             else f"{includer} (outside the tree, held to the rules of {held})")
                    refused.setdefault(f"included {header} from {named}: {by} may not include {to}",
                                       []).append(obj)
                room = room or to
                charged.append((room, header))
                way.append((header, room, header))
            else:
                way.append((shown_path(root, path), room, held))
        for room, header in charged:
            if header is None:
                continue
            to = room_of(header)
            if not rooms.is_room(to):
                refused.setdefault(f"included {header}, which is in no room", []).append(obj)
            elif to != room and to not in rooms.reach(room):
                refused.setdefault(f"included {header}: {room} may not include {to}, not even "
                                   "through the rooms it may include", []).append(obj)
    for failure, objs in refused.items():
        objs = sorted(set(objs))
        more = f" (and {len(objs) - 1} more objects)" if len(objs) > 1 else ""
        failures.append(f"{objs[0]}{more} {failure}")
    return failures, f"{objects} objects, each include from a room to one it names, each header in a room its room reaches"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("check", choices=("text", "deps"))
    parser.add_argument("--root", required=True, help="the project's source folder")
    parser.add_argument("--build", help="the build folder whose objects are read (deps)")
    parser.add_argument("--ninja", default="ninja", help="the Ninja program of a Ninja build (deps)")
    arguments = parser.parse_args()
    if arguments.check == "text":
        failures, summary = text_check(arguments.root)
    elif not arguments.build:
        parser.error("deps needs --build")
    else:
        try:
            records, missing = build_records(arguments.build, arguments.ninja)
        except NoRecords as error:
            missing = []
            failures, summary = [f"nothing to read of what the compiler read: {error}"], ""
        else:
            failures, summary = deps_check(arguments.root, records)
        if missing:
            shown = ", ".join(missing[:3]) + (", …" if len(missing) > 3 else "")
            failures.insert(0, f"the build holds no record of what {len(missing)} of its objects "
                            f"included ({shown}), so their includes cannot be checked: build "
                            f"everything first (cmake --build {arguments.build})")
    if failures:
        print("Include graph:\n  " + "\n  ".join(failures), file=sys.stderr)
        return 1
    print(f"Include graph ({arguments.check}): {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
