#!/usr/bin/env python3
"""Runs the README's and the docs' code blocks that say they run as written.

A block runs as written when the line right before its opening fence is the marker

    <!-- ci: runs as written -->

which may carry clauses, each after a semicolon:

    ; as FILE            the block is a file the blocks after it use, not commands: it is written
                         to FILE. A CMake block written as a CMakeLists.txt that holds no project()
                         is a part of a game's list file: it follows the game's first lines, which
                         make the program `game` from quick_start.c in the same folder.
    ; given FILE...      files the block names that the reader is expected to have: each is made
                         before the block from the fixture for its extension (--fixture).

A block without `as` is a shell script (sh): it runs under bash -e, so each of its commands must
succeed. The blocks of one document run in their order, in a scratch folder of that document's
own, with the folders of --path first on PATH and the variables of --env set. A path of the form
/opt/NAME, where NAME is the folder name of an --archive, stands for that unpacked archive.

    run_marked_blocks.py --check FILE...
        checks that each marker is well formed and stands before a block; runs nothing
    run_marked_blocks.py --scratch DIR [--root DIR] [--path DIR]... [--env NAME=VALUE]...
                         [--archive DIR]... [--fixture .EXT=FILE]... [--require FILE]... FILE...
        runs the marked blocks of each FILE; each document named by --require (relative to --root)
        must have at least one, so that a marker lost in an edit does not go unnoticed
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

MARKER = re.compile(r"^<!-- ci: runs as written(?P<clauses>(;[^;]*)*) -->$")
FENCE = re.compile(r"^```(?P<lang>[A-Za-z0-9_+-]*)$")
GAME_FIRST_LINES = """cmake_minimum_required(VERSION 3.25)
project(game LANGUAGES C CXX)
add_executable(game quick_start.c)
"""


class Block:
    def __init__(self, document, line, lang, text, write_as, given):
        self.document = document  # as named to the reader: relative to --root
        self.line = line
        self.lang = lang
        self.text = text
        self.write_as = write_as
        self.given = given

    def where(self):
        return "%s:%d" % (self.document, self.line)


def relative_path(name, where):
    if not name or os.path.isabs(name) or ".." in name.split("/"):
        sys.exit("%s: %r is not a path inside the scratch folder" % (where, name))
    return name


def marked_blocks(document, shown):
    """The marked blocks of a Markdown file, in order; a malformed marker ends the run."""
    lines = open(document, encoding="utf-8").read().split("\n")
    blocks = []
    inside = False  # a marker shown inside a block, as an example, marks nothing
    for i, line in enumerate(lines):
        if line.startswith("```"):
            inside = not inside
        if inside or not line.startswith("<!-- ci:"):
            continue
        where = "%s:%d" % (shown, i + 1)
        marker = MARKER.match(line)
        if not marker:
            sys.exit("%s: a marker reads '<!-- ci: runs as written[; as FILE][; given FILE...] -->'" % where)
        write_as, given = None, []
        for clause in marker.group("clauses").split(";")[1:]:
            words = clause.split()
            if len(words) == 2 and words[0] == "as":
                write_as = relative_path(words[1], where)
            elif len(words) >= 2 and words[0] == "given":
                given += [relative_path(w, where) for w in words[1:]]
            else:
                sys.exit("%s: unknown clause %r" % (where, clause.strip()))
        fence = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not fence:
            sys.exit("%s: the marker does not stand right before a block's opening fence" % where)
        try:
            end = lines.index("```", i + 2)
        except ValueError:
            sys.exit("%s: the block is not closed" % where)
        lang = fence.group("lang")
        if write_as is None and lang not in ("sh", "bash"):
            sys.exit("%s: a %s block runs only when written to a file ('; as FILE')" % (where, lang or "plain"))
        blocks.append(Block(shown, i + 2, lang, "\n".join(lines[i + 2:end]) + "\n", write_as, given))
    return blocks


def resolve(text, archives):
    for archive in archives:
        text = text.replace("/opt/" + os.path.basename(archive.rstrip("/")), archive)
    return text


def run_document(shown, blocks, args):
    name = re.sub(r"[^A-Za-z0-9]+", "-", shown).strip("-")
    scratch = os.path.join(args.scratch, name)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([os.path.abspath(p) for p in args.path] + [env.get("PATH", "")])
    for pair in args.env:
        key, _, value = pair.partition("=")
        env[key] = value
    fixtures = dict(f.split("=", 1) for f in args.fixture)
    for block in blocks:
        for given in block.given:
            ext = os.path.splitext(given)[1]
            if ext not in fixtures:
                sys.exit("%s: no fixture for %s (--fixture %s=FILE)" % (block.where(), given, ext or "''"))
            target = os.path.join(scratch, given)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(fixtures[ext], target)
        text = resolve(block.text, args.archive)
        if block.write_as is not None:
            target = os.path.join(scratch, block.write_as)
            if (block.lang == "cmake" and os.path.basename(target) == "CMakeLists.txt" and
                    not re.search(r"^\s*project\s*\(", text, re.M)):
                text = GAME_FIRST_LINES + text
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as out:
                out.write(text)
            print("%s: written as %s" % (block.where(), block.write_as))
            continue
        run = subprocess.run(["bash", "-e", "-c", text], cwd=scratch, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = run.stdout.decode("utf-8", "replace")
        if run.returncode != 0:
            print("%s: FAILED (exit status %d) in %s:\n%s\n--- output:\n%s" %
                  (block.where(), run.returncode, scratch, text, output))
            return False
        print("%s: ran as written" % block.where())
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--scratch")
    parser.add_argument("--root", help="the folder the documents' names are taken relative to")
    parser.add_argument("--path", action="append", default=[])
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--archive", action="append", default=[])
    parser.add_argument("--fixture", action="append", default=[])
    parser.add_argument("--require", action="append", default=[])
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()

    blocks = {}
    for document in args.documents:
        shown = os.path.relpath(document, args.root) if args.root else document
        blocks[shown] = marked_blocks(document, shown)
    ok = True
    for required in args.require:
        if not blocks.get(required):
            print("%s: no block is marked to run as written" % required)
            ok = False
    if args.check:
        print("%d marked blocks in %d documents" % (sum(len(b) for b in blocks.values()), len(blocks)))
        return 0 if ok else 1
    if not args.scratch:
        parser.error("--scratch is needed to run the blocks")
    for shown, found in blocks.items():
        if found and not run_document(shown, found, args):
            ok = False
    return 0 if ok else 1


sys.exit(main())
