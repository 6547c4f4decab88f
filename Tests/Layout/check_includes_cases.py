#!/usr/bin/env python3
"""The include checks refuse each change of a table of forbidden ones and let the harmless ones
pass. Every row is made in a copy of the tree, and may add files outside it, symbolic links and words
of the compile command: the text check reads the copy, and unless the row says "-" the compiler reads
the row's first file with the build's own compile command for it, and the check of what the
compiler read then reads its include tree. A header is read as the build reads a header that moc
reads: through a generated source outside the tree. Last, that check reads two small builds of its
own: a Ninja build and one that leaves make-style dependency files beside its objects.

Run as: check_includes_cases.py --root <project source folder> --work <scratch folder> --cxx <C++ compiler>
                                --build <a built build folder> --moc <moc> [--ninja <ninja>]
"""
import argparse
import collections
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

QUERY = "Sources/Orvik/Query/QueryModel.cpp"
GRID = '"Orvik/Grid/DataGrid.h"'
NOT_GRID = "Orvik/Query may not include Orvik/Grid"
PASSES = "passes"
MANAGER = '"OrvikCore/Plugins/Manager/PluginManager.h"'
NOT_MANAGER = "Orvik/Query may not include OrvikCore/Plugins/Manager"
# How the refusal names a file outside the tree that Query's source includes, after its path.
HELD = rf"\(outside the tree, held to the rules of {QUERY}\): {NOT_MANAGER}"

# Where a row's texts and compile words name the folder outside the copy of the tree that holds the
# row's files outside it.
OUTSIDE = "@OUTSIDE@"

# What a row adds besides the files of the tree it changes: files outside the copy of the tree (each
# path below the folder OUTSIDE names, with its text), symbolic links in the copy (each path, with the
# file or folder it leads to) and words added at the end of the compile command of its first file.
Besides = collections.namedtuple("Besides", "outside links words", defaults=({}, {}, ()))

