"""Runs the tools on the labelled photo set and prints one line per quality measure with its goal.

The tools are run as the application runs them (binaries, files, their standard output);
people_dump prints the human rectangles that figurecontrast and framesift see, which no answer
carries. Usage: score.py <bin-folder> <photo-folder> <labels-folder> [--detail]
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from skimage import draw, io, morphology, transform


def readTable(path):
    rows = []
    header = None
    for line in open(path):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        if header is None:
            header = cells
            continue
        rows.append(dict(zip(header, cells + [""] * (len(header) - len(cells)))))
    return rows


def photoFiles(photos, labels):
    files = {}
    for row in readTable(os.path.join(labels, "photos.tsv")):
        name = row["photo"]
        if not name.endswith(".json"):
            files[name.rsplit(".", 1)[0]] = os.path.join(photos, name)
    return files


def box(row):
    return [float(row[k]) for k in ("x", "y", "w", "h")]


def iou(a, b):
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    inter = max(0, x1 - x0) * max(0, y1 - y0)
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0


def insideShare(a, b):
    """Share of box a that lies inside box b."""
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return max(0, x1 - x0) * max(0, y1 - y0) / max(a[2] * a[3], 1e-9)


def framesift(binDir, requests):
    line = json.dumps([{"id": str(i), "path": p} for i, p in enumerate(requests)])
    out = subprocess.run([os.path.join(binDir, "framesift")], input=line + "\n", capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out.splitlines()[0])


def loadRgb(path):
    a = io.imread(path)
    if a.ndim == 2:
        a = np.stack([a] * 3, -1)
    return a[..., :3]


# Eyes -----------------------------------------------------------------------------------------
def faceCut(img, face):
    """The labelled face with its head and shoulders around it, so that it is the largest face framesift sees."""
    H, W = img.shape[:2]
    x, y, w, h = box(face)
    cx, cy, side = (x + w / 2) * W, (y + h / 2) * H, 2.2 * max(w * W, h * H)
    x0, y0 = int(max(0, cx - side / 2)), int(max(0, cy - side / 2))
    x1, y1 = int(min(W, cx + side / 2)), int(min(H, cy + side / 2))
    return np.ascontiguousarray(img[y0:y1, x0:x1])


def eyeMeasures(binDir, files, labels, tmp, detail):
    faces = [r for r in readTable(os.path.join(labels, "eyes.tsv")) if r["state"] in ("open", "closed")]
    crops = []
    for i, f in enumerate(faces):
        path = os.path.join(tmp, "face%02d.png" % i)
        io.imsave(path, faceCut(loadRgb(files[f["photo"]]), f), check_contrast=False)
        crops.append(path)
    answers = framesift(binDir, crops)
    closed = [a["eyeClosed"] for a in answers]
    ears = [a["ear"] for a in answers]
    nClosed = sum(f["state"] == "closed" for f in faces)
    nOpen = len(faces) - nClosed
    hit = sum(c and f["state"] == "closed" for c, f in zip(closed, faces))
    false = sum(c and f["state"] == "open" for c, f in zip(closed, faces))
    if detail:
        # Per eye (subject's right, left): the iris model's opening -> the returned outline's.
        out = subprocess.run([os.path.join(binDir, "..", "bench", "eye_dump")] + crops, capture_output=True, text=True,
                             check=True).stdout
        dumps = [json.loads(l) for l in out.splitlines()]

        def eyes(d):
            return "  ".join("%s %s" % (k[0], "-" if d.get(k) is None else "%.3f->%.3f (%.0f px)" % (
                d[k]["model"], d[k]["outline"], d[k]["length"])) for k in ("right", "left"))

        for f, a, d in zip(faces, answers, dumps):
            print("  eye %-22s %.3f %-6s ear %.3f closed %s face %s  %s" % (f["photo"], float(f["x"]), f["state"], a["ear"],
                                                                            a["eyeClosed"], a["hasFace"], eyes(d)))
    closedEars = sorted(e for e, f in zip(ears, faces) if f["state"] == "closed")
    openEars = sorted(e for e, f in zip(ears, faces) if f["state"] == "open")
    rows = [("eyes closed flagged (face crops)", "%d/%d" % (hit, nClosed), "%d/%d" % (nClosed, nClosed)),
            ("open eyes flagged closed (face crops)", "%d/%d" % (false, nOpen), "0/%d" % nOpen),
            ("ear of closed / open eyes (min-max)", "%.3f-%.3f / %.3f-%.3f" % (closedEars[0], closedEars[-1],
                                                                               openEars[0], openEars[-1]),
             "closed < 0.155 <= open")]
    # Whole photos: the answer's face is the one whose labelled box holds the anchor.
    names = sorted({f["photo"] for f in faces})
    whole = framesift(binDir, [files[n] for n in names])
    allFaces = readTable(os.path.join(labels, "eyes.tsv"))
    right = judged = 0
    for n, a in zip(names, whole):
        if not a["hasFace"]:
            continue
        for f in allFaces:
            x, y, w, h = box(f)
            if f["photo"] == n and x <= a["eyeX"] <= x + w and y <= a["eyeY"] <= y + h and f["state"] in ("open", "closed"):
                judged += 1
                right += a["eyeClosed"] == (f["state"] == "closed")
    rows.append(("eye state right on the measured face (whole photos)", "%d/%d" % (right, judged), "%d/%d" % (judged, judged)))
    return rows


# People ---------------------------------------------------------------------------------------
def peopleMeasures(binDir, files, labels, tmp, detail):
    people = readTable(os.path.join(labels, "people.tsv"))
    names = sorted(files)
    out = subprocess.run([os.path.join(binDir, "..", "bench", "people_dump")] + [files[n] for n in names], capture_output=True,
                         text=True, check=True).stdout
    dumps = [json.loads(l) for l in out.splitlines()]
    found = total = false = 0
    falseList = []
    missList = []
    for n, d in zip(names, dumps):
        truth = [box(p) for p in people if p["photo"] == n and p["kind"] == "person"]
        ignore = [box(p) for p in people if p["photo"] == n and p["kind"] == "ignore"]
        dets = [b for b in d["full"] if b[4] >= 0.2]
        # One detection per person, best overlap first.
        # A detection mostly inside a labelled person's rough box (the visible part of someone
        # behind others) matches that person too.
        pairs = sorted(((max(iou(t, det), 0.4 * (insideShare(det, t) >= 0.75)), ti, di) for ti, t in enumerate(truth)
                        for di, det in enumerate(dets)), reverse=True)
        usedT, usedD = set(), set()
        for score, ti, di in pairs:
            if score < 0.4 or ti in usedT or di in usedD:
                continue
            usedT.add(ti)
            usedD.add(di)
        total += len(truth)
        found += len(usedT)
        if len(usedT) < len(truth):
            missList.append("%s %d/%d" % (n, len(usedT), len(truth)))
        for di, det in enumerate(dets):
            if di in usedD or any(insideShare(det[:4], g) >= 0.5 for g in ignore):
                continue
            false += 1
            falseList.append("%s %.2f" % (n, det[4]))
    if detail:
        print("  persons missed:", ", ".join(missList) or "none")
        print("  false persons:", ", ".join(falseList) or "none")
    # The tools' answers on the photos without people.
    empty = [n for n in names if not any(p["photo"] == n for p in people)]
    manifest = os.path.join(tmp, "figurecontrast.json")
    json.dump([{"id": n, "path": files[n]} for n in empty], open(manifest, "w"))
    fc = json.loads(subprocess.run([os.path.join(binDir, "figurecontrast"), manifest], capture_output=True, text=True,
                                   check=True).stdout)
    fcNone = sum(r["status"] == "none" for r in fc)
    fs = framesift(binDir, [files[n] for n in empty])
    fsBody = [n for n, a in zip(empty, fs) if a["anchorKind"] == "subject"]
    if detail:
        print("  figurecontrast sees people on:", ", ".join(r["id"] for r in fc if r["status"] != "none") or "none")
        print("  framesift anchors on a body on:", ", ".join(fsBody) or "none")
    return [("persons found (figurecontrast's detection)", "%d/%d" % (found, total), "%d/%d" % (total, total)),
            ("false persons (outside labelled people and crowds)", "%d" % false, "0"),
            ("photos without people that figurecontrast answers \"none\"", "%d/%d" % (fcNone, len(empty)),
             "%d/%d" % (len(empty), len(empty))),
            ("photos without people where framesift anchors on a body", "%d/%d" % (len(fsBody), len(empty)), "0/%d" % len(empty))]


# Mattes ---------------------------------------------------------------------------------------
def polygonMask(shapes, labelsWanted, W, H, sx, sy):
    """The polygons of the labels wanted; "label#n" names the n-th polygon of that label only."""
    m = np.zeros((H, W), bool)
    seen = {}
    for s in shapes:
        n = seen.get(s["label"], 0)
        seen[s["label"]] = n + 1
        if s["label"] not in labelsWanted and "%s#%d" % (s["label"], n) not in labelsWanted:
            continue
        pts = np.array(s["points"], float)
        rr, cc = draw.polygon(pts[:, 1] * sy, pts[:, 0] * sx, (H, W))
        m[rr, cc] = True
    return m


def cutout(binDir, photo, tmp, extra=()):
    out = os.path.join(tmp, "matte.png")
    if os.path.exists(out):
        os.remove(out)
    res = subprocess.run([os.path.join(binDir, "cutout-alpha"), photo, out] + list(extra), capture_output=True, text=True)
    rec = json.loads(res.stdout.splitlines()[0])
    if not rec["ok"]:
        return rec, None
    return rec, io.imread(out).astype(np.float32) / 255


def matteBox(a):
    ys, xs = np.nonzero(a >= 0.5)
    if len(xs) == 0:
        return None
    H, W = a.shape
    x0, x1 = np.percentile(xs, [1, 99])
    y0, y1 = np.percentile(ys, [1, 99])
    return [x0 / W, y0 / H, (x1 - x0) / W, (y1 - y0) / H]


def band(m, r):
    fp = morphology.disk(r)
    return morphology.binary_erosion(m, fp), morphology.binary_dilation(m, fp)


def matteMeasures(binDir, files, labels, photos, tmp, detail):
    subjects = readTable(os.path.join(labels, "subjects.tsv"))
    ious, right, rightN, noneRight, noneN = [], 0, 0, 0, 0
    partial, haze = [], []
    lines = []
    for s in subjects:
        n, ref = s["photo"], s["ref"]
        if ref == "any":
            continue
        rec, a = cutout(binDir, files[n], tmp)
        if ref == "none":
            noneN += 1
            honest = a is None
            noneRight += honest
            lines.append("  %-26s none   %s" % (n, "no subject" if a is None else "coverage %.4f" % rec["coverage"]))
            continue
        if a is None:
            a = np.zeros((rec["height"], rec["width"]), np.float32)
        H, W = a.shape
        r = max(2, round(0.006 * max(W, H)))  # the true edge: a band of about 1 % of the long side
        if ref == "mask":
            parts = s["value"].split()
            doc = json.load(open(os.path.join(photos, parts[0])))
            sx, sy = W / doc["imageWidth"], H / doc["imageHeight"]
            m = polygonMask(doc["shapes"], set(parts[1:]), W, H, sx, sy)
            ignore = polygonMask(doc["shapes"], {"__ignore__"}, W, H, sx, sy)
            keep = ~ignore
            v = (a >= 0.5) & keep
            score = (v & m).sum() / max(1, (v | (m & keep)).sum())
            ious.append((score, n))
            inner, outer = band(m, r)
            partial.append(((a > 0.1) & (a < 0.9) & inner).sum() / max(1, inner.sum()))
            out = ~outer & keep
            haze.append(((a > 0.1) & (a < 0.9) & out).sum() / max(1, out.sum()))
            lines.append("  %-26s IoU %.3f partial in %.3f haze %.4f (%s)" % (n, score, partial[-1], haze[-1], rec["engine"]))
        else:
            b = [float(v) for v in s["value"].split()]
            rightN += 1
            mb = matteBox(a)
            score = iou(mb, b) if mb else 0
            ok = score >= 0.5
            right += ok
            m = np.zeros((H, W), bool)
            m[int(b[1] * H):int((b[1] + b[3]) * H), int(b[0] * W):int((b[0] + b[2]) * W)] = True
            _, outer = band(m, 3 * r)
            out = ~outer
            haze.append(((a > 0.1) & (a < 0.9) & out).sum() / max(1, out.sum()))
            lines.append("  %-26s box IoU %.3f %s haze %.4f coverage %.4f (%s)" % (n, score, "right" if ok else "WRONG",
                                                                                haze[-1], rec["coverage"], rec["engine"]))
    if detail:
        print("\n".join(lines))
    worst = min(ious)
    rows = [("matte IoU vs reference masks (worst photo)", "%.3f (%s)" % worst, ">= 0.9 on every photo"),
            ("matte IoU vs reference masks (each)", " ".join("%.3f" % v for v, _ in ious), ">= 0.9"),
            ("subject right (matte box IoU >= 0.5 with the labelled box)", "%d/%d" % (right, rightN), "%d/%d" % (rightN, rightN)),
            ("\"no subject\" on photos where nothing stands out", "%d/%d" % (noneRight, noneN), "%d/%d" % (noneN, noneN)),
            ("mean share of partial alpha (0.1-0.9) inside subjects", "%.1f %%" % (100 * np.mean(partial)), "<= 5 %"),
            ("mean share of haze (alpha 0.1-0.9) outside subjects", "%.2f %%" % (100 * np.mean(haze)), "<= 1 %")]
    rows += pointMeasures(binDir, files, photos, tmp, detail)
    return rows


def pointMeasures(binDir, files, photos, tmp, detail):
    """--point on one person of a group: the matte should hold that person only."""
    scores = []
    for n in ("voc-2011_000003", "voc-2011_000006"):
        doc = json.load(open(os.path.join(photos, n + ".json")))
        people = {}
        for i, s in enumerate(doc["shapes"]):
            if s["label"] == "person":
                people.setdefault(s.get("group_id") if s.get("group_id") is not None else "i%d" % i, []).append(s)
        for shapes in people.values():
            pts = np.concatenate([np.array(s["points"], float) for s in shapes])
            if np.ptp(pts[:, 0]) * np.ptp(pts[:, 1]) < 0.02 * doc["imageWidth"] * doc["imageHeight"]:
                continue
            big = max(shapes, key=lambda s: len(s["points"]))
            # A point inside the person: the polygon pixel nearest its centroid.
            W0, H0 = doc["imageWidth"], doc["imageHeight"]
            m0 = polygonMask([big], {"person"}, W0, H0, 1, 1)
            ys, xs = np.nonzero(m0)
            cy, cx = ys.mean(), xs.mean()
            k = np.argmin((ys - cy) ** 2 + (xs - cx) ** 2)
            point = "%.4f,%.4f" % (xs[k] / W0, ys[k] / H0)
            rec, a = cutout(binDir, files[n], tmp, ["--point", point])
            if a is None:
                scores.append(0.0)
                continue
            H, W = a.shape
            m = polygonMask(shapes, {"person"}, W, H, W / W0, H / H0)
            v = a >= 0.5
            scores.append((v & m).sum() / max(1, (v | m).sum()))
            if detail:
                print("  --point %s on %s: IoU %.3f vs that person (%s)" % (point, n, scores[-1], rec["engine"]))
    good = sum(s >= 0.8 for s in scores)
    return [("--point on one person of a group: matte IoU >= 0.8 with that person", "%d/%d" % (good, len(scores)),
             "%d/%d" % (len(scores), len(scores)))]


def main():
    binDir, photos, labels = sys.argv[1:4]
    detail = "--detail" in sys.argv
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    files = photoFiles(photos, labels)
    missing = [p for p in files.values() if not os.path.exists(p)]
    if missing:
        sys.exit("missing photos (run scripts/setup or scripts/fetch-photos): " + " ".join(missing))
    with tempfile.TemporaryDirectory() as tmp:
        rows = []
        if only in (None, "eyes"):
            rows += eyeMeasures(binDir, files, labels, tmp, detail)
        if only in (None, "people"):
            rows += peopleMeasures(binDir, files, labels, tmp, detail)
        if only in (None, "mattes"):
            rows += matteMeasures(binDir, files, labels, photos, tmp, detail)
    width = max(len(r[0]) for r in rows)
    print("| measure | value | goal |\n|---|---|---|")
    for name, value, goal in rows:
        print("| %s | %s | %s |" % (name, value, goal))


if __name__ == "__main__":
    main()
