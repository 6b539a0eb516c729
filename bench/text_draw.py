"""Text drawing: a 2,000-character paragraph (25 lines) at 16 px in DejaVu
Sans onto an 800 x 600 "RGB" image through the drawing context's multi-line
text, one core, median of 5: at most 100 ms. The same paragraph through
ImageDraw.multiline_text from Python stays within 10% of the core's time.

A call costs what its text costs, not what the canvas holds: twenty one-letter
ImageDraw.text calls on a 4000 x 3000 canvas against the same calls on
200 x 200, for each mode, once the context owns its pixels (its first call
copies the pixels it shares with the image it was made from), median of 31
rounds of process CPU time: each ratio at most 1.5. And 1,000 words at 16 px
on a 12-megapixel "RGB" canvas from Python (context and its one copy
included) against OpenCV's putText drawing 1,000 words at a similar size
(Hershey simplex, scale 0.5, anti-aliased) on a copy of the same array, one
thread each, best of 5 rounds: the ratio is reported with its goal of 2, not
enforced, as nearly all of our time is the font's glyph rendering."""
import os
import random
import statistics
import subprocess
import sys
import time

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LIMIT_MS = 100.0
PYTHON_SLACK = 1.10
WORDS = "The quick brown fox jumps over the lazy dog; sphinx of black quartz, judge my vow! "


def paragraph():
    return "\n".join("".join(WORDS[(line * 7 + i) % len(WORDS)] for i in range(80)) for line in range(25))


def python_ms(runs):
    import _core_parallel as core

    font = core.ImageFont.truetype(FONT, 16)
    text = paragraph()
    times = []
    for _ in range(runs):
        d = core.ImageDraw(core.Image.new("RGB", (800, 600), 0xFFFFFF), None)
        t = time.perf_counter()
        d.multiline_text((10, 10), text, fill=(0, 0, 0), font=font)
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times)


LARGE, SMALL = (4000, 3000), (200, 200)
CALLS, ROUNDS = 20, 31
CANVAS_GOAL, PEER_GOAL = 1.5, 2.0


def calls_ms(core, font, mode, size):
    """The median CPU time of CALLS one-letter calls on a context that owns its pixels."""
    d = core.ImageDraw(core.Image.new(mode, size, 0), None)
    text = d.text
    text((0, 0), "a", font=font)
    times = []
    for _ in range(ROUNDS):
        t = time.process_time()
        for i in range(CALLS):
            text((i * 9, 10), "a", font=font)
        times.append((time.process_time() - t) * 1e3)
    return statistics.median(times)


def words_ms(core, cv2, np):
    """(ours, OpenCV): the best CPU time of 1,000 words on a 12 MP canvas."""
    font = core.ImageFont.truetype(FONT, 16)
    rng = random.Random(5)
    words = [(rng.choice(WORDS.split()), rng.randrange(LARGE[0] - 100), rng.randrange(LARGE[1] - 20))
             for _ in range(1000)]
    source = core.Image.new("RGB", LARGE, 0xFFFFFF)
    base = np.full((LARGE[1], LARGE[0], 3), 255, np.uint8)

    def ours():
        text = core.ImageDraw(source, None).text
        for w, x, y in words:
            text((x, y), w, fill=(0, 0, 0), font=font)

    def theirs():
        img = base.copy()
        for w, x, y in words:
            cv2.putText(img, w, (x, y + 12), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 0, 0), 1, cv2.LINE_AA)

    best = [1e30, 1e30]
    for _ in range(5):  # taking turns, so a change in the machine's load meets both
        for k, fn in enumerate((ours, theirs)):
            t = time.process_time()
            fn()
            best[k] = min(best[k], (time.process_time() - t) * 1e3)
    return best


def canvas_rows():
    """Prints the canvas-size and OpenCV rows; True when the enforced goals hold."""
    import cv2
    import numpy as np

    import _core_parallel as core

    cv2.setNumThreads(1)
    font = core.ImageFont.truetype(FONT, 16)
    ok = True
    for mode in ("1", "L", "LA", "RGB", "RGBA", "P", "I", "CMYK"):
        large, small = calls_ms(core, font, mode, LARGE), calls_ms(core, font, mode, SMALL)
        ratio = large / small
        good = ratio <= CANVAS_GOAL
        ok = ok and good
        print(f"{CALLS} calls, {mode:4s} 4000 x 3000 {large:7.3f} ms  200 x 200 {small:7.3f} ms  "
              f"ratio {ratio:5.2f}" + ("" if good else f"  ABOVE {CANVAS_GOAL}"))
    ours, theirs = words_ms(core, cv2, np)
    ratio = ours / theirs
    print(f"1,000 words on 12 MP: ours {ours:8.2f} ms  OpenCV putText {theirs:8.2f} ms  ratio {ratio:5.2f}"
          + ("" if ratio <= PEER_GOAL else f" (goal {PEER_GOAL})"))
    return ok


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_text_draw")
    out = subprocess.run(["taskset", "-c", "0", driver, FONT, "5"], check=True, capture_output=True, text=True)
    ms, chars = out.stdout.split()
    ms = float(ms)
    print(f"multi-line text, {chars} characters at 16 px: {ms:.2f} ms median, "
          f"{1000 * ms / int(chars):.2f} us per character (target <= {LIMIT_MS} ms)")
    os.sched_setaffinity(0, {0})
    py = python_ms(5)
    print(f"ImageDraw.multiline_text: {py:.2f} ms median, {py / ms:.2f}x the core "
          f"(target <= {PYTHON_SLACK:.2f}x)")
    canvas_ok = canvas_rows()
    return 0 if ms <= LIMIT_MS and py <= PYTHON_SLACK * ms and canvas_ok else 1


if __name__ == "__main__":
    sys.exit(main())
