#!/usr/bin/python3
"""The large mount table of mount_table_bench.py, made by mount(2) itself:
the mount program reads the whole mount table for each mount it makes, so
90,000 mounts made by it take the better part of an hour on a busy machine.

    make_mounts.py PLACES N

As root, in a private mount namespace: one tmpfs at PLACES, a tmpfs
"shared" at PLACES/fs, its root shown at N - 1 places (PLACES/root<i>) and
N of its folders bound elsewhere (PLACES/fs/d<i> at PLACES/bind<i>). Stops
at the first failure with its reason on standard error."""

import ctypes
import os
import sys

MS_BIND = 4096
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p)


def mount(source, target, fstype=None, flags=0, options=None):
    if LIBC.mount(source.encode(), target.encode(), fstype and fstype.encode(), flags,
                  options and options.encode()) != 0:
        sys.exit(f"make_mounts: {target}: {os.strerror(ctypes.get_errno())}")


def main(places, n):
    os.makedirs(places, exist_ok=True)
    mount("places", places, "tmpfs", 0, "size=1m")
    os.mkdir(f"{places}/fs")
    mount("shared", f"{places}/fs", "tmpfs", 0, "size=16m")
    for i in range(1, n):
        os.mkdir(f"{places}/root{i}")
        mount(f"{places}/fs", f"{places}/root{i}", flags=MS_BIND)
    for i in range(n):
        os.mkdir(f"{places}/fs/d{i}")
        os.mkdir(f"{places}/bind{i}")
        mount(f"{places}/fs/d{i}", f"{places}/bind{i}", flags=MS_BIND)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
