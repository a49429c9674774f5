#!/usr/bin/env python3
"""Checks the Unity package: its source tree (bindings/unity), or a tarball scripts/unity-package made.

    check_package.py --source [--tree FOLDER]
    check_package.py TARBALL [--same-as TARBALL] [--archive ZIP ...]

--tree names another source tree than bindings/unity (the checker's own test hands it altered
copies).

Both: package.json's fields, its version the one the library's header gives, a readable display
name, its documentation, changelog and licence links each a file of the package, the changelog an
entry for the version; a .meta beside every entry outside folders whose names end in '~' and beside
every file and folder of a sample, none without its entry, each well formed with a GUID of 32
lowercase hex digits that no other .meta of the package has; the plugins' import settings (the x64
DLL for the Editor on Windows x64 and for Windows x64 players, the x86 DLL for Windows x86 players
only, neither for any platform, both overridable by a project's own); the assembly definitions'
names, references (the sample's to the runtime by its GUID) and platforms. The source tree holds
.meta files for the build's outputs, and not the outputs.

A tarball: every entry under package/; exactly the source tree's files and the build's outputs;
the binding, the licence, the documentation and the sample's icon the project's own bytes; each
DLL and tool a Windows program of its folder's architecture, the tools GUI-subsystem programs. With
--archive, its DLL and tool the same bytes as those of that Windows release archive; with
--same-as, the same bytes as another tarball.
"""
import argparse
import glob
import json
import os
import re
import struct
import sys
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "bindings", "unity")

# What the build adds to the source tree, and where it comes from (None: a Windows build).
BUILT = {
    "LICENSE.md": "LICENSE",
    "Runtime/QelIconStamp.cs": "bindings/QelIconStamp.cs",
    "Documentation~/unity.md": "docs/unity.md",
    "Samples~/GameStamp/winter.ico": "examples/sample.ico",
    "Runtime/Plugins/x86_64/qel_icon_stamp.dll": None,
    "Runtime/Plugins/x86/qel_icon_stamp.dll": None,
    "Tools~/x86_64/qel_icon_stamp.exe": None,
    "Tools~/x86/qel_icon_stamp.exe": None,
}
MACHINES = {"x86_64": 0x8664, "x86": 0x14C}

# The plugins' platforms, as (platform, name) pairs of a .meta's platformData, with the settings
# each must have: every pair not listed is off, and so is "any platform".
PLUGINS = {
    "Runtime/Plugins/x86_64/qel_icon_stamp.dll": {
        ("Editor", "Editor"): {"CPU": "x86_64", "OS": "Windows"},
        ("Standalone", "Win64"): {"CPU": "x86_64"},
    },
    "Runtime/Plugins/x86/qel_icon_stamp.dll": {
        ("Standalone", "Win"): {"CPU": "x86"},
    },
}
# The "Exclude ..." setting of the any-platform entry that names each platform.
EXCLUDE_NAMES = {("Editor", "Editor"): "Exclude Editor", ("Standalone", "Win64"): "Exclude Win64",
                 ("Standalone", "Win"): "Exclude Win", ("Standalone", "Linux64"): "Exclude Linux64",
                 ("Standalone", "OSXUniversal"): "Exclude OSXUniversal"}

# name, references, includePlatforms, excludePlatforms. A reference "GUID:<file>" is by the GUID of
# that file's .meta, as Unity writes a reference that survives a rename.
ASSEMBLIES = {
    "Runtime/Qel.IconStamp.asmdef": ("Qel.IconStamp", [], [], []),
    "Editor/Qel.IconStamp.Editor.asmdef": ("Qel.IconStamp.Editor", [], ["Editor"], []),
    "Samples~/GameStamp/Qel.IconStamp.Sample.asmdef": ("Qel.IconStamp.Sample", ["GUID:Runtime/Qel.IconStamp.asmdef"],
                                                       [], []),
}
# package.json's links, each to a file of the package itself.
LINKS = ("documentationUrl", "changelogUrl", "licensesUrl")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def header_version():
    for header in sorted(glob.glob(os.path.join(ROOT, "port", "platform", "*.h"))):
        with open(header, encoding="utf-8") as f:
            parts = dict(re.findall(r"^#define QEL_ICON_STAMP_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
        if len(parts) == 3:
            return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])
    sys.exit("check_package.py: no header in port/platform gives the library's version")


