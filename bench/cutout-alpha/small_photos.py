"""Smart mattes of the labelled photos made small, with IS-Net's first look at several input sides.

Each labelled photo (tests/photos/subjects.tsv) is scaled down to each long side asked for that is
smaller than its own, and cutout_alpha_stages (the tool's smart run, step by step) makes its matte
with every full-detail look forced to each input side. Scored as bench/vision-quality/score.py
scores the tool's mattes: IoU of alpha >= 0.5 against the reference masks (scaled with the photo),
the matte's box against the labelled box (right at IoU >= 0.5), "no subject" where nothing stands
out; "agree" is the IoU of each side's matte with the 1024 look's at the same photo size (1024
among the looks), "moved" the photos whose agreement is below 0.9. About 15 minutes on 2 cores.
Usage: small_photos.py <build> [--sides 200,320,480,640,800] [--looks 1024,896,768,640,512] [--jobs 1]
                       [--first-core 0] [--work folder] [--jpeg quality] [--detail]
(--looks 0: the tool's own choice of looks; --jpeg: the small photos saved as JPEGs of that quality, as small photos mostly come, instead of PNGs)
(each job runs on two cores of its own from --first-core on)
"""
import concurrent.futures
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from skimage import io, transform

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, os.path.join(root, "bench", "vision-quality"))
from score import iou, matteBox, photoFiles, polygonMask, readTable  # noqa: E402


def arg(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


def loadRgb(path):
    a = io.imread(path)
    if a.ndim == 2:
        a = np.stack([a] * 3, axis=2)
    return a[:, :, :3]


def runMatte(stages, photo, out, look, cores, reuse):
    if reuse and os.path.exists(out):
        return io.imread(out).astype(np.float32) / 255
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
    # Look 0: the tool's own choice (1024, with a second look where the first keeps too little).
    forced = ["--first-look", str(look)] if look else []
    res = subprocess.run(["taskset", "-c", cores, stages, photo, out] + forced, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise RuntimeError("%s on %s: %s" % (stages, photo, res.stderr))
    if "no subject" in res.stdout or not os.path.exists(out):
        return None
    return io.imread(out).astype(np.float32) / 255


def main():
    build = sys.argv[1]
    sides = [int(v) for v in arg("--sides", "200,320,480,640,800").split(",")]
    looks = [int(v) for v in arg("--looks", "1024,896,768,640,512").split(",")]
    jobs = int(arg("--jobs", "1"))
    first = int(arg("--first-core", "0"))
    detail = "--detail" in sys.argv
    quality = int(arg("--jpeg", "0"))
    stages = os.path.join(build, "bench", "cutout_alpha_stages")
    photos = os.path.join(build, "share", "lightbox", "photos")
    labels = os.path.join(root, "tests", "photos")
    files = photoFiles(photos, labels)
    subjects = [s for s in readTable(os.path.join(labels, "subjects.tsv")) if s["ref"] != "any"]
    # --work: a folder of an earlier run whose mattes are taken again (the photos are made anew).
    tmp = arg("--work", None) or tempfile.mkdtemp()
    reuse = "--work" in sys.argv
    cases = []  # (subject row, side, small photo path)
    for s in subjects:
        img = loadRgb(files[s["photo"]])
        H0, W0 = img.shape[:2]
        for side in sides:
            if side >= max(W0, H0):
                continue
            k = side / max(W0, H0)
            w, h = max(1, round(W0 * k)), max(1, round(H0 * k))
            small = transform.resize(img, (h, w), anti_aliasing=True, preserve_range=True)
            pixels = np.clip(np.round(small), 0, 255).astype(np.uint8)
            if quality:
                path = os.path.join(tmp, "%s-%d-q%d.jpg" % (s["photo"], side, quality))
                io.imsave(path, pixels, quality=quality, check_contrast=False)
            else:
                path = os.path.join(tmp, "%s-%d.png" % (s["photo"], side))
                io.imsave(path, pixels, check_contrast=False)
            cases.append((s, side, path))

    pairs = queue.Queue()
    for j in range(jobs):
        pairs.put("%d,%d" % (first + 2 * j, first + 2 * j + 1))

    def job(i, case, look):
        s, side, path = case
        cores = pairs.get()
        try:
            return runMatte(stages, path, path + ".%d.png" % look, look, cores, reuse)
        finally:
            pairs.put(cores)

    mattes = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {}
        n = 0
        for ci, case in enumerate(cases):
            for look in looks:
                futures[pool.submit(job, n, case, look)] = (ci, look)
                n += 1
        for f in concurrent.futures.as_completed(futures):
            mattes[futures[f]] = f.result()

    # Per side and look: mask IoUs, boxes right, "no subject" right, agreement with the 1024 look.
    table = {}
    for ci, (s, side, path) in enumerate(cases):
        for look in looks:
            a = mattes[(ci, look)]
            t = table.setdefault((side, look), {"iou": [], "right": 0, "boxes": 0, "none": 0, "noneN": 0, "agree": []})
            ref = mattes.get((ci, 1024))
            H, W = io.imread(path).shape[:2]
            agree = "both without a subject" if 1024 in looks else "no 1024 look to agree with"
            if 1024 in looks and (a is not None or ref is not None):
                va = a >= 0.5 if a is not None else np.zeros((H, W), bool)
                vr = ref >= 0.5 if ref is not None else np.zeros((H, W), bool)
                t["agree"].append((va & vr).sum() / max(1, (va | vr).sum()))
                agree = "agree %.3f" % t["agree"][-1]
            if s["ref"] == "none":
                t["noneN"] += 1
                t["none"] += a is None
                line = "none: %s" % ("no subject" if a is None else "a subject")
            else:
                if a is None:
                    a = np.zeros((H, W), np.float32)
                if s["ref"] == "mask":
                    parts = s["value"].split()
                    doc = json.load(open(os.path.join(photos, parts[0])))
                    sx, sy = W / doc["imageWidth"], H / doc["imageHeight"]
                    m = polygonMask(doc["shapes"], set(parts[1:]), W, H, sx, sy)
                    keep = ~polygonMask(doc["shapes"], {"__ignore__"}, W, H, sx, sy)
                    v = (a >= 0.5) & keep
                    score = (v & m).sum() / max(1, (v | (m & keep)).sum())
                    t["iou"].append(score)
                    line = "mask IoU %.3f" % score
                else:
                    b = [float(v) for v in s["value"].split()]
                    mb = matteBox(a)
                    score = iou(mb, b) if mb else 0
                    t["boxes"] += 1
                    t["right"] += score >= 0.5
                    line = "box IoU %.3f" % score
            if detail:
                print("  %-26s %4d px look %4d: %s, %s" % (s["photo"], side, look, line, agree))
    print("| long side | first look | photos | mask IoU (mean; each) | subject right (boxes) | no subject right | agree with 1024 (mean, min) | moved |")
    print("|---|---|---|---|---|---|---|---|")
    for side in sides:
        for look in looks:
            t = table.get((side, look))
            if not t:
                continue
            count = t["boxes"] + t["noneN"] + len(t["iou"])
            ious = " ".join("%.3f" % v for v in t["iou"])
            agree = "%.3f, %.3f" % (np.mean(t["agree"]), np.min(t["agree"])) if t["agree"] else "-"
            moved = sum(a < 0.9 for a in t["agree"]) if t["agree"] else "-"
            print("| %d | %d | %d | %.3f; %s | %d/%d | %d/%d | %s | %s |" % (
                side, look, count, np.mean(t["iou"]) if t["iou"] else 0, ious, t["right"], t["boxes"], t["none"],
                t["noneN"], agree, moved))
    if not reuse:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
