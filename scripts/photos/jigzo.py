"""Writes the picture inside a jigzo puzzle file as PNG.

A puzzle file is a text header (one line "image 0 0 W H ..." gives the picture's size), a small
preview JPEG, the pieces' PNG map, then the texture JPEG whose top-left W x H pixels are the
picture. Each embedded file is a name line and a byte-count line followed by its bytes.
Usage: jigzo.py <puzzle.pzl> <out.png>
"""
import sys

import numpy as np
from skimage import io


def main(src, out):
    data = open(src, "rb").read()
    header = data[: data.find(b"\xff\xd8\xff")].decode("latin-1").split("\n")
    size = [line.split() for line in header if line.startswith("image ")][0]
    width, height = int(size[3]), int(size[4])
    end = data.find(b"IEND\xaeB`\x82") + 8
    nameEnd = data.index(b"\n", end)
    countEnd = data.index(b"\n", nameEnd + 1)
    count = int(data[nameEnd + 1 : countEnd])
    texture = data[countEnd + 1 : countEnd + 1 + count]
    if texture[:3] != b"\xff\xd8\xff":
        sys.exit(f"{src}: no texture JPEG where expected")
    picture = io.imread(texture, plugin="imageio")[:height, :width, :3]
    io.imsave(out, np.ascontiguousarray(picture), check_contrast=False)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
