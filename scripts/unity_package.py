#!/usr/bin/env python3
"""Writes the Unity package's tarball from the source tree and two Windows build folders.

    unity_package.py OUTDIR X64_BUILD X86_BUILD

The package is bindings/unity/ as committed (package.json, the .meta files, the build step, the
sample, ...) and, made from what the project ships: the C# binding in Runtime/, the licence as
LICENSE.md, docs/unity.md in Documentation~/, the sample's icon (examples/sample.ico as
Samples~/GameStamp/winter.ico), each build's qel_icon_stamp.dll in Runtime/Plugins/<architecture>/
and its tool in Tools~/<architecture>/. The DLLs and tools are stripped as the release archives' are (`cmake
--install --strip` with the build's strip) and keep a zero link time, so they are the archives'
bytes. npm pack writes the tarball: its entries carry one fixed time and owner, in an order of
its own that does not depend on the file system; the files' modes are set here (644), so two
builds of the same sources give the same bytes.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
from reproducible_archive import without_link_time  # noqa: E402

SOURCE = os.path.join(ROOT, "bindings", "unity")
ARCHITECTURES = ("x86_64", "x86")  # the folders, in the order of the build folders given
# The project's files the package holds a copy of: (path in the package, path in the source tree).
COPIED = (
    ("Runtime/QelIconStamp.cs", "bindings/QelIconStamp.cs"),
    ("LICENSE.md", "LICENSE"),
    ("Documentation~/unity.md", "docs/unity.md"),
    ("Samples~/GameStamp/winter.ico", "examples/sample.ico"),
)


def fail(text):
    sys.stderr.write("unity_package.py: %s\n" % text)
    sys.exit(1)


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    fail("%s has no %s in its CMakeCache.txt" % (build, name))


def copy_stripped(strip, source, destination):
    if not os.path.isfile(source):
        fail("%s is missing: build the tool and the DLL first" % source)
    shutil.copyfile(source, destination)
    subprocess.run([strip, destination], check=True)
    with open(destination, "rb") as f:
        data = without_link_time(f.read())
    with open(destination, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    out = os.path.abspath(sys.argv[1])
    builds = [os.path.abspath(b) for b in sys.argv[2:4]]
    with open(os.path.join(SOURCE, "package.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    for build in builds:
        project = cache_value(build, "CMAKE_PROJECT_VERSION")
        if project != manifest["version"]:
            fail("bindings/unity/package.json gives version %s, the build in %s %s"
                 % (manifest["version"], build, project))

    os.makedirs(out, exist_ok=True)
    stage = tempfile.mkdtemp(prefix="unity-stage-", dir=out)
    try:
        package = os.path.join(stage, "package")
        shutil.copytree(SOURCE, package)
        for inside, origin in COPIED:
            destination = os.path.join(package, *inside.split("/"))
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copyfile(os.path.join(ROOT, *origin.split("/")), destination)
        for architecture, build in zip(ARCHITECTURES, builds):
            strip = cache_value(build, "CMAKE_STRIP")
            plugins = os.path.join(package, "Runtime", "Plugins", architecture)
            tools = os.path.join(package, "Tools~", architecture)
            os.makedirs(plugins, exist_ok=True)
            os.makedirs(tools, exist_ok=True)
            copy_stripped(strip, os.path.join(build, "qel_icon_stamp.dll"),
                          os.path.join(plugins, "qel_icon_stamp.dll"))
            copy_stripped(strip, os.path.join(build, "qel_icon_stamp.exe"),
                          os.path.join(tools, "qel_icon_stamp.exe"))
        for folder, dirs, files in os.walk(package):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)

        tarball = "%s-%s.tgz" % (manifest["name"], manifest["version"])
        if os.path.exists(os.path.join(out, tarball)):
            os.remove(os.path.join(out, tarball))
        # Offline, with a cache of its own and no scripts: packing needs nothing from a registry.
        environment = dict(os.environ, npm_config_update_notifier="false", npm_config_fund="false",
                           npm_config_audit="false")
        subprocess.run(["npm", "pack", "--pack-destination", out, "--ignore-scripts", "--offline",
                        "--cache", os.path.join(stage, "npm-cache"), "--loglevel=error"],
                       cwd=package, env=environment, check=True, stdout=subprocess.DEVNULL)
        if not os.path.isfile(os.path.join(out, tarball)):
            fail("npm pack wrote no %s" % tarball)
        print(os.path.join(out, tarball))
    finally:
        shutil.rmtree(stage)
    return 0


if __name__ == "__main__":
    sys.exit(main())
