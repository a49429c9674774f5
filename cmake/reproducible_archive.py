#!/usr/bin/env python3
"""Writes a release archive from CPack's staging folder so that the same files give the same bytes.

    reproducible_archive.py EPOCH FOLDER ARCHIVE

FOLDER is the archive's top folder; ARCHIVE ends in .zip or .tar.gz. Entries are sorted by name,
every entry has the time EPOCH (seconds since 1970, UTC), owner 0, and mode 755 (folders and
programs) or 644; nothing of the build machine's time zone, user or file system order goes in.

A Windows program keeps the zero link time its linker wrote: binutils' strip (2.40) writes the time
it ran into the COFF header and sums the checksum again, so both are put back here.
"""
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def entries(folder):
    """(name in the archive, path, is folder), sorted by name, the top folder first."""
    top = os.path.basename(os.path.normpath(folder))
    found = [(top + "/", folder, True)]
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        prefix = top + "/" if rel == "." else top + "/" + rel.replace(os.sep, "/") + "/"
        for d in dirs:
            found.append((prefix + d + "/", os.path.join(root, d), True))
        for f in files:
            found.append((prefix + f, os.path.join(root, f), False))
    return sorted(found)


def u16(data, at):
    return data[at] | data[at + 1] << 8


def u32(data, at):
    return u16(data, at) | u16(data, at + 2) << 16


def pe_checksum(data, field):
    """The PE image checksum: 16-bit words summed with carry, the checksum field counted as zero."""
    total = 0
    padded = data + b"\0" * (len(data) & 1)
    for at in range(0, len(padded), 2):
        if field <= at < field + 4:
            continue
        total += u16(padded, at)
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def without_link_time(data):
    """The bytes of a PE image with a zero COFF time stamp, its checksum (when set) summed again;
    any other file as it is."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return data
    pe = u32(data, 0x3C)
    if pe + 24 + 68 > len(data) or data[pe:pe + 4] != b"PE\0\0" or u32(data, pe + 8) == 0:
        return data
    out = bytearray(data)
    out[pe + 8:pe + 12] = b"\0\0\0\0"
    field = pe + 24 + 64  # CheckSum, at the same place in PE32 and PE32+
    if u32(out, field):
        out[field:field + 4] = pe_checksum(bytes(out), field).to_bytes(4, "little")
    return bytes(out)


def read(path):
    with open(path, "rb") as f:
        return without_link_time(f.read())


def mode_of(path, is_dir):
    if is_dir or os.stat(path).st_mode & stat.S_IXUSR:
        return 0o755
    return 0o644


def write_zip(out, epoch, items):
    when = time.gmtime(max(epoch, 315532800))[:6]  # the zip format's clock starts in 1980
    with zipfile.ZipFile(out, "w") as archive:
        for name, path, is_dir in items:
            info = zipfile.ZipInfo(name, date_time=when)
            info.create_system = 3
            mode = mode_of(path, is_dir)
            info.external_attr = ((stat.S_IFDIR if is_dir else stat.S_IFREG) | mode) << 16
            if is_dir:
                info.external_attr |= 0x10
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, read(path), compresslevel=9)


def write_tar_gz(out, epoch, items):
    with open(out, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT) as archive:
                for name, path, is_dir in items:
                    info = tarfile.TarInfo(name.rstrip("/"))
                    info.mtime = epoch
                    info.uid = info.gid = 0
                    info.uname = info.gname = "root"
                    info.mode = mode_of(path, is_dir)
                    if is_dir:
                        info.type = tarfile.DIRTYPE
                        archive.addfile(info)
                    else:
                        data = read(path)
                        info.size = len(data)
                        archive.addfile(info, io.BytesIO(data))


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    epoch, folder, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    items = entries(folder)
    if out.endswith(".zip"):
        write_zip(out, epoch, items)
    elif out.endswith(".tar.gz"):
        write_tar_gz(out, epoch, items)
    else:
        sys.stderr.write("reproducible_archive.py: unknown archive kind: %s\n" % out)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
