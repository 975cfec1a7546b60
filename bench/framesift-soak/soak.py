#!/usr/bin/env python3
"""framesift soak: many batches through one process, then one very large batch, with the
resident set sampled from /proc while it runs.

Usage: soak.py <framesift> <batches> <per-batch> <big-batch> <photo>...
Prints one line per phase and a verdict; exits 1 when memory grows or an answer is wrong.
"""
import json
import subprocess
import sys
import threading
import time


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def batch_line(photos, start, count):
    reqs = [{"id": str(start + i), "path": photos[(start + i) % len(photos)]} for i in range(count)]
    return json.dumps(reqs, separators=(",", ":")) + "\n"


def main():
    exe, batches, per_batch, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    photos = sys.argv[5:]
    proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pid = proc.pid
    failures = []
    # The answer each photo gets, from the first batch; every later answer for it must be the same.
    expected = {}

    def ask(line, count, start):
        proc.stdin.write(line.encode())
        proc.stdin.flush()
        answer = proc.stdout.readline()
        items = json.loads(answer)
        if len(items) != count:
            failures.append(f"batch from {start}: {len(items)} answers for {count} requests")
            return
        for i, item in enumerate(items):
            if item["id"] != str(start + i):
                failures.append(f"answer {i} of batch from {start} has id {item['id']}")
                return
            photo = photos[(start + i) % len(photos)]
            body = {k: v for k, v in item.items() if k != "id"}
            if expected.setdefault(photo, body) != body:
                failures.append(f"request {start + i}: answer for {photo} changed")

    samples = []  # (batch number, VmRSS in MB)
    t0 = time.time()
    next_id = 0
    for b in range(batches):
        ask(batch_line(photos, next_id, per_batch), per_batch, next_id)
        next_id += per_batch
        if b + 1 in (1, 10, 50, 100) or (b + 1) % 100 == 0:
            samples.append((b + 1, status_kb(pid, "VmRSS") / 1024))
    soak_s = time.time() - t0
    hwm_soak = status_kb(pid, "VmHWM") / 1024
    print(f"{batches} batches of {per_batch} ({batches * per_batch} requests) in {soak_s:.1f} s, "
          f"{batches * per_batch / soak_s:.1f} requests/s; peak RSS {hwm_soak:.0f} MB")
    print("RSS after batch: " + ", ".join(f"{n}: {mb:.0f} MB" for n, mb in samples))

    # One large batch, its resident set sampled while the answers are worked out.
    peak_during = [0.0]
    done = threading.Event()

    def sampler():
        while not done.is_set():
            peak_during[0] = max(peak_during[0], status_kb(pid, "VmRSS") / 1024)
            time.sleep(0.05)

    threading.Thread(target=sampler, daemon=True).start()
    t1 = time.time()
    ask(batch_line(photos, next_id, big), big, next_id)
    big_s = time.time() - t1
    done.set()
    hwm_all = status_kb(pid, "VmHWM") / 1024
    rss_after = status_kb(pid, "VmRSS") / 1024
    print(f"one batch of {big} in {big_s:.1f} s, {big / big_s:.1f} requests/s; RSS up to {peak_during[0]:.0f} MB "
          f"during it, {rss_after:.0f} MB after; peak RSS of the whole run {hwm_all:.0f} MB")

    proc.stdin.close()
    rc = proc.wait()
    err = proc.stderr.read()
    if rc != 0 or err:
        failures.append(f"exit status {rc}, standard error {err[:200]!r}")

    # Bounded: no growth across the soak beyond noise, and the large batch no heavier than a few
    # analyses' worth more than the small ones (at most three run at once, whatever the batch size).
    grown = samples[-1][1] - samples[min(3, len(samples) - 1)][1]
    if grown > 64:
        failures.append(f"RSS grew by {grown:.0f} MB between batch {samples[min(3, len(samples) - 1)][0]} "
                        f"and batch {samples[-1][0]}")
    if hwm_all > hwm_soak + 256:
        failures.append(f"the batch of {big} raised the peak from {hwm_soak:.0f} to {hwm_all:.0f} MB")
    for f in failures:
        print("FAIL: " + f)
    print("bounded: yes" if not failures else "bounded: NO")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
