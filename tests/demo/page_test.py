#!/usr/bin/python3
"""The demo page, as a browser shows it.

Usage: page_test.py BUILD_DIR SOURCE_DIR [SCREENSHOT_COPY]

Runs the demo's small set into a temporary folder, then has headless Chromium load index.html:
its DOM dump must list the eight tool sections and pictures that all exist and that the browser
all decoded, and its screenshot must be a rendered page (many colours, photos in it), not a blank.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from html.parser import HTMLParser

import numpy as np
from PIL import Image

TOOLS = ["cutout-alpha", "framesift", "lightgraft", "sensor-unpack", "tonescan", "figurecontrast",
         "proofsheet", "sizeclamp"]


class Dom(HTMLParser):
    def __init__(self):
        super().__init__()
        self.sections, self.images, self.body, self.commands = [], [], {}, 0
        self.statuses = []  # (section, classes) of each answer's exit-status line

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "section" and a.get("id"):
            self.sections.append(a["id"])
        elif tag == "img":
            self.images.append((self.sections[-1] if self.sections else "", a.get("src", ""), a.get("class", "")))
        elif tag == "body":
            self.body = a
        elif tag == "pre" and a.get("class") == "command":
            self.commands += 1
        elif tag == "p" and "status" in a.get("class", "").split():
            self.statuses.append((self.sections[-1] if self.sections else "", a["class"].split()))


def chromium(args, profile):
    command = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}", "--hide-scrollbars",
               "--virtual-time-budget=10000"]
    if os.geteuid() == 0:  # Chromium refuses to sandbox itself as root
        command.append("--no-sandbox")
    return subprocess.run(command + args, capture_output=True, text=True, timeout=180)


def check_page(out, tmp):
    """What is wrong with out/index.html as Chromium shows it (an empty list when nothing is)."""
    failures = []

    def check(ok, message):
        if not ok:
            failures.append(message)
        return ok

    profile, url = os.path.join(tmp, "profile"), "file://" + os.path.join(out, "index.html")
    dump = chromium(["--dump-dom", url], profile)
    check(dump.returncode == 0, f"chromium --dump-dom failed: {dump.stderr[-1000:]}")
    dom = Dom()
    dom.feed(dump.stdout)
    check(dom.sections == TOOLS, f"tool sections {dom.sections}, expected {TOOLS}")
    check(dom.commands >= len(TOOLS), f"{dom.commands} command lines shown, expected one per tool at least")
    for tool in TOOLS:
        check(any(s == tool for s, _, _ in dom.images), f"{tool}: no picture")
        check([s for s, _ in dom.statuses].count(tool) == 1, f"{tool}: no answer with its exit status")
    for section, classes in dom.statuses:
        check("bad" not in classes, f"{section}: a run failed")
    for section, src, classes in dom.images:
        path = os.path.join(out, src)
        if check(src and not src.startswith(("/", "file:", "http")), f"{section}: picture link {src!r} is not relative"):
            if check(os.path.isfile(path), f"{section}: {src} does not exist"):
                with Image.open(path) as img:
                    check(img.width > 16 and img.height > 16, f"{section}: {src} is {img.width}x{img.height}")
        check("broken" not in classes.split(), f"{section}: the browser could not show {src}")
    total, loaded = dom.body.get("data-images-total"), dom.body.get("data-images-loaded")
    check(total is not None and total == loaded and int(total) == len(dom.images),
          f"pictures loaded by the browser: {loaded} of {total} ({len(dom.images)} in the DOM)")

    shot = os.path.join(tmp, "page.png")
    result = chromium([f"--screenshot={shot}", "--window-size=1280,2400", url], profile)
    if check(result.returncode == 0 and os.path.isfile(shot), f"chromium --screenshot failed: {result.stderr[-1000:]}"):
        pixels = np.asarray(Image.open(shot).convert("RGB"))
        colours = len(np.unique(pixels.reshape(-1, 3), axis=0))
        check(pixels.shape[:2] == (2400, 1280), f"screenshot is {pixels.shape[1]}x{pixels.shape[0]}")
        check(pixels.std() > 30, f"screenshot is nearly uniform (std {pixels.std():.1f})")
        # Text on a plain page gives a few hundred colours; rendered photos give many thousands.
        check(colours > 5000, f"screenshot has only {colours} colours: the photos did not render")
        print(f"demo page: {len(dom.sections)} sections, {len(dom.images)} pictures, screenshot {colours} colours")
    return failures, shot


def main(argv):
    build, source = argv[1], argv[2]
    if shutil.which("chromium") is None:
        sys.exit("FAIL: chromium is not installed: install the Debian package chromium (scripts/setup installs it)")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "demo-out")
        os.makedirs(out)
        demo = subprocess.run(["/usr/bin/python3", os.path.join(source, "demo", "demo.py"), build, out, "--small"],
                              capture_output=True, text=True, timeout=600)
        if demo.returncode != 0:
            sys.exit(f"FAIL: the demo run failed ({demo.returncode}):\n{demo.stdout[-2000:]}\n{demo.stderr[-2000:]}")
        failures, shot = check_page(out, tmp)
        if len(argv) > 3 and os.path.isfile(shot):  # kept for a person to look at
            shutil.copy(shot, argv[3])
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
