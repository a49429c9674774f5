#!/usr/bin/env python3
"""Writes the icon files the icon programs are built from, into the folder given: each image a solid
colour, so that the shell's pick shows whose icon it is.
  blue7.ico    7 images (16..64 pixels) blue     the application icon over images 1..7
  blue3.ico    3 images blue
  green2.ico   2 images green                    a second, numbered icon
  yellow2.ico  2 images yellow                   a document icon
  magenta.bin  one image without an icon file around it, for images without a group"""
import os
import struct
import sys


def image(size, argb):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask = b'\0' * (((size + 31) // 32) * 4 * size)
    return header + struct.pack('<I', argb) * (size * size) + mask


def icon(sizes, argb):
    images = [image(s, argb) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    at = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(data), at)
        at += len(data)
    return out + b''.join(images)


def main():
    folder = sys.argv[1]
    blue, green, yellow, magenta = 0xFF0000FF, 0xFF00FF00, 0xFFFFFF00, 0xFFFF00FF
    files = {
        'blue7.ico': icon([16, 20, 24, 32, 40, 48, 64], blue),
        'blue3.ico': icon([16, 32, 48], blue),
        'green2.ico': icon([16, 32], green),
        'yellow2.ico': icon([16, 32], yellow),
        'magenta.bin': image(24, magenta),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


main()
