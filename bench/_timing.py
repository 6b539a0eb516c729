"""The best wall time of a few runs, shared by the benchmark scripts (ratios
are ours over the reference's time everywhere: see README.md here)."""
import time


def best_ms(f, runs=5):
    best = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - t0) * 1000)
    return best
