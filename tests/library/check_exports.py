#!/usr/bin/env python3
"""The game's calls as the shared libraries offer them.

    check_exports.py --header qel_icon_stamp.h --def qel_icon_stamp.def
                     [--dll qel_icon_stamp.dll --readobj llvm-readobj]
                     [--lib qel_icon_stamp.lib --machine x64|x86]
                     [--so libqel_icon_stamp.so --nm nm]
                     [--rust raw.rs] [--csharp QelIconStamp.cs]

Always: the export list (.def) names exactly the calls the installed header declares, the whole
header, and its Windows-only part exactly those the header declares for Windows alone; the header
declares no record type (the tool's records are not the game's). With --dll: the DLL
exports exactly the list, by name, and imports from the system's DLLs alone (its runtime is built
in). With --lib: the import library holds, for each call and nothing else, a member in the short
import format that MSVC's linker takes (lld-link also takes GNU's long one, so a link proves
nothing). With --so: the shared library exports exactly the list but its Windows-only calls. With --rust
(the crate's raw declarations) and --csharp (the C# binding): the binding declares exactly the
listed calls (the crate its Windows-only ones for Windows alone), each with the types of the
header's declaration, and the crate the header's sizes.
"""
import argparse
import re
import subprocess
import sys

failures = []

# What a DLL built with its runtime inside may import: the system's own libraries.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}


def check(ok, what):
    if not ok:
        failures.append(what)


def header_calls(path):
    """The calls the whole header declares: (all, Windows only)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    section = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    records = re.findall(r"\b(?:struct|union|typedef)\b[^;{]*", section)
    check(not records, "%s declares records or types: %s" % (path, records))
    calls, windows = set(), set()
    depth_windows = False
    for line in section.splitlines():
        if line.startswith("#ifdef _WIN32") or line.startswith("#if defined(_WIN32)"):
            depth_windows = True
        elif line.startswith("#endif"):
            depth_windows = False
        for name in re.findall(r"\b(qel_icon_stamp_[a-z0-9_]+)\s*\(", line):
            calls.add(name)
            if depth_windows:
                windows.add(name)
    return calls, windows


def c_type(text):
    """A C type in one spelling: "const char **", "size_t", "unsigned long *"."""
    out = ""
    for token in re.findall(r"\w+|\*", text):
        if token == "*":
            out += ("" if out.endswith("*") else " ") + "*"
        else:
            out += (" " if out else "") + token
    return out


def header_signatures(path):
    """Each call's (return type, [parameter types]) as the header declares it, and its sizes."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    calls = {}
    for ret, name, params in re.findall(
            r"^QEL_ICON_STAMP_API[ \t]+([^;#(]*?)\s*QEL_ICON_STAMP_CALL\s+(qel_icon_stamp_\w+)\s*\(([^)]*)\)\s*;", text,
            flags=re.M):
        types = [] if params.strip() == "void" else [c_type(re.sub(r"\w+\s*$", "", p.strip())) for p in params.split(",")]
        calls[name] = (c_type(ret), types)
    sizes = dict(re.findall(r"^#define (QEL_ICON_STAMP_\w+_SIZE) (\d+)", text, flags=re.M))
    return calls, sizes


# The types the crate declares for the header's (std::os::raw).
RUST_TYPES = {"int": "c_int", "char *": "*mut c_char", "const char *": "*const c_char", "size_t": "usize",
              "size_t *": "*mut usize", "const void *": "*const c_void", "const char **": "*mut *const c_char",
              "unsigned long *": "*mut c_ulong"}


