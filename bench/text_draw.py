"""Text drawing: a 2,000-character paragraph (25 lines) at 16 px in DejaVu
Sans onto an 800 x 600 "RGB" image through the drawing context's multi-line
text, one core, median of 5: at most 100 ms. The same paragraph through
ImageDraw.multiline_text from Python stays within 10% of the core's time."""
import os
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
    return 0 if ms <= LIMIT_MS and py <= PYTHON_SLACK * ms else 1


if __name__ == "__main__":
    sys.exit(main())
