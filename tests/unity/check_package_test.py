#!/usr/bin/env python3
"""The package checker finds what it is there to find: each fault below, made in a copy of
bindings/unity, fails `check_package.py --source` with the line that names it; the copy unaltered
passes.

    check_package_test.py
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "bindings", "unity")
CHECKER = os.path.join(HERE, "check_package.py")
X64 = "Runtime/Plugins/x86_64/qel_icon_stamp.dll.meta"
X86 = "Runtime/Plugins/x86/qel_icon_stamp.dll.meta"


def edit(path, old, new):
    def apply(tree):
        full = os.path.join(tree, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        assert old in text, (path, old)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))
    return apply


def remove(path):
    return lambda tree: os.remove(os.path.join(tree, path))


def add(path, text):
    def apply(tree):
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "w", encoding="utf-8") as f:
            f.write(text)
    return apply


def guid_of(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return re.search(r"^guid: (\w+)$", f.read(), re.M).group(1)


with open(os.path.join(SOURCE, "package.json"), encoding="utf-8") as manifest:
    VERSION = json.load(manifest)["version"]
RUNTIME_REFERENCE = '"GUID:%s"' % guid_of("Runtime/Qel.IconStamp.asmdef.meta")


def enabled(platform, on):
    return "      %s\n    second:\n      enabled: %d" % (platform, on)


# (fault, what the checker's failure line holds)
CASES = [
    (remove("Editor.meta"), "Editor has no .meta"),
    (remove("Samples~/GameStamp/GameStampLogic.cs.meta"), "GameStampLogic.cs has no .meta"),
    (remove("Runtime/QelIconStamp.cs.meta"), "Runtime/QelIconStamp.cs has no .meta"),
    (add("Editor/Gone.cs.meta", "fileFormatVersion: 2\nguid: 0123456789abcdef0123456789abcdef\n"), "Gone.cs.meta has no"),
    (add("Tools~/x86/qel_icon_stamp.exe.meta", "fileFormatVersion: 2\nguid: 0123456789abcdef0123456789abcdef\n"),
     "where Unity imports nothing"),
    (edit("CHANGELOG.md.meta", guid_of("CHANGELOG.md.meta"), guid_of("README.md.meta")), "is also"),
    (edit("README.md.meta", guid_of("README.md.meta"), "not-a-guid"), "no well-formed GUID"),
    (edit(X86, enabled("Editor: Editor", 0), enabled("Editor: Editor", 1)), "enabled for"),
    (edit(X64, enabled(": Any", 0), enabled(": Any", 1)), "enabled for any platform"),
    (edit(X64, enabled("Standalone: Win", 0), enabled("Standalone: Win", 1)), "enabled for"),
    (edit(X64, "        OS: Windows", "        OS: AnyOS"), "OS is 'AnyOS'"),
    (edit(X86, "        Exclude Win: 0", "        Exclude Win: 1"), "Exclude Win is '1'"),
    (edit("package.json", '"unity": "2019.4"', '"unity": "2020.1"'), "unity is"),
    (edit("package.json", '"name": "org.qel.icon-stamp"', '"name": "IconStamp"'), "reverse-domain"),
    (edit("package.json", '"path": "Samples~/GameStamp"', '"path": "Samples~/Elsewhere"'), "holds nothing"),
    (edit("package.json", '"version": "', '"version": "9'), "package.json: version"),
    (edit("Editor/Qel.IconStamp.Editor.asmdef", '"Editor"', '"WindowsStandalone64"'), "Qel.IconStamp.Editor.asmdef"),
    (edit("Samples~/GameStamp/Qel.IconStamp.Sample.asmdef", RUNTIME_REFERENCE, '"GUID:0123456789abcdef0123456789abcdef"'),
     "Qel.IconStamp.Sample.asmdef"),
    # By name, a reference breaks when the runtime's assembly is renamed.
    (edit("Samples~/GameStamp/Qel.IconStamp.Sample.asmdef", RUNTIME_REFERENCE, '"Qel.IconStamp"'),
     "Qel.IconStamp.Sample.asmdef"),
    (edit(X64, "  isOverridable: 1", "  isOverridable: 0"), "isOverridable is not 1"),
    (edit(X86, "  isOverridable: 1", "  isOverridable: 0"), "isOverridable is not 1"),
    (edit("package.json", '"displayName": "Icon Stamp (qel_icon_stamp)"', '"displayName": "qel_icon_stamp"'),
     "displayName 'qel_icon_stamp' is not readable"),
    (edit("package.json", '"changelogUrl": "CHANGELOG.md"', '"changelogUrl": "CHANGES.md"'), "changelogUrl 'CHANGES.md'"),
    (edit("package.json", '"licensesUrl": "LICENSE.md"', '"licensesUrl": "https://example.com/LICENSE"'), "licensesUrl"),
    (edit("package.json", '"documentationUrl": "Documentation~/unity.md",\n', ""), "documentationUrl None"),
    (edit("CHANGELOG.md", "\n## [%s]" % VERSION, "\n## [0.0.1]"), "CHANGELOG.md has no entry"),
    (remove("Samples~/GameStamp/winter.ico.meta"), "winter.ico has no .meta"),
    (add("Runtime/Loose/Extra.cs", "// no assembly definition beside it\n"), "has no assembly definition"),
    (add("Runtime/QelIconStamp.cs", "// a copy the build makes\n"), "which the build makes"),
]


def run(tree):
    result = subprocess.run([sys.executable, CHECKER, "--source", "--tree", tree], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "unity")
        shutil.copytree(SOURCE, tree)
        status, output = run(tree)
        if status != 0:
            print("FAILED: the unaltered copy does not pass:\n" + output)
            failed += 1
        for number, (fault, expected) in enumerate(CASES):
            shutil.rmtree(tree)
            shutil.copytree(SOURCE, tree)
            fault(tree)
            status, output = run(tree)
            if status == 0 or expected not in output:
                print("FAILED: case %d (%s) gave status %d:\n%s" % (number, expected, status, output))
                failed += 1
    print("%d passed, %d failed" % (len(CASES) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
