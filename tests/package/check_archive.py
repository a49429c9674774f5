#!/usr/bin/env python3
"""Checks a release archive as a user receives it.

    check_archive.py ARCHIVE [--wine WINE_SH --wineprefix DIR]

Every archive: one top folder named like the archive, holding the tool, the library, its header, the
game's calls as a shared library, the CMake package files, the C# binding, the Rust crate, the README and the licence, and
nothing outside that folder. The shared library exports exactly the game's calls, and the bindings declare them
(tests/library/check_exports.py):
in a Windows archive the DLL, and its import library for MSVC's linker in the short import format. A Windows archive
(.zip): its tool is a GUI-subsystem program carrying its manifest (RT_MANIFEST 1: asInvoker, long-path
aware) and its version resource (the archive's version); with --wine it is unpacked and run under Wine on a copy
of itself with a small icon, and must stamp it. A native archive (.tar.gz): its tool needs no shared library
but the GNU C library, and no newer one than the README names.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def names_of(path):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return [n.rstrip("/") for n in z.namelist()]
    with tarfile.open(path) as t:
        return [n.rstrip("/") for n in t.getnames()]


def unpack(path, into):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            z.extractall(into)
    else:
        with tarfile.open(path) as t:
            t.extractall(into)


def small_icon():
    """An ICO file of one 16x16 32-bit image."""
    width = 16
    pixels = bytes([0x20, 0x80, 0xE0, 0xFF]) * (width * width)
    mask = bytes(4 * width)
    image = struct.pack("<IiiHHIIiiII", 40, width, 2 * width, 1, 32, 0, len(pixels) + len(mask),
                        0, 0, 0, 0) + pixels + mask
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width, width, 0, 0, 1, 32, len(image), 6 + 16)
    return head + entry + image


def resource(pe, kind, ident):
    """The bytes of the first language of resource (kind, ident), or None."""
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for k in root.entries if root else []:
        if k.id != kind:
            continue
        for entry in k.directory.entries:
            if entry.id == ident and entry.directory.entries:
                data = entry.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size)
    return None


def check_windows_tool(exe, version):
    import pefile
    pe = pefile.PE(exe)
    check(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
          "the tool is not a GUI-subsystem program (subsystem %d)" % pe.OPTIONAL_HEADER.Subsystem)

    manifest = resource(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"], 1)
    check(manifest is not None, "the tool carries no RT_MANIFEST 1")
    text = (manifest or b"").decode("utf-8", "replace")
    check('requestedExecutionLevel level="asInvoker"' in text,
          "the tool's manifest does not ask for asInvoker: %r" % text)
    check(">true</longPathAware>" in text, "the tool's manifest is not long-path aware: %r" % text)
    check(text.count("<supportedOS Id=") >= 1, "the tool's manifest names no supported system")

    check(resource(pe, pefile.RESOURCE_TYPE["RT_VERSION"], 1) is not None,
          "the tool carries no version resource")
    strings = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for key in ("FileVersion", "ProductVersion"):
        check(strings.get(key) == version, "the tool's %s is %r, not %s" % (key, strings.get(key), version))
    check(strings.get("FileDescription", "") != "", "the tool's version resource has no description")
    check("MIT" in strings.get("LegalCopyright", ""), "the tool's version resource names no licence")
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    parts = [int(p) for p in version.split(".")] + [0]
    want = (parts[0] << 16 | parts[1], parts[2] << 16 | parts[3])
    got = (fixed[0].FileVersionMS, fixed[0].FileVersionLS) if fixed else None
    check(got == want, "the tool's fixed file version is %r, not %r" % (got, want))
    pe.close()


# What the README promises of the native archive: its tool runs on glibc 2.34 and later and needs
# no other shared library.
NATIVE_LIBRARIES = {"libc.so.6"}
NATIVE_GLIBC = (2, 34)


def check_native_tool(exe, what="the native tool"):
    dump = subprocess.run(["objdump", "-p", exe], stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout
    needed = set()
    newest = (0, 0)
    for line in dump.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "NEEDED":
            needed.add(words[1])
        if words and words[-1].startswith("GLIBC_"):
            newest = max(newest, tuple(int(p) for p in words[-1][len("GLIBC_"):].split(".")[:2]))
    check(needed <= NATIVE_LIBRARIES, "%s needs %s" % (what, sorted(needed - NATIVE_LIBRARIES)))
    check(newest <= NATIVE_GLIBC, "%s needs glibc %d.%d, newer than the README's %d.%d"
          % ((what,) + newest + NATIVE_GLIBC))


def check_shared_library(root, windows, x86):
    """The archive's shared library and import libraries against the export list."""
    here = os.path.dirname(os.path.abspath(__file__))
    command = [sys.executable, os.path.join(here, "..", "library", "check_exports.py"),
               "--header", os.path.join(root, "include", "qel_icon_stamp.h"),
               "--def", os.path.join(here, "..", "..", "port", "platform", "qel_icon_stamp.def")]
    bindings = os.path.join(root, "bindings") if windows else os.path.join(root, "share", "qel_icon_stamp", "bindings")
    command += ["--rust", os.path.join(bindings, "rust", "src", "raw.rs"),
                "--csharp", os.path.join(bindings, "QelIconStamp.cs")]
    if windows:
        readobj = next((shutil.which(n) for n in ["llvm-readobj"] + ["llvm-readobj-%d" % v for v in range(19, 13, -1)]
                        if shutil.which(n)), None)
        check(readobj is not None, "no llvm-readobj to read the DLL's exports with")
        command += ["--dll", os.path.join(root, "bin", "qel_icon_stamp.dll"), "--readobj", readobj or "llvm-readobj",
                    "--lib", os.path.join(root, "lib", "qel_icon_stamp.lib"), "--machine", "x86" if x86 else "x64"]
    else:
        command += ["--so", os.path.join(root, "lib", "libqel_icon_stamp.so")]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    check(run.returncode == 0, "the shared library: %s" % run.stdout.strip())


