#!/usr/bin/env python3
"""The README's quick start is the example's own code: the C block under "## Quick start" must be,
byte for byte, what examples/quick_start/quick_start.c holds between its quick-start markers, so
that the snippet a newcomer copies is the one CI builds and runs."""
import sys

BEGIN = "/* quick start: begin */\n"
END = "/* quick start: end */"


def example_code(path):
    text = open(path, encoding="utf-8").read()
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        sys.exit(f"{path}: expected one pair of quick-start markers")
    return text[text.index(BEGIN) + len(BEGIN):text.index(END)]


def readme_code(path):
    text = open(path, encoding="utf-8").read()
    if "\n## Quick start\n" not in text:
        sys.exit(f"{path}: no '## Quick start' section")
    section = text[text.index("\n## Quick start\n"):]
    if "```c\n" not in section:
        sys.exit(f"{path}: the quick start holds no C block")
    start = section.index("```c\n") + len("```c\n")
    return section[start:section.index("```", start)]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_readme_quick_start.py README.md quick_start.c")
    if readme_code(sys.argv[1]) != example_code(sys.argv[2]):
        sys.exit("the README's quick start differs from the example's code between its markers")
    print("the README's quick start is the example's code")


main()