def rust_declarations(path):
    """The crate's raw calls: {name: (return type, [parameter types], Windows only)}, and its sizes."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    calls = {}
    for cfg, block in re.findall(r'((?:#\[cfg\([^\]]*\)\]\s*)?)extern\s+"C"\s*\{([^}]*)\}', text):
        windows = cfg.strip() == "#[cfg(windows)]"
        check(not cfg.strip() or windows, "%s: an extern block under %s" % (path, cfg.strip()))
        for name, params, ret in re.findall(r"pub\s+fn\s+(\w+)\s*\(([^)]*)\)\s*(?:->\s*([^;]+))?;", block):
            types = [re.sub(r"\s+", " ", p.split(":", 1)[1].strip()).replace("std::os::raw::", "")
                     for p in params.split(",") if p.strip()]
            check(name not in calls, "%s declares %s twice" % (path, name))
            calls[name] = (re.sub(r"\s+", " ", ret.strip()) if ret else "()", types, windows)
    sizes = dict(re.findall(r"pub const (QEL_ICON_STAMP_\w+_SIZE): usize = (\d+);", text))
    return calls, sizes


def check_rust(path, signatures, header_sizes, listed, listed_windows):
    calls, sizes = rust_declarations(path)
    check(set(calls) == set(listed),
          "%s and the export list differ: only declared %s, only listed %s"
          % (path, sorted(set(calls) - set(listed)), sorted(set(listed) - set(calls))))
    windows = {name for name, (_, _, only) in calls.items() if only}
    check(windows == set(listed_windows),
          "%s declares %s for Windows alone, not the list's %s" % (path, sorted(windows), sorted(listed_windows)))
    for name, (ret, types, _) in sorted(calls.items()):
        if name not in signatures:
            continue
        c_ret, c_params = signatures[name]
        want = (RUST_TYPES.get(c_ret, "?" + c_ret), [RUST_TYPES.get(t, "?" + t) for t in c_params])
        check((ret, types) == want, "%s declares %s(%s) -> %s, the header %s(%s) -> %s"
              % (path, name, ", ".join(types), ret, name, ", ".join(want[1]), want[0]))
    check(sizes == header_sizes, "%s gives the sizes %s, the header %s" % (path, sizes, header_sizes))


# The types the C# binding declares for the header's: outputs and inputs are byte arrays, static
# texts IntPtr; an unsigned long * is 32 bits on Windows and pointer-sized elsewhere.
CSHARP_RETURNS = {"int": {"int"}, "const char *": {"IntPtr"}}
CSHARP_PARAMETERS = {"char *": {"byte[]"}, "const char *": {"byte[]"}, "const void *": {"byte[]"},
                     "size_t": {"UIntPtr"}, "size_t *": {"ref UIntPtr"}, "const char **": {"out IntPtr"},
                     "unsigned long *": {"out uint", "out UIntPtr"}}


def check_csharp(path, signatures, listed):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    entries = set()
    for attribute, ret, name, params in re.findall(
            r"\[DllImport\(([^\]]*)\)\]\s*(?:(?:public|internal|private)\s+)?static\s+extern\s+([\w\[\]]+)\s+(\w+)"
            r"\s*\(([^)]*)\)\s*;", text):
        entry = re.search(r'EntryPoint\s*=\s*"(\w+)"', attribute)
        entry = entry.group(1) if entry else name
        entries.add(entry)
        check("CallingConvention.Cdecl" in attribute, "%s: %s is not declared cdecl" % (path, name))
        if entry not in signatures:
            continue
        c_ret, c_params = signatures[entry]
        types = [re.sub(r"\s+", " ", re.sub(r"\w+\s*$", "", p.strip()).strip()) for p in params.split(",") if p.strip()]
        ok = ret in CSHARP_RETURNS.get(c_ret, set()) and len(types) == len(c_params) and all(
            t in CSHARP_PARAMETERS.get(c, set()) for t, c in zip(types, c_params))
        check(ok, "%s declares %s %s(%s) for %s(%s) -> %s"
              % (path, ret, name, ", ".join(types), entry, ", ".join(c_params), c_ret))
    check(entries == set(listed), "%s and the export list differ: only declared %s, only listed %s"
          % (path, sorted(entries - set(listed)), sorted(set(listed) - entries)))


def def_calls(path):
    """The export list: (all, Windows only), in the order listed."""
    calls, windows = [], []
    in_exports = in_windows = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("EXPORTS"):
                in_exports = True
            elif line.startswith("; Windows only"):
                in_windows = True
            elif in_exports and line.strip() and not line.lstrip().startswith(";"):
                name = line.split()[0]
                calls.append(name)
                if in_windows:
                    windows.append(name)
    return calls, windows


def dll_exports_and_imports(dll, readobj):
    def names(option, block):
        out = subprocess.run([readobj, option, dll], stdout=subprocess.PIPE, universal_newlines=True,
                             check=True).stdout
        found, inside = [], False
        for line in out.splitlines():
            if line.strip().startswith(block + " {"):
                inside = True
            elif inside and line.strip().startswith("Name: "):
                found.append(line.strip()[len("Name: "):])
                inside = False
        return found
    return names("--coff-exports", "Export"), names("--coff-imports", "Import")


def short_imports(lib, calls):
    """(symbol, import name type, machine, type) of each short import member of an archive, and the
    members in another format that name one of `calls` (GNU's long import objects); the import
    descriptor objects beside them name none."""
    with open(lib, "rb") as f:
        data = f.read()
    check(data[:8] == b"!<arch>\n", "%s is not an archive" % lib)
    at, found, others = 8, [], []
    while at + 60 <= len(data):
        size = int(data[at + 48:at + 58].decode().strip())
        body = data[at + 60:at + 60 + size]
        name = data[at:at + 16].decode(errors="replace").strip()
        at += 60 + size + (size & 1)
        if name in ("/", "//"):
            continue  # the linker's symbol index and the long names
        if len(body) >= 20 and body[0:2] == b"\0\0" and body[2:4] == b"\xff\xff":
            machine = int.from_bytes(body[6:8], "little")
            kind = int.from_bytes(body[18:20], "little")
            symbol = body[20:body.index(b"\0", 20)].decode()
            found.append((symbol, (kind >> 2) & 7, machine, kind & 3))
        elif any(call.encode() + b"\0" in body for call in calls):
            others.append(name)
    return found, others


def import_name(symbol, name_type):
    """The name the loader looks up, as MSVC's linker derives it from the member."""
    if name_type == 1:  # IMPORT_OBJECT_NAME
        return symbol
    if name_type == 2:  # IMPORT_OBJECT_NAME_NO_PREFIX
        return symbol[1:] if symbol[:1] in ("?", "@", "_") else symbol
    if name_type == 3:  # IMPORT_OBJECT_NAME_UNDECORATE
        stripped = symbol[1:] if symbol[:1] in ("?", "@", "_") else symbol
        return stripped.split("@")[0]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--header", required=True)
    parser.add_argument("--def", dest="deffile", required=True)
    parser.add_argument("--dll")
    parser.add_argument("--readobj", default="llvm-readobj")
    parser.add_argument("--lib")
    parser.add_argument("--machine", choices=["x64", "x86"], default="x64")
    parser.add_argument("--so")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--rust")
    parser.add_argument("--csharp")
    args = parser.parse_args()

    declared, declared_windows = header_calls(args.header)
    listed, listed_windows = def_calls(args.deffile)
    check(len(listed) == len(set(listed)), "the export list names a call twice: %s" % listed)
    check(set(listed) == declared,
          "the export list and the header differ: only listed %s, only declared %s"
          % (sorted(set(listed) - declared), sorted(declared - set(listed))))
    check(set(listed_windows) == declared_windows,
          "the export list's Windows-only calls %s are not the header's %s"
          % (sorted(listed_windows), sorted(declared_windows)))

    if args.dll:
        exports, imports = dll_exports_and_imports(args.dll, args.readobj)
        check(sorted(exports) == sorted(listed),
              "%s exports %s, not the game's calls %s" % (args.dll, sorted(exports), sorted(listed)))
        check({i.lower() for i in imports} <= SYSTEM_DLLS,
              "%s imports %s: its runtime is not built in" % (args.dll, sorted(imports)))

    if args.lib:
        want_machine = {"x64": 0x8664, "x86": 0x14C}[args.machine]
        members, others = short_imports(args.lib, listed)
        check(not others, "%s holds import members in another format: %s" % (args.lib, others))
        names = []
        for symbol, name_type, machine, kind in members:
            check(machine == want_machine, "%s: member %s is for machine 0x%x" % (args.lib, symbol, machine))
            check(kind == 0, "%s: member %s is not a code import" % (args.lib, symbol))
            names.append(import_name(symbol, name_type))
            # The symbol a C caller's object names: x86 C names carry a leading underscore.
            plain = symbol[1:] if args.machine == "x86" else symbol
            check(plain == names[-1], "%s: member %s imports %s" % (args.lib, symbol, names[-1]))
        check(sorted(names) == sorted(listed),
              "%s imports %s in the short format, not the game's calls %s" % (args.lib, sorted(names), sorted(listed)))

    if args.so:
        out = subprocess.run([args.nm, "-D", "--defined-only", args.so], stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout
        exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        want = sorted(set(listed) - set(listed_windows))
        check(exported == want, "%s exports %s, not %s" % (args.so, exported, want))

    if args.rust or args.csharp:
        signatures, sizes = header_signatures(args.header)
        check(set(signatures) == declared, "the header's declarations read %s, its calls %s"
              % (sorted(signatures), sorted(declared)))
        if args.rust:
            check_rust(args.rust, signatures, sizes, listed, listed_windows)
        if args.csharp:
            check_csharp(args.csharp, signatures, listed)

    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("exports as listed: %d calls" % len(listed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