# A row: the files it changes, each with the text added at its end (a file that does not exist is
# made with that text alone); arrows added to the rooms' table; what the text check says; what
# the check of what the compiler read of the first file says, or "-" where nothing is
# compiled; and, where the row needs them, what it adds besides (Besides). A verdict is a pattern of
# the refusal, or "passes".
CASES = [
    # Query would include Grid, an arrow nobody chose.
    ({QUERY: f"#include {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    # Query would include the shell, with the arrow allowed in the table: Shell > Window > Query > Shell.
    ({QUERY: '#include "Orvik/Shell/AppDelegate.h"\n'}, ["Orvik/Query>Orvik/Shell"],
     "circle: Orvik/[A-Za-z]+ > .*Orvik/Query > Orvik/Shell", "-"),
    # The ways to spell an include.
    ({QUERY: f"    #include {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: f"# include {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: "#include <Orvik/Grid/DataGrid.h>\n"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: '#include "../Grid/DataGrid.h"\n'}, [], NOT_GRID, NOT_GRID),
    ({QUERY: '#include "./Orvik/Grid/DataGrid.h"\n'}, [], NOT_GRID, NOT_GRID),
    ({QUERY: f"/**/#include {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: f"#/**/include {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: f"%:include {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: f"#include \\\n{GRID}\n"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: f"#inc\\\nlude {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    # A line that ends in an unbalanced "[" does not hide the next one.
    ({QUERY: f"#include <array> // [\n#include {GRID}\n"}, [], NOT_GRID, NOT_GRID),
    # An include through a macro: only the compiler sees where it leads.
    ({QUERY: f"#define ORVIK_PROBE_HEADER {GRID}\n#include ORVIK_PROBE_HEADER\n"}, [], PASSES, NOT_GRID),
    # A macro include into a room that Query reaches through others but does not name.
    ({QUERY: f"#define ORVIK_PROBE_HEADER {MANAGER}\n#include ORVIK_PROBE_HEADER\n"}, [], PASSES, NOT_MANAGER),
    # A file outside the tree is held to the rules of the nearest file of the tree above it on the way
    # in, and so is what it includes through other files outside: a header the build writes outside
    # the tree, on the include path ...
    ({QUERY: '#include "ProbeGen.h"\n'}, [], PASSES, f"from {OUTSIDE}/probe_generated/ProbeGenDetail.h {HELD}",
     Besides(outside={"probe_generated/ProbeGen.h": '#pragma once\n#include "ProbeGenDetail.h"\n',
                      "probe_generated/ProbeGenDetail.h": f"#pragma once\n#include {MANAGER}\n"},
             words=[f"-I{OUTSIDE}/probe_generated"])),
    # ... a header included by its full path ...
    ({QUERY: f'#include "{OUTSIDE}/ProbeOut.h"\n'}, [], PASSES, f"from {OUTSIDE}/ProbeOut.h {HELD}",
     Besides(outside={"ProbeOut.h": f"#pragma once\n#include {MANAGER}\n"})),
    # ... a header in a folder of the room that is a symbolic link to one outside the tree, which the
    # text check refuses ...
    ({QUERY: '#include "Linked/ProbeLinked.h"\n'}, [],
     "Sources/Orvik/Query/Linked is a symbolic link that leads outside",
     f"from Sources/Orvik/Query/Linked/ProbeLinked.h {HELD}",
     Besides(outside={"linked/ProbeLinked.h": f"#pragma once\n#include {MANAGER}\n"},
             links={"Sources/Orvik/Query/Linked": f"{OUTSIDE}/linked"})),
    # ... but not to the rules of the source when a file of another room stands between: Preview may
    # include the manager.
    ({QUERY: '#include "Orvik/Preview/PreviewProbe.h"\n',
      "Sources/Orvik/Preview/PreviewProbe.h": '#pragma once\n#include "ProbeOut.h"\n'}, [], PASSES, PASSES,
     Besides(outside={"ProbeOut.h": f"#pragma once\n#include {MANAGER}\n"}, words=[f"-I{OUTSIDE}"])),
    # A forced include is an include of the source it is forced on.
    ({QUERY: ""}, [], PASSES, f"included Sources/OrvikCore/Plugins/Package/PluginAppCreation.h from {QUERY}: "
     "Orvik/Query may not include OrvikCore/Plugins/Package",
     Besides(words=["-include", "OrvikCore/Plugins/Package/PluginAppCreation.h"])),
    # An include the preprocessor may take or leave.
    ({QUERY: f"#if __has_include({GRID})\n#include {GRID}\n#endif\n"}, [], NOT_GRID, NOT_GRID),
    # A header that no source includes and only moc compiles.
    ({"Sources/Orvik/Query/QueryProbe.h": f"#pragma once\n#include <QObject>\n#include {GRID}\n"
      "class QueryProbe : public QObject\n{\n    Q_OBJECT\n};\n"}, [], NOT_GRID, NOT_GRID),
    # A header with CR line ends, and files of the room whatever their names end in.
    ({QUERY: '#include "Orvik/Query/QueryProbe.h"\n',
      "Sources/Orvik/Query/QueryProbe.h": f"#pragma once\r#include {GRID}\r"}, [], NOT_GRID, NOT_GRID),
    ({QUERY: '#include "QueryProbe.inl"\n', "Sources/Orvik/Query/QueryProbe.inl": f"#include {GRID}\n"},
     [], NOT_GRID, NOT_GRID),
    ({QUERY: '#include "QueryProbe.hpp"\n', "Sources/Orvik/Query/QueryProbe.hpp": f"#include {GRID}\n"},
     [], NOT_GRID, NOT_GRID),
    ({QUERY: '#include "QueryProbe"\n', "Sources/Orvik/Query/QueryProbe": f"#include {GRID}\n"},
     [], NOT_GRID, NOT_GRID),
    # A file of data is read once an include names it, and is in no room.
    ({"Tests/OrvikCore/Plugins/Host/PluginDatabaseReadTests.cpp": '#include "Fixtures/Probe.h"\n',
      "Tests/OrvikCore/Plugins/Host/Fixtures/Probe.h": "#pragma once\n"}, [],
     "Fixtures/Probe.h .*in no room", "Fixtures/Probe.h, which is in no room"),
    # What the preprocessor leaves out is no include.
    ({QUERY: f"/*\n#include {GRID}\n*/\n"}, [], PASSES, PASSES),
    ({QUERY: f'[[maybe_unused]] static const char* const probe = R"(\n#include {GRID}\n)";\n'}, [],
     PASSES, PASSES),
    ({QUERY: f"#if 0\n#include {GRID}\n#endif\n"}, [], PASSES, PASSES),
    ({QUERY: f"#if 0x0\n#include {GRID}\n#endif\n"}, [], PASSES, PASSES),
    ({QUERY: f"#if 1-1\n#include {GRID}\n#endif\n"}, [], PASSES, PASSES),
    # Inside a raw string a line splice stays as written, so ")probe\" and a new line end nothing.
    ({QUERY: f'[[maybe_unused]] static const char* const probe = R"probe(\n)probe\\\n";\n#include {GRID}\n)probe";\n'},
     [], PASSES, PASSES),
    # A test may include what the room it tests may reach, unnamed; not what that room may not reach.
    ({"Tests/Orvik/Grid/tst_datagrid.cpp": '#include "OrvikCore/Plugins/Package/PluginValues.h"\n'}, [],
     PASSES, PASSES),
    ({"Tests/Orvik/Grid/tst_datagrid.cpp": '#include "Orvik/Query/QueryModel.h"\n'}, [],
     "Tests/Orvik/Grid may not include Orvik/Query", "Tests/Orvik/Grid may not include Orvik/Query"),
    # Nor, unnamed, the tests of another room, nor the window's rooms.
    ({"Tests/Orvik/Query/tst_querymode.cpp": '#include "OrvikCore/Plugins/Manager/JobPlugins.h"\n'}, [],
     "Tests/Orvik/Query may not include Tests/OrvikCore/Plugins/Manager",
     "Tests/Orvik/Query may not include Tests/OrvikCore/Plugins/Manager"),
    ({"Tests/Orvik/Kit/tst_spreadsheettable.cpp": '#include "Orvik/Workspace/Workspace.h"\n'}, [],
     "Tests/Orvik/Kit may not include Orvik/Workspace", "Tests/Orvik/Kit may not include Orvik/Workspace"),
    # Arrows between rooms that nobody chose.
    ({"Sources/OrvikCore/Database/SQLText.cpp": '#include "OrvikPluginRunner/Engine.h"\n'}, [],
     "OrvikCore/Database may not include OrvikPluginRunner", "OrvikCore/Database may not include OrvikPluginRunner"),
    ({"Sources/Orvik/Plugins/Apps/AppCreationModel.cpp": '#include "Orvik/Plugins/Jobs/JobModel.h"\n'}, [],
     "Orvik/Plugins/Apps may not include Orvik/Plugins/Jobs", "Orvik/Plugins/Apps may not include Orvik/Plugins/Jobs"),
    ({"Sources/Orvik/Plugins/Automation/AutomationModel.cpp": '#include "Orvik/Plugins/Apps/AppCreationModel.h"\n'},
     [], "Orvik/Plugins/Automation may not include Orvik/Plugins/Apps",
     "Orvik/Plugins/Automation may not include Orvik/Plugins/Apps"),
    ({"Tests/OrvikCore/Query/QueryExecutorTests.cpp": '#include "Orvik/Kit/Icons.h"\n'}, [],
     "Tests/OrvikCore/Query may not include Orvik/Kit", "Tests/OrvikCore/Query may not include Orvik/Kit"),
    ({"Fuzz/JsonReaderFuzzer.cpp": '#include "Orvik/Kit/Icons.h"\n'}, [], "Fuzz may not include Orvik/Kit",
     "Fuzz may not include Orvik/Kit"),
    # The core never includes the application.
    ({"Sources/OrvikCore/Database/SQLText.cpp": '#include "Orvik/Kit/Icons.h"\n'}, [],
     r"\(core\) includes the application header", "OrvikCore/Database may not include Orvik/Kit"),
    # Code outside the rooms.
    ({"Sources/Orvik/Stray/Stray.cpp": "#include <QString>\n"}, [], "Stray.cpp is in no room",
     "Stray.cpp, which is in no room"),
    ({"Sources/Orvik/Plugins/Stray.cpp": "#include <QString>\n"}, [], "Stray.cpp is in no room",
     "Stray.cpp, which is in no room"),
    # An arrow in the table that no include uses.
    ({QUERY: "#include <QString>\n"}, ["Orvik/Query>Orvik/Grid"],
     "Orvik/Query may include Orvik/Grid but includes nothing of it", "-"),
]


def compile_command(build, root, tree, path):
    """The words of the build's compile command of one file, made to read the copy of the tree: a
    file the build does not compile borrows the command of QueryModel.cpp."""
    commands = json.load(open(os.path.join(build, "compile_commands.json"), encoding="utf-8"))
    by_file = {os.path.realpath(os.path.join(entry["directory"], entry["file"])): entry for entry in commands}
    entry = by_file.get(os.path.realpath(os.path.join(root, path))) or by_file[os.path.realpath(os.path.join(root, QUERY))]
    words = check_includes.command_words(entry)
    source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    made = [os.path.join(tree, path) if os.path.realpath(os.path.join(entry["directory"], word)) == source else word
            for word in words]
    below = re.compile(re.escape(os.path.realpath(root)) + "/(?=(?:" + "|".join(check_includes.TREES) + ")(?:/|$))")
    return [below.sub(tree + "/", word) for word in made], entry["directory"]


def compiled_record(build, root, tree, work, moc, path, added=()):
    """(object, source, headers, include tree) of one file of the copy as the build compiles it, with
    the words `added` at the end of its compile command. A header is compiled as the build compiles
    what moc makes of it: moc writes its output outside the tree, and a source of its own there
    includes that output."""
    words, directory = compile_command(build, root, tree, path)
    words += added
    source = os.path.join(tree, path)
    if path.endswith(".h"):
        subprocess.run([moc, source, "-o", os.path.join(work, "moc_probe.cpp")], check=True, capture_output=True)
        generated = os.path.join(work, "mocs_compilation.cpp")
        with open(generated, "w", encoding="utf-8") as file:
            file.write('#include "moc_probe.cpp"\n')
        words = [generated if word == source else word for word in words]
        source = generated
    # A row may include what the borrowed command cannot compile: what the compiler read up to there counts.
    tree_read = check_includes.include_tree(words, directory, source, partial=True)
    return "probe.o", source, [header for _, header in tree_read], tree_read


def verdict(failures, expected):
    text = "\n".join(failures)
    if expected == PASSES:
        return None if not failures else f"was refused:\n{text}"
    if not failures:
        return "passed"
    return None if re.search(expected, text, re.DOTALL) else f"was refused for another reason:\n{text}"


def run_case(tree, work, build, root, moc, files, arrows, text_expected, deps_expected, besides=None):
    besides = besides or Besides()
    outside = os.path.join(work, "outside")
    shutil.rmtree(outside, ignore_errors=True)
    for path, text in besides.outside.items():
        os.makedirs(os.path.dirname(os.path.join(outside, path)), exist_ok=True)
        with open(os.path.join(outside, path), "w", encoding="utf-8") as file:
            file.write(text.replace(OUTSIDE, outside))
    files = {path: added.replace(OUTSIDE, outside) for path, added in files.items()}
    text_expected = text_expected.replace(OUTSIDE, re.escape(outside))
    deps_expected = deps_expected.replace(OUTSIDE, re.escape(outside))
    saved, made, linked = {}, [], []
    for path, added in list(files.items()) + [(check_includes.ROOMS, None)]:
        full = os.path.join(tree, path)
        saved[full] = open(full, "rb").read() if os.path.exists(full) else None
        if not os.path.isdir(os.path.dirname(full)):
            made.append(os.path.dirname(full))
            os.makedirs(made[-1])
        if added is not None:
            base = (saved[full] or b"").decode("latin-1")
            if base and not base.endswith("\n"):
                base += "\n"
            with open(full, "wb") as file:
                file.write((base + added).encode("latin-1"))
    table = saved[os.path.join(tree, check_includes.ROOMS)].decode("utf-8")
    for arrow in arrows:
        origin, to = arrow.split(">")
        table = re.sub(rf"orvik_room\({re.escape(origin)}(?=[\s)])", f"orvik_room({origin} {to}", table)
    with open(os.path.join(tree, check_includes.ROOMS), "w", encoding="utf-8") as file:
        file.write(table)
    try:
        for path, target in besides.links.items():
            os.symlink(target.replace(OUTSIDE, outside), os.path.join(tree, path))
            linked.append(os.path.join(tree, path))
        problems = []
        failures, _ = check_includes.text_check(tree)
        problem = verdict(failures, text_expected)
        if problem:
            problems.append(f"the text check {problem}")
        if deps_expected != "-":
            added = [word.replace(OUTSIDE, outside) for word in besides.words]
            record = compiled_record(build, root, tree, work, moc, next(iter(files)), added)
            failures, _ = check_includes.deps_check(tree, [record])
            problem = verdict(failures, deps_expected)
            if problem:
                problems.append(f"the check of what the compiler read {problem}")
        return problems
    finally:
        for link in linked:
            os.remove(link)
        for full, data in saved.items():
            if data is None:
                os.remove(full)
            else:
                with open(full, "wb") as file:
                    file.write(data)
        for folder in made:
            os.rmdir(folder)


def build_case(tree, work, cxx, ninja, build_folder, root):
    """The check reads a build's records: a Ninja build's (ninja -t deps) and another build's
    dependency files beside its objects. A macro include they record is refused, and an object of
    the compile commands that was never built is named as missing."""
    probe = os.path.join(tree, "Sources/Orvik/Query/QueryProbe.cpp")
    with open(probe, "w", encoding="utf-8") as file:
        file.write(f"#define ORVIK_PROBE_HEADER {GRID}\n#include ORVIK_PROBE_HEADER\n")
    folders = " ".join(f"-I{os.path.join(tree, folder)}" for folder in check_includes.INCLUDE_DIRS)
    problems = []
    try:
        for kind in ("ninja", "make"):
            build = os.path.join(work, kind)
            shutil.rmtree(build, ignore_errors=True)
            os.makedirs(build)
            words, directory = compile_command(build_folder, root, tree, os.path.relpath(probe, tree))
            words[words.index("-o") + 1:words.index("-o") + 2] = ["OBJECT"]
            commands = [{"directory": directory, "file": probe, "output": os.path.join(build, name),
                         "command": shlex.join(words).replace("OBJECT", os.path.join(build, name))}
                        for name in ("probe.o", "unbuilt.o")]
            with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as file:
                json.dump(commands, file)
            if kind == "ninja":
                with open(os.path.join(build, "build.ninja"), "w", encoding="utf-8") as file:
                    file.write(f"rule cxx\n  command = {cxx} -std=c++20 -x c++ {folders} -MM -MG -MT $out"
                               " -MF $out.d $in && touch $out\n  depfile = $out.d\n  deps = gcc\n"
                               f"build probe.o: cxx {probe}\nbuild unbuilt.o: cxx {probe}\ndefault probe.o\n")
                subprocess.run([ninja, "-C", build], check=True, capture_output=True)
            else:
                subprocess.run([cxx, "-std=c++20", "-x", "c++", *shlex.split(folders), "-MM", "-MG", "-MT", "probe.o",
                                "-MF", os.path.join(build, "probe.o.d"), "-o", os.devnull, probe],
                               check=True, capture_output=True, cwd=build)
            records, missing = check_includes.build_records(build, ninja)
            failures, _ = check_includes.deps_check(tree, records)
            if missing != ["unbuilt.o"]:
                problems.append(f"the objects the {kind} build holds no record of were taken as {missing}")
            problem = verdict(failures, "probe.o included Sources/Orvik/Grid/DataGrid.h: " + NOT_GRID)
            if problem:
                problems.append(f"the check of the {kind} build's records {problem}")
    finally:
        os.remove(probe)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--ninja", default="ninja")
    parser.add_argument("--build", required=True, help="the built build whose compile commands the rows borrow")
    parser.add_argument("--moc", required=True, help="the moc of the build")
    arguments = parser.parse_args()
    tree = os.path.join(arguments.work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    for folder in check_includes.TREES + ("docs",):
        shutil.copytree(os.path.join(arguments.root, folder), os.path.join(tree, folder))
    failed = []
    for index, (files, *row) in enumerate(CASES, 1):
        for problem in run_case(tree, arguments.work, arguments.build, arguments.root, arguments.moc,
                                files, *row):
            failed.append(f"row {index} ({next(iter(files.values()))!r} in {next(iter(files))}): {problem}")
    failed.extend(build_case(tree, arguments.work, arguments.cxx, arguments.ninja, arguments.build, arguments.root))
    if failed:
        print("\n".join(failed), file=sys.stderr)
        return 1
    print(f"Include checks: all {len(CASES)} changes judged as they must be, and both kinds of build records read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
