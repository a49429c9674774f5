#!/usr/bin/env python3
"""Runs the MSVC-style consumer of qel_icon_stamp.dll under Wine as a player's machine would.

    run_consumer.py --wine-sh wine.sh --consumer dll_consumer.exe --dll qel_icon_stamp.dll
                    --tool qel_icon_stamp.exe --folder DIR

In a fresh folder under DIR named with accented Latin and CJK letters and a space, beside the DLL,
the tool and two icons, the consumer takes three steps: it starts the tool on itself through
qel_icon_stamp_launch; started again it reads its stamp back and starts the tool with a broken icon;
started a third time it sees that refusal in the log. Between the steps the tool runs on after the
consumer has ended, so each step waits for the tool's line in the log.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def small_icon():
    """An ICO file of one 16x16 32-bit image."""
    width = 16
    pixels = bytes([0x20, 0x80, 0xE0, 0xFF]) * (width * width)
    mask = bytes(4 * width)
    image = struct.pack("<IiiHHIIiiII", 40, width, 2 * width, 1, 32, 0, len(pixels) + len(mask),
                        0, 0, 0, 0) + pixels + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", width, width, 0, 0, 1, 32, len(image), 22) + image


def log_lines(log):
    if not os.path.exists(log):
        return []
    with open(log, "rb") as f:
        return [line for line in f.read().decode("utf-8", "replace").splitlines() if line]


def wait_for_lines(log, count):
    for _ in range(600):
        lines = log_lines(log)
        if len(lines) >= count:
            return lines
        time.sleep(0.1)
    return log_lines(log)


def step(args, folder, word, want):
    run = subprocess.run([os.path.abspath(args.wine_sh), "run", os.path.join(folder, "consumer.exe"), word],
                         cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    output = run.stdout.decode("utf-8", "replace").replace("\r", "")
    check(run.returncode == 0 and output == want,
          "step %s exited %d and printed %r, not %r (%r)" % (word, run.returncode, output, want,
                                                           run.stderr.decode("utf-8", "replace")[-500:]))


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine-sh", "--consumer", "--dll", "--tool", "--folder"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    folder = os.path.join(args.folder, "Spiel für 游戏 DLL")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copyfile(args.consumer, os.path.join(folder, "consumer.exe"))
    shutil.copyfile(args.dll, os.path.join(folder, "qel_icon_stamp.dll"))
    shutil.copyfile(args.tool, os.path.join(folder, "qel_icon_stamp.exe"))
    with open(os.path.join(folder, "good.ico"), "wb") as f:
        f.write(small_icon())
    with open(os.path.join(folder, "broken.ico"), "wb") as f:
        f.write(bytes([0, 0, 1, 0, 0, 0]))
    log = os.path.join(folder, "qel_icon_stamp.log")

    step(args, folder, "launch",
         "version: 1.4.0 10400\nstamp: dev blue\nhuge sizes: only the text written\nshould run: 1\nlaunch: 0 (error 0)\n")
    lines = wait_for_lines(log, 1)
    check(len(lines) == 1 and 'qel_icon_stamp: stamped: 1 images (0 PNG), stamp "dev blue"' in lines[0],
          "the tool did not stamp the consumer: %r" % lines)
    if not failures:
        step(args, folder, "stamped",
             "own stamp: dev blue\nfile stamp: dev blue\n"
             "should run: 0 (the program already carries this stamp)\nlaunch: 0 (error 0)\n")
        lines = wait_for_lines(log, 2)
        check(len(lines) == 2 and 'qel_icon_stamp: refused stamp "dev green": the icon file is not usable' in lines[-1],
              "the tool did not refuse the broken icon: %r" % lines)
    if not failures:
        step(args, folder, "refused",
             "refused in log: 1\nrefused line: 1\nshould run: 0 (the log shows this stamp refused)\nown stamp: kept\n")

    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("the MSVC-style consumer stamped itself through the DLL, read its stamp back and saw a refusal")
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
