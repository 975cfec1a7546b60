"""Levelled crops of every labelled eye, as pictures and as numbers, for judging second looks at the
eye beside the iris model (platform/vision/README.md, "Second looks that did not tell the blink from
an open eye").

Each face labelled open, closed or half is cut out as score.py cuts it (2.2 face sizes) and measured
by eye_dump --points. Each eye of 12 pixels or more is then levelled along its corners (the outline's
points 0 and 8) into a crop two eye lengths wide and one high. Written to <out>: eyes-<state>.png, a
sheet of the crops (top: the pixels; bottom: the returned outline in red, the pupil in green). Printed:
per eye, the iris model's opening and the vertical spread of the eye's dark part (the darkness below
the crop's 60th-percentile brightness, its lightest 30 % left out, weighted second moment across the
eye over the eye's length), the measure that came closest to parting the blink from the open eyes.
Usage: eye_crops.py <build-folder> <out-folder>
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from skimage import draw, io, transform

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from score import faceCut, loadRgb, photoFiles, readTable  # noqa: E402

CROP_W, CROP_H = 128, 64  # two eye lengths by one
LENGTH = 64.0


def levelled(img, eye):
    """The crop, the outline and the pupil in crop pixels."""
    pts = np.array(eye["points"])
    a, b = pts[0], pts[8]
    if b[0] < a[0]:
        a, b = b, a
    angle = np.arctan2(b[1] - a[1], b[0] - a[0])
    centre, s = (a + b) / 2, 2.0 * np.linalg.norm(b - a) / CROP_W
    c, n = np.cos(angle) * s, np.sin(angle) * s
    toImage = np.array([[c, -n, centre[0] - c * CROP_W / 2 + n * CROP_H / 2],
                        [n, c, centre[1] - n * CROP_W / 2 - c * CROP_H / 2], [0, 0, 1]])
    crop = transform.warp(img, transform.AffineTransform(toImage), output_shape=(CROP_H, CROP_W), order=1,
                          preserve_range=True).astype(np.uint8)
    toCrop = np.linalg.inv(toImage)
    outline = (toCrop @ np.c_[pts, np.ones(len(pts))].T)[:2].T
    pupil = (toCrop @ np.r_[eye["pupil"], 1])[:2]
    return crop, outline, pupil


def darkSpread(crop):
    grey = crop.astype(float) @ [0.299, 0.587, 0.114]
    skin = np.percentile(grey, 60)
    y0, y1 = int(CROP_H / 2 - 0.3 * LENGTH), int(CROP_H / 2 + 0.3 * LENGTH)
    x0, x1 = int(CROP_W / 2 - 0.45 * LENGTH), int(CROP_W / 2 + 0.45 * LENGTH)
    w = np.clip(skin - grey[y0:y1, x0:x1], 0, None)
    w = np.clip(w - 0.3 * w.max(), 0, None)
    if w.sum() <= 0:
        return 0.0
    yy = np.mgrid[y0:y1, x0:x1][0]
    my = (w * yy).sum() / w.sum()
    return float(np.sqrt((w * (yy - my) ** 2).sum() / w.sum()) / LENGTH)


def main():
    build, out = sys.argv[1:3]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    labels = os.path.join(root, "tests", "photos")
    files = photoFiles(os.path.join(build, "share", "lightbox", "photos"), labels)
    faces = [r for r in readTable(os.path.join(labels, "eyes.tsv")) if r["state"] in ("open", "closed", "half")]
    os.makedirs(out, exist_ok=True)
    sheets = {}
    with tempfile.TemporaryDirectory() as tmp:
        cuts, images = [], []
        for i, f in enumerate(faces):
            images.append(faceCut(loadRgb(files[f["photo"]]), f))
            cuts.append(os.path.join(tmp, "face%02d.png" % i))
            io.imsave(cuts[-1], images[-1], check_contrast=False)
        dump = subprocess.run([os.path.join(build, "bench", "eye_dump"), "--points"] + cuts, capture_output=True,
                              text=True, check=True).stdout
    for f, img, line in zip(faces, images, dump.splitlines()):
        d = json.loads(line)
        cells = []
        for key in ("right", "left"):
            eye = d.get(key)
            if not eye or eye["length"] < 12:
                continue
            crop, outline, pupil = levelled(img, eye)
            marked = crop.copy()
            for p in outline:
                marked[draw.disk((p[1], p[0]), 1.2, shape=crop.shape[:2])] = [255, 0, 0]
            marked[draw.disk((pupil[1], pupil[0]), 1.5, shape=crop.shape[:2])] = [0, 255, 0]
            sheets.setdefault(f["state"], []).append(np.concatenate([crop, marked], 0))
            cells.append("%s model %.3f dark spread %.3f" % (key, eye["model"], darkSpread(crop)))
        print("%-6s %-24s %s  %s" % (f["state"], f["photo"], f["x"], "  ".join(cells)))
    for state, crops in sheets.items():
        cols = 8
        sheet = np.full(((len(crops) + cols - 1) // cols * (2 * CROP_H + 2), cols * (CROP_W + 4), 3), 255, np.uint8)
        for i, c in enumerate(crops):
            r, k = divmod(i, cols)
            sheet[r * (2 * CROP_H + 2):r * (2 * CROP_H + 2) + 2 * CROP_H, k * (CROP_W + 4):k * (CROP_W + 4) + CROP_W] = c
        io.imsave(os.path.join(out, "eyes-%s.png" % state), sheet, check_contrast=False)


if __name__ == "__main__":
    main()
