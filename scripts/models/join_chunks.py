#!/usr/bin/env python3
"""Joins the model chunks of an unpacked npm package into one file.

Usage: join_chunks.py PACKAGE_DIR RESOURCE_KEY OUT
PACKAGE_DIR/dist/resources.json lists, per resource, its chunks (files in dist/ named by their
hash) with their byte offsets; they are written to OUT in that order.
"""
import json
import os
import sys


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    pkg, key, out = argv[1], argv[2], argv[3]
    dist = os.path.join(pkg, "dist")
    with open(os.path.join(dist, "resources.json")) as f:
        entry = json.load(f)[key]
    pos = 0
    with open(out, "wb") as dst:
        for chunk in entry["chunks"]:
            start, end = chunk["offsets"]
            if start != pos:
                raise SystemExit("chunk offsets are not contiguous")
            with open(os.path.join(dist, chunk["hash"]), "rb") as src:
                data = src.read()
            if len(data) != end - start:
                raise SystemExit("chunk %s has the wrong size" % chunk["hash"])
            dst.write(data)
            pos = end
    if pos != entry["size"]:
        raise SystemExit("joined size differs from the listed size")


if __name__ == "__main__":
    main(sys.argv)