def run_under_wine(exe, wine_sh, prefix):
    import pefile
    work = tempfile.mkdtemp(prefix="qel-archive-")
    try:
        shutil.copyfile(exe, os.path.join(work, "demo.exe"))
        with open(os.path.join(work, "small.ico"), "wb") as f:
            f.write(small_icon())
        env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all")
        run = subprocess.run([os.path.abspath(wine_sh), "run", exe, "demo.exe", "small.ico", "archive check",
                              "stamp.log"], cwd=work, env=env, timeout=300,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        log = ""
        if os.path.exists(os.path.join(work, "stamp.log")):
            with open(os.path.join(work, "stamp.log"), "rb") as f:
                log = f.read().decode("utf-8", "replace")
        check(run.returncode == 0, "the unpacked tool exited %d under Wine; log: %r; output: %r"
              % (run.returncode, log, run.stdout[-2000:]))
        check("qel_icon_stamp: stamped: 1 images (0 PNG), stamp \"archive check\"" in log,
              "the unpacked tool's log has no stamped line: %r" % log)
        if run.returncode == 0:
            pe = pefile.PE(os.path.join(work, "demo.exe"))
            stamp = None
            resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
            for kind in resources.entries if resources else []:
                if kind.id == pefile.RESOURCE_TYPE["RT_RCDATA"]:
                    for name in kind.directory.entries:
                        if name.name is not None and str(name.name) == "QEL_ICON_STAMP":
                            data = name.directory.entries[0].data.struct
                            stamp = pe.get_data(data.OffsetToData, data.Size)
            check(stamp == b"archive check", "the stamped copy carries the stamp %r" % stamp)
            pe.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--wine")
    parser.add_argument("--wineprefix")
    args = parser.parse_args()

    base = os.path.basename(args.archive)
    windows = base.endswith(".zip")
    top = base[:-len(".zip")] if windows else base[:-len(".tar.gz")]
    names = names_of(args.archive)
    check(all(n == top or n.startswith(top + "/") for n in names),
          "entries outside the top folder %s: %s" % (top, names))
    check(names == sorted(names), "entries not in sorted order: %s" % names)
    tool = "bin/qel_icon_stamp.exe" if windows else "bin/qel_icon_stamp"
    docs = "" if windows else "share/doc/qel_icon_stamp/"
    shared = (["bin/qel_icon_stamp.dll", "lib/qel_icon_stamp.lib", "lib/libqel_icon_stamp.dll.a"] if windows
              else ["lib/libqel_icon_stamp.so"])
    bindings = "bindings/" if windows else "share/qel_icon_stamp/bindings/"
    wanted = [top + "/" + n for n in shared + [
        tool, "include/qel_icon_stamp.h", "include/icon_stamp.h", "lib/libqel_icon_stamp.a",
        "lib/cmake/qel_icon_stamp/qel_icon_stampConfig.cmake",
        "lib/cmake/qel_icon_stamp/qel_icon_stampConfigVersion.cmake",
        "lib/cmake/qel_icon_stamp/qel_icon_stampTargets.cmake",
        "lib/cmake/qel_icon_stamp/qel_icon_stamp_copy_beside.cmake",
        bindings + "QelIconStamp.cs", bindings + "rust/Cargo.toml", bindings + "rust/README.md",
        bindings + "rust/build.rs", bindings + "rust/src/lib.rs", bindings + "rust/src/raw.rs",
        bindings + "rust/examples/quick_start.rs", bindings + "rust/tests/calls.rs", docs + "README.md", docs + "LICENSE",
        docs + "examples/quick_start/quick_start.c", docs + "examples/csharp/StampGame.cs",
        docs + "examples/cmake_game/CMakeLists.txt", docs + "examples/sample.ico",
        docs + "toolchains/mingw-x86_64.cmake", docs + "toolchains/mingw-i686.cmake",
        docs + "toolchains/clang-mingw-x86_64.cmake", docs + "toolchains/mingw-find-root.cmake",
        docs + "toolchains/wine.sh"]]
    for want in wanted:
        check(want in names, "%s lacks %s" % (base, want))
    # The documents under docs/ are their writers' to arrange; there is at least one Markdown file
    # when the sources have docs/.
    documents = top + "/" + docs + "docs"
    check(any(n.startswith(documents + "/") and n.endswith(".md") for n in names) or
          not os.path.isdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")),
          "%s lacks the documents in %s" % (base, documents))
    # Nothing else but the folders, the documents and the per-configuration target file: no test or
    # third-party file.
    folders = set()
    for want in wanted:
        parts = want.split("/")
        folders.update("/".join(parts[:i]) for i in range(1, len(parts)))
    for name in names:
        extra = name not in wanted and name not in folders and not (
            name.startswith(top + "/lib/cmake/qel_icon_stamp/qel_icon_stampTargets-") and
            name.endswith(".cmake")) and not (
            name == documents or name.startswith(documents + "/"))
        check(not extra, "%s holds %s, which a release does not ship" % (base, name))

    if not windows and not failures:
        into = tempfile.mkdtemp(prefix="qel-unpacked-")
        try:
            unpack(args.archive, into)
            check_native_tool(os.path.join(into, top, tool))
            check_shared_library(os.path.join(into, top), False, False)
            check_native_tool(os.path.join(into, top, "lib", "libqel_icon_stamp.so"), "the native shared library")
        finally:
            shutil.rmtree(into, ignore_errors=True)

    if windows and not failures:
        into = tempfile.mkdtemp(prefix="qel-unpacked-")
        try:
            unpack(args.archive, into)
            exe = os.path.join(into, top, tool)
            check_windows_tool(exe, top.split("-")[1])
            check_shared_library(os.path.join(into, top), True, top.endswith("windows-x86"))
            if args.wine:
                run_under_wine(exe, args.wine, args.wineprefix)
        finally:
            shutil.rmtree(into, ignore_errors=True)

    for failure in failures:
        print("check_archive.py: %s: %s" % (base, failure))
    if not failures:
        print("check_archive.py: %s: ok (%d entries)" % (base, len(names)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
