"""Reads the real programs the tool stamped with readers that share nothing with it.

    real_programs_readers.py STAMPED ORIGINALS

STAMPED holds what tool_real_programs_test left: icon.ico and each stamped program under its
original's name in ORIGINALS. With python3-pefile every resource of the original must read the same
from the stamped program, the icon's images, its group and the stamp must be there byte for byte,
the checksum must be the file's own where the original had one, and pefile must give no warnings. icoutils' wrestool must list
the same resources and extract the icon group with the icon file's images and entries. Exit status 77 (a skip)
when the stamped folder is empty or a reader is missing.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

STAMP = b"real 7-Zip"
RT_ICON, RT_GROUP_ICON, RT_RCDATA = 3, 14, 10


def skip(why):
    print("skipped: " + why)
    sys.exit(77)


def resources(pe):
    """(type, name, language) -> bytes, names as ints or strings."""
    out = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return out
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                key = (t.id if t.name is None else str(t.name), n.id if n.name is None else str(n.name), lang.id)
                out[key] = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
    return out


def icon_parts(ico):
    """The icon file's images and the group directory the tool stores for it."""
    count = struct.unpack_from("<H", ico, 4)[0]
    images, group = [], bytearray(ico[:6])
    for i in range(count):
        entry = ico[6 + 16 * i:6 + 16 * (i + 1)]
        size, at = struct.unpack_from("<II", entry, 8)
        images.append(ico[at:at + size])
        group += entry[:12] + struct.pack("<H", i + 1)
    return images, bytes(group)


def main():
    stamped_dir, originals_dir = sys.argv[1], sys.argv[2]
    try:
        import pefile
    except ImportError:
        skip("python3-pefile is not installed")
    if not shutil.which("wrestool"):
        skip("wrestool (icoutils) is not installed")
    names = sorted(n for n in os.listdir(stamped_dir) if n.endswith(".exe")) if os.path.isdir(stamped_dir) else []
    if not names:
        skip("nothing stamped in %s (no real programs fetched: scripts/fetch-real-programs)" % stamped_dir)
    ico_path = os.path.join(stamped_dir, "icon.ico")
    with open(ico_path, "rb") as f:
        ico = f.read()
    images, group = icon_parts(ico)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    for name in names:
        path = os.path.join(stamped_dir, name)
        pe = pefile.PE(path)
        original = pefile.PE(os.path.join(originals_dir, name))
        check(not pe.get_warnings(), "%s: pefile warns: %s" % (name, pe.get_warnings()))
        # A checksum is recomputed; a program without one (as these come) keeps none.
        want = pe.generate_checksum() if original.OPTIONAL_HEADER.CheckSum else 0
        check(pe.OPTIONAL_HEADER.CheckSum == want,
              "%s: checksum %#x, expected %#x" % (name, pe.OPTIONAL_HEADER.CheckSum, want))
        got = resources(pe)
        for key, data in resources(original).items():
            check(got.get(key) == data, "%s: the program's own resource %s is not kept" % (name, key))
        for i, image in enumerate(images):
            check(got.get((RT_ICON, i + 1, 0)) == image, "%s: RT_ICON %d" % (name, i + 1))
        check(got.get((RT_GROUP_ICON, 1, 0)) == group, "%s: RT_GROUP_ICON 1" % name)
        check(got.get((RT_RCDATA, "QEL_ICON_STAMP", 0)) == STAMP, "%s: the stamp" % name)

        listed = subprocess.run(["wrestool", "-l", path], capture_output=True, text=True)
        check(listed.returncode == 0, "%s: wrestool -l failed: %s" % (name, listed.stderr))
        lines = listed.stdout.splitlines()
        for key in got:
            named = key[1] if isinstance(key[1], int) else "'%s'" % key[1]
            want = "--type=%s --name=%s --language=%s " % (key[0], named, key[2])
            check(any(l.startswith(want) for l in lines), "%s: wrestool does not list %s" % (name, want))
        with tempfile.TemporaryDirectory() as tmp:
            ico_out = os.path.join(tmp, "group.ico")
            extracted = subprocess.run(["wrestool", "-x", "--type=14", "--name=1", "-o", ico_out, path],
                                       capture_output=True, text=True)
            check(extracted.returncode == 0 and os.path.exists(ico_out),
                  "%s: wrestool -x failed: %s" % (name, extracted.stderr))
            if os.path.exists(ico_out):
                with open(ico_out, "rb") as f:
                    back = f.read()
                check(back[:6] == ico[:6] and icon_parts(back) == (images, group),
                      "%s: wrestool extracts another icon than the one stamped" % name)
        print("%s: %d resources read back by pefile and wrestool" % (name, len(got)))

    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
