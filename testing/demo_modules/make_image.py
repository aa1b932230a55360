#!/usr/bin/python3
"""Writes a demo backplane firmware image: a short text header (magic,
component, version, body length, SHA-256 of the body), an empty line, then
the body.

    make_image.py --version 1.2.0 --size 67108864 --output big.img
    make_image.py --version 1.2.0 --body-file notes.txt --output demo.img
"""

import argparse
import hashlib
import os
import random
import sys

MAGIC = "CVBPFW01"
COMPONENT = "104271"


def image_bytes(body: bytes, version: str, component: str = COMPONENT) -> bytes:
    header = (f"{MAGIC}\ncomponent={component}\nversion={version}\n"
              f"length={len(body)}\nsha256={hashlib.sha256(body).hexdigest()}\n\n")
    return header.encode() + body


def pattern_body(size: int, seed: int = 104271) -> bytes:
    """Deterministic bytes that do not compress well, like a real image."""
    return random.Random(seed).randbytes(size)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", required=True)
    ap.add_argument("--component", default=COMPONENT)
    ap.add_argument("--output", required=True)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--size", type=int, help="body of this many pattern bytes")
    src.add_argument("--body-file", help="body taken from this file")
    opts = ap.parse_args(argv)
    if opts.body_file:
        with open(opts.body_file, "rb") as f:
            body = f.read()
    else:
        body = pattern_body(opts.size)
    tmp = opts.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(image_bytes(body, opts.version, opts.component))
    os.replace(tmp, opts.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
