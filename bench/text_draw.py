"""Text drawing: a 2,000-character paragraph (25 lines) at 16 px in DejaVu
Sans onto an 800 x 600 "RGB" image through the drawing context's multi-line
text, one core, median of 5: at most 100 ms."""
import os
import subprocess
import sys

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LIMIT_MS = 100.0


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_text_draw")
    out = subprocess.run(["taskset", "-c", "0", driver, FONT, "5"], check=True, capture_output=True, text=True)
    ms, chars = out.stdout.split()
    ms = float(ms)
    print(f"multi-line text, {chars} characters at 16 px: {ms:.2f} ms median, "
          f"{1000 * ms / int(chars):.2f} us per character (target <= {LIMIT_MS} ms)")
    return 0 if ms <= LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
