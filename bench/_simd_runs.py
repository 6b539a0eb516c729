"""Shared by the vectorised-back-end benchmarks: running a C++ driver pinned
and free, best-of timing and the 4096 x 4096 test pattern."""
import functools
import os
import subprocess

import numpy as np

import _timing

build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))


def run_driver(name, *args):
    """Rows (name, layout) -> (simd ms, cpu ms) printed by build/bench/<name>."""
    exe = os.path.join(build, "bench", name)
    out = subprocess.run([exe, *args], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines()[1:]:
        key, layout, simd, cpu = line.split()
        rows[(key, layout)] = (float(simd), float(cpu))
    return rows


best_ms = functools.partial(_timing.best_ms, runs=7)


def pattern(c, mul):
    i = np.arange(4096 * 4096 * c, dtype=np.uint64)
    return ((i * mul + (i >> 13)) & 0xFF).astype(np.uint8).reshape(4096, 4096, c)
