"""The built-in scalable font from Python: 1,000 ImageFont.load_default()
calls in a row, one core, best of 5 rounds: at most 1 ms per call. Each call
copies the font bytes and opens them at 10 px; the thread's face cache keeps
the parsed tables between calls."""
import sys
import time

import _core_parallel as core

CALLS = 1000
LIMIT_MS = 1.0


def main():
    load = core.ImageFont.load_default
    load()
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(CALLS):
            load()
        best = min(best, (time.perf_counter() - t) * 1e3 / CALLS)
    print(f"load_default: {best * 1e3:.1f} us per call over {CALLS} calls (target <= {LIMIT_MS} ms)")
    return 0 if best <= LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
