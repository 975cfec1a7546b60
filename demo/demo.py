#!/usr/bin/python3
"""Runs every tool on sample photos and writes what happened as a page: out/index.html.

Usage: demo.py BUILD_DIR OUT_DIR [--small]

Each tool section shows what the tool was asked (its command line and manifest or standard
input), its input, its output (drawn by BUILD_DIR/demo/demo-overlay where a picture needs an
overlay) and its answer. --small runs a reduced set of photos and a small RAW, for the test.
The pictures live beside the page, in OUT_DIR/page/, and every link is relative.
"""
import html
import json
import os
import shlex
import subprocess
import sys

import numpy as np
from PIL import Image
from skimage import filters, io, transform, util

CV = "/usr/share/doc/opencv-doc/examples/data"
SK = "/usr/lib/python3/dist-packages/skimage/data"
PACKAGES = {CV: "opencv-doc", SK: "python3-skimage"}

TOOLS = ["cutout-alpha", "framesift", "lightgraft", "sensor-unpack", "tonescan", "figurecontrast", "proofsheet",
         "sizeclamp"]
THUMB = 360     # longer side of the pictures in a tool's card
WIDE = 1100     # longer side of the pictures that fill a card (the contact sheet)


class Demo:
    def __init__(self, build, out, small):
        self.build, self.out, self.small = build, out, small
        self.bin = os.path.join(build, "bin")
        self.overlay_tool = os.path.join(build, "demo", "demo-overlay")
        self.make_dng = os.path.join(build, "demo", "make_dng")
        self.page_dir = os.path.join(out, "page")
        self.sections = []
        self.failures = []
        self.picture_count = 0

    # ---- running ----

    def shown(self, text):
        """A path or command as the reader would type it: build/bin/..., demo-out/..."""
        text = text.replace(self.bin + "/", "build/bin/").replace(self.out + "/", "demo-out/")
        return text.replace(CV + "/", "$OPENCV_DATA/").replace(SK + "/", "$SKIMAGE_DATA/")

    def run(self, tool, args, stdin=None, expect=(0,)):
        """Runs build/bin/<tool>; returns its status, standard output and standard error."""
        argv = [os.path.join(self.bin, tool)] + args
        done = subprocess.run(argv, input=stdin, capture_output=True, text=True)
        print("$ " + self.shown(shlex.join(argv)))
        if done.stdout:
            print(done.stdout[:600].rstrip() + (" ..." if len(done.stdout) > 600 else ""))
        if done.stderr:
            print(done.stderr.rstrip(), file=sys.stderr)
        if done.returncode not in expect:
            self.failures.append(f"{tool} exited with status {done.returncode}")
        return {"command": self.shown(shlex.join(argv)), "status": done.returncode,
                "stdout": done.stdout, "stderr": done.stderr}

    def picture(self, command, *args, prints=False):
        """A page picture drawn by demo-overlay; returns its page-relative path (and what it printed)."""
        self.picture_count += 1
        name = f"page/{self.picture_count:02d}-{command}.png"
        argv = [self.overlay_tool, command] + [str(a) for a in args]
        out_index = {"thumb": 1, "hfim": 1, "persons": 1, "boxes": 1, "matte": 2, "anchor": 3}[command]
        argv.insert(2 + out_index, os.path.join(self.out, name))
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            self.failures.append(f"demo-overlay {command}: {done.stderr.strip()}")
            name = None
        return (name, done.stdout) if prints else name

    def write(self, name, text):
        path = os.path.join(self.out, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def section(self, tool, job, asked, answer, inputs=(), outputs=(), extra=""):
        self.sections.append({"tool": tool, "job": job, "asked": asked, "answer": answer,
                              "inputs": list(inputs), "outputs": list(outputs), "extra": extra})

    # ---- the tools ----

    def photos(self):
        if self.small:
            return [f"{SK}/astronaut.png", f"{SK}/coffee.png", f"{CV}/messi5.jpg"]
        return [f"{SK}/astronaut.png", f"{SK}/chelsea.png", f"{SK}/coffee.png", f"{SK}/rocket.jpg",
                f"{CV}/messi5.jpg", f"{CV}/HappyFish.jpg", f"{CV}/basketball1.png", f"{CV}/building.jpg"]

    def sizeclamp(self):
        # The samples are small, so one is enlarged past the 1536-pixel limit to have something to clamp.
        side = 1800 if self.small else 2400
        large = os.path.join(self.out, "large.png")
        img = io.imread(f"{SK}/astronaut.png")
        io.imsave(large, util.img_as_ubyte(transform.resize(img, (side, side), anti_aliasing=True)))
        items = [{"input": large, "output": os.path.join(self.out, "large-clamped.jpg")},
                 {"input": f"{CV}/messi5.jpg", "output": os.path.join(self.out, "messi-clamped.jpg")}]
        manifest = self.write("sizeclamp.json", json.dumps(items))
        r = self.run("sizeclamp", [manifest])
        answer = parse_json(r["stdout"]) or []
        outputs = []
        for item, res in zip(items, answer):
            if res.get("resized"):
                outputs.append(figure(self.picture("thumb", item["output"], THUMB),
                                      f"{base(item['output'])}: {res['outputWidth']}×{res['outputHeight']}",
                                      link=rel(item["output"], self.out)))
            else:
                outputs.append(note(f"{base(item['input'])}: {res.get('width')}×{res.get('height')} is within "
                                    "the limit, so no copy was written"))
        inputs = [figure(self.picture("thumb", i["input"], THUMB), f"{base(i['input'])}: {size_of(i['input'])}")
                  for i in items]
        self.section("sizeclamp", "upright JPEG copies of reference images whose longer side exceeds 1536 pixels",
                     asked(r, manifest=self.pretty_file(manifest)), r, inputs, outputs)
        return items[0]["output"]

    def cutout(self):
        photos = [f"{SK}/astronaut.png"] + ([] if self.small else [f"{CV}/HappyFish.jpg"])
        runs, inputs, outputs, mattes = [], [], [], []
        for photo in photos:
            matte = os.path.join(self.out, stem(photo) + "-matte.png")
            r = self.run("cutout-alpha", [photo, matte])
            runs.append(r)
            inputs.append(figure(self.picture("thumb", photo, THUMB), base(photo)))
            mattes.append(matte)
            if os.path.exists(matte):
                outputs.append(figure(self.picture("matte", photo, matte, THUMB),
                                      f"{base(photo)} through {base(matte)}", link=rel(matte, self.out),
                                      checker=True))
                outputs.append(figure(self.picture("thumb", matte, THUMB), f"{base(matte)} (the grey matte)"))
            else:
                outputs.append(note(f"no matte for {base(photo)}"))
        self.section("cutout-alpha", "the foreground alpha matte of a photo as a grey PNG",
                     asked_many(runs), merged(runs), inputs, outputs)
        return photos, mattes

    def framesift(self, photos):
        request = [{"id": base(p), "path": p} for p in photos]
        line = json.dumps(request, separators=(",", ":")) + "\n"
        r = self.run("framesift", [], stdin=line)
        answers = (parse_json(r["stdout"].splitlines()[0]) if r["stdout"] else None) or []
        outputs = []
        for photo, a in zip(photos, answers):
            pic, printed = self.picture("anchor", photo, a["eyeX"], a["eyeY"], THUMB, prints=True)
            eyes = (parse_json(printed) or {}).get("eyePoints", 0)
            caption = (f"{a['id']}: anchor {a['anchorKind']} at ({a['eyeX']}, {a['eyeY']}), "
                       f"{'eyes closed' if a['eyeClosed'] else 'eyes open'} (ear {a['ear']}), "
                       f"sharpness {a['sharpness']:.4g}, dHash {a['dHash']}"
                       + ("" if eyes else ", no eye landmarks"))
            outputs.append(figure(pic, caption))
        legend = ('<p class="legend"><span class="swatch anchor"></span> the answer\'s anchor point '
                  '<span class="swatch eye"></span> eye outline and pupil landmarks</p>')
        self.section("framesift", "culling measurements for a batch of photos on standard input",
                     asked(r, stdin=self.shown(pretty(line))), r, (), outputs, extra=legend)

    def lightgraft(self):
        source = f"{SK}/astronaut.png"
        generated = os.path.join(self.out, "generated.png")
        # A generated rendition stand-in: the photo softened and warmed.
        img = util.img_as_float(io.imread(source)[..., :3])
        soft = filters.gaussian(img, sigma=3, channel_axis=-1)
        io.imsave(generated, util.img_as_ubyte(np.clip(soft * np.array([1.15, 1.0, 0.8]) * 0.9, 0, 1)))
        inspect = self.write("inspect.json", json.dumps({"mode": "inspect", "source": source}))
        ri = self.run("lightgraft", [inspect])
        faces = (parse_json(ri["stdout"]) or {}).get("faces", [])
        result, preview = os.path.join(self.out, "protected.jpg"), os.path.join(self.out, "protected-preview.jpg")
        protect = self.write("protect.json", json.dumps({"mode": "protect", "source": source, "generated": generated,
                                                         "output": result, "preview": preview}))
        rp = self.run("lightgraft", [protect])
        inputs = [figure(self.picture("boxes", source, THUMB, *[v for f in faces for v in f]),
                         f"{base(source)} with the {len(faces)} face box(es) that inspect found"),
                  figure(self.picture("thumb", generated, THUMB), "generated.png (the rendition)")]
        outputs = [figure(self.picture("thumb", p, THUMB), f"{base(p)}: {size_of(p)}", link=rel(p, self.out))
                   for p in (result, preview) if os.path.exists(p)]
        self.section("lightgraft", "puts a photo's faces back into a generated rendition, re-lit",
                     asked_many([ri, rp], manifests=[self.pretty_file(inspect), self.pretty_file(protect)]),
                     merged([ri, rp]), inputs, outputs)

    def sensor_unpack(self):
        photo = f"{SK}/coffee.png"
        w, h = (600, 400) if self.small else (6000, 4000)
        dng, hfim = os.path.join(self.out, "coffee.dng"), os.path.join(self.out, "coffee.hfim")
        subprocess.run([self.make_dng, photo, dng, str(w), str(h)], check=True)
        r = self.run("sensor-unpack", [dng, hfim])
        inputs = [figure(self.picture("thumb", photo, THUMB),
                         f"coffee.dng: a synthetic {w}×{h} RGGB mosaic made from {base(photo)}")]
        outputs = [figure(self.picture("hfim", hfim, THUMB), "coffee.hfim, linear half floats, tone-mapped for the screen")] \
            if os.path.exists(hfim) else [note("no half-float file")]
        self.section("sensor-unpack", "camera RAW to a linear half-float \"HFIM\" file", asked(r), r, inputs, outputs)

    def tonescan(self, manifest, photos):
        r = self.run("tonescan", [manifest])
        answer = parse_json(r["stdout"]) or []
        charts = "".join(tone_chart(self.picture("thumb", p, 160), f) for p, f in zip(photos, answer))
        shown = dict(r, stdout=json.dumps([shorten_embedding(f) for f in answer]))
        self.section("tonescan", "tonal signature and feature vector per image", asked(r, manifest=self.pretty_file(manifest)),
                     shown, extra=f'<div class="charts">{charts}</div>')

    def figurecontrast(self, manifest, photos):
        r = self.run("figurecontrast", [manifest])
        answer = parse_json(r["stdout"]) or []
        outputs = []
        for photo, res in zip(photos, answer):
            pic, printed = self.picture("persons", photo, THUMB, prints=True)
            boxes = parse_json(printed) or []
            text = f"{res['id']}: {res['status']}, {len(boxes)} person box(es), area {res.get('area', 0):.3f}"
            if res["status"] == "measured":
                text += f", contrast {res['contrast']:+.3f}"
            outputs.append(figure(pic, text))
        self.section("figurecontrast", "how much of each picture people cover, and their contrast",
                     asked(r, manifest=self.pretty_file(manifest)), r, (), outputs)

    def proofsheet(self, tiles):
        sheet = os.path.join(self.out, "contact-sheet.jpg")
        items = [{"token": token, "path": path} for token, path in tiles]
        manifest = self.write("sheet.json", json.dumps({"title": "lightbox demo", "items": items}))
        r = self.run("proofsheet", [manifest, sheet])
        outputs = [figure(self.picture("thumb", sheet, WIDE), f"contact-sheet.jpg: {r['stdout'].strip()}",
                          link="contact-sheet.jpg", wide=True)] if os.path.exists(sheet) else [note("no contact sheet")]
        self.section("proofsheet", "a captioned contact sheet JPEG", asked(r, manifest=self.pretty_file(manifest)),
                     r, (), outputs)

    def pretty_file(self, path):
        with open(path) as f:
            return self.shown(pretty(f.read()))

    # ---- the whole run ----

    def run_all(self):
        os.makedirs(self.page_dir, exist_ok=True)
        needed = [os.path.join(self.bin, t) for t in TOOLS] + [self.overlay_tool, self.make_dng]
        missing = [p for p in needed if not os.access(p, os.X_OK)]
        if missing:
            sys.exit("demo: not built: " + ", ".join(missing) + " (scripts/setup builds them)")
        photos = self.photos()
        for folder, package in PACKAGES.items():
            if any(p.startswith(folder) for p in photos) and not os.path.isdir(folder):
                sys.exit(f"demo: the sample photos in {folder} are missing: install the Debian package {package}")
        clamped = self.sizeclamp()
        cut, mattes = self.cutout()
        self.framesift(photos)
        self.lightgraft()
        self.sensor_unpack()
        manifest = self.write("items.json", json.dumps([{"id": base(p), "path": p} for p in photos]))
        self.tonescan(manifest, photos)
        self.figurecontrast(manifest, photos)
        tiles = [("F1-01", clamped)]
        for n, (photo, matte) in enumerate(zip(cut, mattes), start=2):
            tiles += [(f"F{n}-01", photo), (f"F{n}-02", matte)]
        tiles += [("P1-01", os.path.join(self.out, "generated.png")), ("P1-02", os.path.join(self.out, "protected.jpg"))]
        tiles += [(f"P{n + 1}-0{n % 10}", p) for n, p in enumerate(photos, start=1)]
        self.proofsheet(tiles)
        self.sections.sort(key=lambda s: TOOLS.index(s["tool"]))
        self.write("index.html", page(self.sections, self.failures, self.small))
        print(f"\npage: {os.path.join(self.out, 'index.html')}")
        print(f"contact sheet: {os.path.join(self.out, 'contact-sheet.jpg')}")
        for failure in self.failures:
            print("demo: " + failure, file=sys.stderr)
        return 1 if self.failures else 0


# ---- small helpers ----

def base(path):
    return os.path.basename(path)


def stem(path):
    return os.path.splitext(base(path))[0]


def rel(path, out):
    return os.path.relpath(path, out)


def size_of(path):
    try:
        with Image.open(path) as img:
            return f"{img.width}×{img.height}"
    except OSError:
        return "unreadable"


def parse_json(text):
    try:
        return json.loads(text)
    except (ValueError, TypeError):
        return None


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def layout(value, indent=""):
    """An array of objects one object a line; the top object one key a line; the rest compact."""
    if isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
        inner = indent + "  "
        return "[\n" + ",\n".join(inner + compact(v) for v in value) + "\n" + indent + "]"
    if isinstance(value, dict) and value and not indent:
        return "{\n" + ",\n".join(f"  {compact(k)}: {layout(v, '  ')}" for k, v in value.items()) + "\n}"
    return compact(value)


def pretty(text):
    """JSON text laid out for reading (text that is not JSON stays as it is)."""
    value = parse_json(text)
    return text.strip() if value is None else layout(value)


def shorten_embedding(feature):
    e = feature.get("embedding")
    return dict(feature, embedding=f"{e[:24]}… ({len(e)} base64 characters)") if e else feature


def asked(run, manifest=None, stdin=None):
    """What one run was asked: its command line, and the manifest it names or its standard input."""
    return {"runs": [(run["command"], manifest)], "stdin": stdin}


def asked_many(runs, manifests=()):
    """Several runs of one tool, each command line followed by its manifest."""
    manifests = list(manifests) + [None] * (len(runs) - len(manifests))
    return {"runs": [(r["command"], m) for r, m in zip(runs, manifests)], "stdin": None}


def merged(runs):
    """The answers of several runs of one tool, one after the other."""
    return {"status": ", ".join(str(r["status"]) for r in runs),
            "stdout": "\n".join(pretty(r["stdout"]) for r in runs),
            "stderr": "".join(r["stderr"] for r in runs)}


# ---- the page ----

def esc(text):
    return html.escape(str(text), quote=True)


def figure(src, caption, link=None, checker=False, wide=False):
    if src is None:
        return note(f"(no picture: {caption})")
    img = f'<img src="{esc(src)}" alt="{esc(caption)}">'
    if link:
        img = f'<a href="{esc(link)}">{img}</a>'
    classes = " ".join(c for c, on in (("checker", checker), ("wide", wide)) if on)
    return f'<figure class="{classes}">{img}<figcaption>{esc(caption)}</figcaption></figure>'


def note(text):
    return f'<p class="note">{esc(text)}</p>'


def grey_cell(value):
    v = max(0.0, min(1.0, value))
    level = round(v * 255)
    ink = "#000" if v > 0.55 else "#fff"
    return f'<td style="background:rgb({level},{level},{level});color:{ink}">{value:.2f}</td>'


def bars(values, vertical):
    """An SVG bar chart of values 0..1: one bar per band (rows go down, columns go across)."""
    n, size, gap = len(values), 72, 2
    step = (size - gap * (n - 1)) / n
    parts = []
    for i, v in enumerate(values):
        length = max(1.0, min(1.0, v) * size)
        if vertical:   # row profile: horizontal bars, top band first
            parts.append(f'<rect x="0" y="{i * (step + gap):.1f}" width="{length:.1f}" height="{step:.1f}"/>')
        else:          # column profile: vertical bars rising from the bottom, left first
            parts.append(f'<rect x="{i * (step + gap):.1f}" y="{size - length:.1f}" width="{step:.1f}" height="{length:.1f}"/>')
    return f'<svg class="bars" viewBox="0 0 {size} {size}" width="{size}" height="{size}">{"".join(parts)}</svg>'


def tone_chart(thumb, feature):
    grid = feature.get("grid", [])
    rows = "".join("<tr>" + "".join(grey_cell(v) for v in grid[r * 4:r * 4 + 4]) + "</tr>" for r in range(4))
    facts = (f"aspect {feature.get('aspect', 0):.3f} · spread {feature.get('spread', 0):.3f} · "
             f"chroma {feature.get('chroma', 0):.3f} · print {'yes' if feature.get('embedding') else 'none'}")
    return (f'<div class="chart"><h4>{esc(feature.get("id", ""))}</h4><div class="chart-body">'
            f'<img src="{esc(thumb)}" alt="{esc(feature.get("id", ""))}">'
            f'<figure><table class="grid">{rows}</table><figcaption>4×4 grid</figcaption></figure>'
            f'<figure>{bars(feature.get("rows", []), True)}<figcaption>rows</figcaption></figure>'
            f'<figure>{bars(feature.get("cols", []), False)}<figcaption>columns</figcaption></figure>'
            f'</div><p class="facts">{esc(facts)}</p></div>')


CSS = """
:root { --bg:#f4f2ee; --card:#fff; --ink:#1d1d1f; --muted:#6b6b70; --line:#e2ded6; --accent:#c2410c; }
* { box-sizing:border-box; }
body { margin:0; background:var(--bg); color:var(--ink); font:15px/1.5 system-ui, "Nimbus Sans", sans-serif; }
header { padding:28px 40px 18px; background:#1d1d1f; color:#f4f2ee; }
header h1 { margin:0 0 4px; font-size:28px; letter-spacing:.02em; }
header p { margin:0; color:#b9b6ae; }
header p.paths { margin-top:6px; font:12px ui-monospace, monospace; color:#8f8c85; }
nav { display:flex; flex-wrap:wrap; gap:8px; margin-top:14px; }
nav a { color:#f4f2ee; text-decoration:none; border:1px solid #55534f; border-radius:999px; padding:2px 12px; font:13px ui-monospace, monospace; }
nav a:hover { background:#33312e; }
main { padding:24px 40px 48px; display:grid; gap:24px; }
section { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:20px 24px; }
section h2 { margin:0; font:600 21px ui-monospace, "Nimbus Mono PS", monospace; color:var(--accent); }
section .job { margin:2px 0 14px; color:var(--muted); }
.columns { display:grid; grid-template-columns:minmax(280px, 1fr) minmax(280px, 1fr); gap:20px; }
h3 { margin:14px 0 6px; font-size:12px; text-transform:uppercase; letter-spacing:.08em; color:var(--muted); }
pre { margin:0 0 8px; padding:10px 12px; background:#f7f6f3; border:1px solid var(--line); border-radius:6px;
      font:12.5px/1.45 ui-monospace, "Nimbus Mono PS", monospace; white-space:pre-wrap; overflow-wrap:anywhere;
      max-height:320px; overflow:auto; }
pre.command { background:#1d1d1f; color:#e8e6e1; border-color:#1d1d1f; }
.pictures { display:flex; flex-wrap:wrap; gap:12px; align-items:flex-start; }
figure { margin:0; max-width:240px; }
figure img { display:block; max-width:240px; max-height:240px; border-radius:4px; border:1px solid var(--line); }
figure.wide, figure.wide img { max-width:100%; max-height:none; }
figure.checker img { background:repeating-conic-gradient(#ccc 0 25%, #fff 0 50%) 0 0 / 16px 16px; }
figcaption { font-size:12.5px; color:var(--muted); margin-top:4px; }
.note { color:var(--muted); font-style:italic; margin:4px 0; }
.status { font:12.5px ui-monospace, monospace; color:var(--muted); }
.status.bad { color:#b91c1c; font-weight:600; }
.legend { font-size:13px; color:var(--muted); }
.swatch { display:inline-block; width:12px; height:12px; border-radius:50%; vertical-align:-1px; border:1px solid #000; margin-left:10px; }
.swatch.anchor { background:#ffd60a; } .swatch.eye { background:#00e5ff; }
.charts { display:grid; grid-template-columns:repeat(auto-fill, minmax(400px, 1fr)); gap:14px; margin-top:10px; }
.chart { border:1px solid var(--line); border-radius:8px; padding:10px 12px; }
.chart h4 { margin:0 0 6px; font:600 13px ui-monospace, monospace; }
.chart-body { display:flex; gap:12px; align-items:flex-start; }
.chart-body > img { width:110px; border-radius:4px; }
table.grid { border-collapse:collapse; }
table.grid td { width:30px; height:22px; font:10px ui-monospace, monospace; text-align:center; border:1px solid #fff; }
svg.bars rect { fill:var(--accent); }
.facts { margin:6px 0 0; font-size:12.5px; color:var(--muted); }
.failures { background:#fef2f2; border-color:#fca5a5; }
"""

# Marks the page once every picture has loaded, so a headless browser's DOM dump can tell.
SCRIPT = """
window.addEventListener('load', () => {
  const images = [...document.images];
  const broken = images.filter(i => !(i.complete && i.naturalWidth > 0));
  broken.forEach(i => i.classList.add('broken'));
  document.body.dataset.imagesTotal = images.length;
  document.body.dataset.imagesLoaded = images.length - broken.length;
});
"""


def section_html(s):
    a = s["asked"]
    asked_html = "".join(f'<pre class="command">$ {esc(c)}</pre>' + (f"<pre>{esc(m)}</pre>" if m else "")
                         for c, m in a["runs"])
    if a["stdin"]:
        asked_html += f'<h3>standard input</h3><pre>{esc(a["stdin"])}</pre>'
    r = s["answer"]
    bad = any(p.strip() not in ("0",) for p in str(r["status"]).split(","))
    answer_html = f'<p class="status{" bad" if bad else ""}">exit status {esc(r["status"])}</p>'
    answer_html += f"<pre>{esc(pretty(r['stdout']))}</pre>" if r["stdout"].strip() else ""
    answer_html += f'<h3>standard error</h3><pre>{esc(r["stderr"])}</pre>' if r["stderr"].strip() else ""
    inputs = f'<h3>input</h3><div class="pictures">{"".join(s["inputs"])}</div>' if s["inputs"] else ""
    outputs = f'<h3>output</h3><div class="pictures">{"".join(s["outputs"])}</div>' if s["outputs"] else ""
    return (f'<section id="{esc(s["tool"])}"><h2>{esc(s["tool"])}</h2><p class="job">{esc(s["job"])}</p>'
            f'<div class="columns"><div><h3>asked</h3>{asked_html}{inputs}</div>'
            f'<div><h3>answer</h3>{answer_html}</div></div>{outputs}{s["extra"]}</section>')


PATHS = (f"paths: $OPENCV_DATA = {CV} (opencv-doc), $SKIMAGE_DATA = {SK} (python3-skimage), "
         "demo-out = the folder of this page")


def page(sections, failures, small):
    nav = "".join(f'<a href="#{esc(s["tool"])}">{esc(s["tool"])}</a>' for s in sections)
    trouble = ""
    if failures:
        trouble = ('<section class="failures"><h2>trouble</h2><ul>'
                   + "".join(f"<li>{esc(f)}</li>" for f in failures) + "</ul></section>")
    subtitle = ("each of the eight tools on sample photos: what it was asked, what it read, what it made, "
                "and what it answered" + (" (the small set)" if small else ""))
    return (f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>lightbox demo</title>'
            f'<meta name="viewport" content="width=device-width, initial-scale=1"><style>{CSS}</style>'
            f'<script>{SCRIPT}</script></head><body><header><h1>lightbox demo</h1><p>{esc(subtitle)}</p>'
            f'<p class="paths">{esc(PATHS)}</p><nav>{nav}</nav></header><main>{trouble}{"".join(section_html(s) for s in sections)}</main>'
            f'</body></html>\n')


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--small"):
        sys.exit("usage: demo.py BUILD_DIR OUT_DIR [--small]")
    build, out = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    return Demo(build, out, len(argv) == 4).run_all()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