def needs_meta(path):
    """Unity imports every entry outside '~' folders; a sample's files are copied into the project."""
    parts = path.split("/")
    if not any(p.endswith("~") for p in parts):
        return True
    return parts[0] == "Samples~" and len(parts) >= 3 and not any(p.endswith("~") for p in parts[1:])


def folders_of(files):
    found = set()
    for name in files:
        parts = name.split("/")
        for i in range(1, len(parts)):
            found.add("/".join(parts[:i]))
    return found


def check_metas(files, read):
    """files: every file of the package (relative names); read(name) gives a file's bytes."""
    entries = {f for f in files if not f.endswith(".meta")} | folders_of(files)
    metas = {f[:-len(".meta")] for f in files if f.endswith(".meta")}
    for entry in sorted(entries):
        check(not needs_meta(entry) or entry in metas, "%s has no .meta" % entry)
    for entry in sorted(metas - entries):
        check(False, "%s.meta has no %s" % (entry, entry))
    for entry in sorted(metas & entries):
        check(needs_meta(entry), "%s.meta lies where Unity imports nothing" % entry)
    guids = {}
    for entry in sorted(metas):
        text = read(entry + ".meta").decode("utf-8")
        lines = text.split("\n")
        check(lines[0] == "fileFormatVersion: 2", "%s.meta: its first line is %r" % (entry, lines[0]))
        found = re.findall(r"^guid: (.*)$", text, re.M)
        if len(found) != 1 or not re.fullmatch(r"[0-9a-f]{32}", found[0]):
            check(False, "%s.meta: no well-formed GUID (%s)" % (entry, found))
            continue
        check(found[0] not in guids, "%s.meta: GUID %s is also %s.meta's" % (entry, found[0], guids.get(found[0])))
        guids[found[0]] = entry
        is_folder = entry in folders_of(files)
        check(("\nfolderAsset: yes\n" in text) == is_folder, "%s.meta: folderAsset does not match the entry" % entry)


def platform_data(text):
    """{(platform, name): (enabled, settings)} from a PluginImporter .meta."""
    found = {}
    lines = text.split("\n")
    i = lines.index("  platformData:") + 1
    while i < len(lines) and lines[i] == "  - first:":
        platform, _, name = lines[i + 1].strip().partition(":")
        assert lines[i + 2] == "    second:", lines[i + 2]
        enabled = int(lines[i + 3].strip().partition(":")[2])
        settings = {}
        i += 5
        if lines[i - 1].strip() != "settings: {}":
            while lines[i].startswith("        "):
                key, _, value = lines[i].strip().partition(": ")
                settings[key] = value
                i += 1
        found[(platform.strip(), name.strip())] = (enabled, settings)
    return found


def check_plugins(read):
    for plugin, wanted in PLUGINS.items():
        text = read(plugin + ".meta").decode("utf-8")
        check("\nPluginImporter:\n" in text, "%s.meta is no plugin's" % plugin)
        # A project may put its own build of the DLL in its Assets to take the package's place.
        check("\n  isOverridable: 1\n" in text, "%s.meta: isOverridable is not 1" % plugin)
        try:
            data = platform_data(text)
        except (ValueError, IndexError, AssertionError) as error:
            check(False, "%s.meta: its platformData cannot be read (%s)" % (plugin, error))
            continue
        enabled = {key for key, (on, _) in data.items() if on}
        check(enabled == set(wanted), "%s: enabled for %s, not %s" % (plugin, sorted(enabled), sorted(wanted)))
        for key, settings in wanted.items():
            got = data.get(key, (0, {}))[1]
            for name, value in settings.items():
                check(got.get(name) == value, "%s: %s %s is %r, not %r" % (plugin, key, name, got.get(name), value))
        any_platform = data.get(("", "Any"))
        check(any_platform is not None and any_platform[0] == 0, "%s: enabled for any platform" % plugin)
        check(data.get(("Any", ""), (0, {}))[0] == 0, "%s: enabled for Any" % plugin)
        if any_platform:
            for key, exclude in EXCLUDE_NAMES.items():
                want = "0" if key in wanted else "1"
                check(any_platform[1].get(exclude) == want, "%s: %s is %r, not %s" % (plugin, exclude, any_platform[1].get(exclude), want))


