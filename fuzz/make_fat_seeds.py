#!/usr/bin/python3
"""Writes small FAT boot areas (FAT12, FAT16 and FAT32 with a volume label)
as seeds for the label reader's fuzz target: fuzz/make_fat_seeds.py <folder>."""
import struct
import sys
from pathlib import Path


def label_entry(name):
    return name.ljust(11).encode() + b"\x08" + bytes(20)


def fat1x(kind, sectors, size):
    boot = bytearray(512)
    struct.pack_into("<HBHBHHBH", boot, 11, 512, 1, 1, 1, 16, sectors, 0xF8, 1)
    boot[54:62] = kind.ljust(8).encode()
    boot[510:512] = b"\x55\xaa"
    image = bytearray(size)
    image[:512] = boot
    root = 2 * 512
    image[root:root + 32] = label_entry("SECUPD")
    return bytes(image)


def fat32():
    boot = bytearray(512)
    struct.pack_into("<HBHB", boot, 11, 512, 1, 32, 1)
    struct.pack_into("<I", boot, 32, 0x200000)
    struct.pack_into("<I", boot, 36, 8)
    struct.pack_into("<I", boot, 44, 2)
    boot[82:90] = b"FAT32   "
    image = bytearray(48 * 512)
    image[:512] = boot
    fat = 32 * 512
    struct.pack_into("<I", image, fat + 2 * 4, 3)           # cluster 2 -> 3
    struct.pack_into("<I", image, fat + 3 * 4, 0x0FFFFFFF)  # end of chain
    data = 40 * 512
    for e in range(16):
        image[data + e * 32 + 11] = 0x20
    image[data + 512:data + 512 + 32] = label_entry("MAS022")
    return bytes(image)


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    (out / "fat12.img").write_bytes(fat1x("FAT12", 128, 64 * 1024))
    (out / "fat16.img").write_bytes(fat1x("FAT16", 60000, 16 * 1024))
    (out / "fat32.img").write_bytes(fat32())


if __name__ == "__main__":
    main(sys.argv[1])
