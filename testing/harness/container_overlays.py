"""Mounts overlays the way a container engine does on a busy host: each
from the engine's folder as working folder, its layers named by relative
paths (lowerdir=l/base:l/app,upperdir=<n>/diff,workdir=<n>/work), at
<folder>/<n>/merged.

Usage (as root, in a private mount namespace): container_overlays.py FOLDER
COUNT. Prints "overlays=<number mounted>"; stops at the first failure with
its reason on standard error. The mounts are made by mount(2): the mount
program reads the whole mount table for each mount, and takes minutes for
a few hundred."""

import ctypes
import os
import sys

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p)


def main(folder, count):
    os.makedirs(folder, exist_ok=True)
    os.chdir(folder)
    for layer in ("l/base", "l/app"):
        os.makedirs(layer, exist_ok=True)
    mounted = 0
    for n in range(count):
        for part in ("diff", "work", "merged"):
            os.makedirs(f"{n}/{part}", exist_ok=True)
        options = f"lowerdir=l/base:l/app,upperdir={n}/diff,workdir={n}/work".encode()
        if LIBC.mount(b"overlay", f"{n}/merged".encode(), b"overlay", 0, options) != 0:
            print(f"container_overlays: overlay {n}: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
            break
        mounted += 1
    print(f"overlays={mounted}")
    return 0 if mounted == count else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