def check_manifest(files, read):
    manifest = json.loads(read("package.json").decode("utf-8"))
    check(re.fullmatch(r"[a-z0-9-]+(\.[a-z0-9-]+){2,}", manifest.get("name", "")) is not None,
          "package.json: name %r is not a reverse-domain name" % manifest.get("name"))
    check(manifest.get("version") == header_version(),
          "package.json: version %r, the header %s" % (manifest.get("version"), header_version()))
    check(manifest.get("unity") == "2019.4", "package.json: unity is %r" % manifest.get("unity"))
    for field in ("displayName", "description", "license"):
        check(isinstance(manifest.get(field), str) and manifest[field] != "", "package.json: no %s" % field)
    # The Package Manager lists the package by it: words, not the library's bare name.
    display = manifest.get("displayName", "")
    check(" " in display and display not in ("qel_icon_stamp", manifest.get("name")),
          "package.json: displayName %r is not readable" % display)
    for link in LINKS:
        target = manifest.get(link)
        check(isinstance(target, str) and target in files, "package.json: %s %r is no file of the package" % (link, target))
    if "CHANGELOG.md" in files:
        changelog = read("CHANGELOG.md").decode("utf-8")
        check("\n## [%s]" % manifest.get("version") in changelog,
              "CHANGELOG.md has no entry for %s" % manifest.get("version"))
    samples = manifest.get("samples", [])
    check(len(samples) >= 1, "package.json: no samples")
    for sample in samples:
        path = sample.get("path", "")
        check(path.startswith("Samples~/") and any(f.startswith(path + "/") for f in files),
              "package.json: sample path %r holds nothing" % path)
        check(sample.get("displayName") and sample.get("description"), "package.json: sample %r unnamed" % path)


def check_assemblies(files, read):
    found = sorted(f for f in files if f.endswith(".asmdef"))
    check(found == sorted(ASSEMBLIES), "assembly definitions: %s, not %s" % (found, sorted(ASSEMBLIES)))
    for path, (name, references, include, exclude) in ASSEMBLIES.items():
        if path not in files:
            continue
        definition = json.loads(read(path).decode("utf-8"))
        references = [guid_reference(read, r) for r in references]
        got = (definition.get("name"), definition.get("references", []), definition.get("includePlatforms", []),
               definition.get("excludePlatforms", []))
        check(got == (name, references, include, exclude), "%s: %s, not %s" % (path, got, (name, references, include, exclude)))
    # Every script belongs to one of them: none lands in a game's Assembly-CSharp.
    for script in (f for f in files if f.endswith(".cs")):
        folder = os.path.dirname(script)
        check(any(os.path.dirname(a) == folder for a in ASSEMBLIES), "%s has no assembly definition beside it" % script)


def guid_reference(read, reference):
    if not reference.startswith("GUID:"):
        return reference
    found = re.search(r"^guid: ([0-9a-f]{32})$", read(reference[len("GUID:"):] + ".meta").decode("utf-8"), re.M)
    return "GUID:" + (found.group(1) if found else "?")


