"""Refits the narrowing of shut eyes (platform/vision/landmarks.cpp, kFullOpening and kLashGain) on
the labelled faces of the face-api photos and checks it leaving out each photo in turn.

Each face labelled open or closed is measured in its whole photo (eye_dump --all, every face the
landmark request measures; a face is the detection with the best overlap with its labelled box).
A face's opening is the mean of its two eyes' model openings. The eye ratio threshold 0.155 is put
half-way between the second-highest closed face (the highest is a blink the model draws open) and
the lowest open one, with the full opening fixed at 0.40.
Usage: fit_narrowing.py <build-folder>
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from score import box, iou, readTable  # noqa: E402

FULL = 0.40
THRESHOLD = 0.155


def gainOf(faces):
    closed = sorted(f["opening"] for f in faces if f["state"] == "closed")
    opened = sorted(f["opening"] for f in faces if f["state"] == "open")
    middle = (closed[-2] + opened[0]) / 2
    return (FULL - THRESHOLD) / (FULL - middle), closed, opened


def narrowed(opening, gain):
    return opening if opening >= FULL else max(0.0, FULL - (FULL - opening) * gain)


def main():
    build = sys.argv[1]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    labels = [r for r in readTable(os.path.join(root, "tests", "photos", "eyes.tsv"))
              if r["photo"].startswith("faceapi") and r["state"] in ("open", "closed")]
    photos = sorted({r["photo"] for r in labels})
    paths = [os.path.join(build, "share", "lightbox", "photos", p + ".jpg") for p in photos]
    out = subprocess.run([os.path.join(build, "bench", "eye_dump"), "--all"] + paths, capture_output=True, text=True,
                         check=True).stdout
    dumps = [json.loads(line) for line in out.splitlines()]
    faces = []
    for r in labels:
        mine = [d for d in dumps if os.path.basename(d["photo"]).startswith(r["photo"] + ".")]
        best = max(mine, key=lambda d: iou(d["box"], box(r)), default=None)
        if best is None or iou(best["box"], box(r)) < 0.3:
            sys.exit("no measured face for %s at x %s" % (r["photo"], r["x"]))
        eyes = [best[k]["model"] for k in ("left", "right") if best.get(k)]
        faces.append({"photo": r["photo"], "x": float(r["x"]), "state": r["state"], "eyes": eyes,
                      "opening": sum(eyes) / len(eyes)})
    gain, closed, opened = gainOf(faces)
    print("closed faces: " + " ".join("%.3f" % v for v in closed))
    print("open faces:   " + " ".join("%.3f" % v for v in opened))
    print("gain %.2f" % gain)
    for photo in photos:
        g, _, _ = gainOf([f for f in faces if f["photo"] != photo])
        cells = []
        for f in faces:
            if f["photo"] != photo:
                continue
            v = sum(narrowed(e, g) for e in f["eyes"]) / len(f["eyes"])
            right = (v < THRESHOLD) == (f["state"] == "closed")
            cells.append("%s %.3f: %.3f%s" % (f["state"], f["x"], v, "" if right else " WRONG"))
        print("without %s: gain %.2f; %s" % (photo, g, ", ".join(cells)))


if __name__ == "__main__":
    main()