def pe_facts(data):
    """(machine, is a DLL, subsystem) of a PE image, or None."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    machine, characteristics = struct.unpack_from("<H", data, pe + 4)[0], struct.unpack_from("<H", data, pe + 22)[0]
    subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]
    return machine, bool(characteristics & 0x2000), subsystem


def check_tarball(path, same_as, archives):
    with tarfile.open(path) as tar:
        members = tar.getmembers()
        contents = {}
        for m in members:
            check(m.name.startswith("package/"), "%s lies outside package/" % m.name)
            if m.isfile():
                contents[m.name[len("package/"):]] = tar.extractfile(m).read()
            else:
                check(m.isdir(), "%s is neither a file nor a folder" % m.name)
    files = set(contents)
    source = set()
    for folder, _, names in os.walk(SOURCE):
        for name in names:
            source.add(os.path.relpath(os.path.join(folder, name), SOURCE).replace(os.sep, "/"))
    expected = source | set(BUILT)
    for name in sorted(expected - files):
        check(False, "the tarball lacks %s" % name)
    for name in sorted(files - expected):
        check(False, "the tarball holds %s, which is no file of the package" % name)
    for name in sorted(source & files):
        with open(os.path.join(SOURCE, name), "rb") as f:
            check(f.read() == contents[name], "%s is not the source tree's" % name)
    for name, origin in BUILT.items():
        if origin and name in contents:
            with open(os.path.join(ROOT, origin), "rb") as f:
                check(f.read() == contents[name], "%s is not %s" % (name, origin))
    for name in BUILT:
        if name not in contents or not name.endswith((".dll", ".exe")):
            continue
        architecture = name.split("/")[-2]
        facts = pe_facts(contents[name])
        check(facts is not None, "%s is no Windows program" % name)
        if facts:
            machine, is_dll, subsystem = facts
            check(machine == MACHINES[architecture], "%s: machine %#x, not %s's" % (name, machine, architecture))
            check(is_dll == name.endswith(".dll"), "%s: a DLL %s" % (name, is_dll))
            if name.endswith(".exe"):
                check(subsystem == 2, "%s: subsystem %d, not the GUI's" % (name, subsystem))
    read = lambda name: contents[name]
    check_manifest(files, read)
    check_metas(files, read)
    check_plugins(read)
    check_assemblies(files, read)
    for archive in archives or []:
        architecture = "x86_64" if "windows-x64" in os.path.basename(archive) else "x86"
        with zipfile.ZipFile(archive) as z:
            for suffix, inside in (("/bin/qel_icon_stamp.dll", "Runtime/Plugins/%s/qel_icon_stamp.dll"),
                                   ("/bin/qel_icon_stamp.exe", "Tools~/%s/qel_icon_stamp.exe")):
                matches = [n for n in z.namelist() if n.endswith(suffix)]
                check(len(matches) == 1, "%s holds %d files ending in %s" % (archive, len(matches), suffix))
                if matches:
                    check(z.read(matches[0]) == contents.get(inside % architecture),
                          "%s is not %s's %s" % (inside % architecture, os.path.basename(archive), matches[0]))
    if same_as:
        with open(path, "rb") as a, open(same_as, "rb") as b:
            check(a.read() == b.read(), "%s and %s differ" % (path, same_as))


def check_source():
    files = set()
    for folder, _, names in os.walk(SOURCE):
        for name in names:
            files.add(os.path.relpath(os.path.join(folder, name), SOURCE).replace(os.sep, "/"))
    for name in sorted(set(BUILT) & files):
        check(False, "bindings/unity holds %s, which the build makes" % name)

    def read(name):
        with open(os.path.join(SOURCE, name), "rb") as f:
            return f.read()
    with_outputs = files | set(BUILT)
    check_manifest(with_outputs, read)
    # The build's outputs stand in as empty files, so that their .meta files are counted.
    check_metas(with_outputs, lambda name: read(name) if name in files else b"")
    check_plugins(read)
    check_assemblies(files, read)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tarball", nargs="?")
    parser.add_argument("--source", action="store_true")
    parser.add_argument("--same-as")
    parser.add_argument("--archive", action="append")
    parser.add_argument("--tree")
    args = parser.parse_args()
    if args.tree:
        global SOURCE
        SOURCE = os.path.abspath(args.tree)
    if args.source == bool(args.tarball):
        parser.error("give --source or a tarball")
    if args.source:
        check_source()
        what = "bindings/unity"
    else:
        check_tarball(args.tarball, args.same_as, args.archive)
        what = args.tarball
    for failure in failures:
        print("FAILED: " + failure)
    print("%s: %s" % (what, "%d checks failed" % len(failures) if failures else "the Unity package is as it should be"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
