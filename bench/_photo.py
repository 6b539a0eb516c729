"""Photo-like test pixels shared by the DEFLATE benchmarks."""
import numpy as np


def photo_pixels(nbytes, seed=7):
    """RGB rows of smooth gradients and shapes with sensor-like noise."""
    width = 2048
    height = max(1, nbytes // (width * 3))
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, 3), dtype=np.float32)
    for c in range(3):
        fx, fy, ph = rng.uniform(0.002, 0.01), rng.uniform(0.002, 0.01), rng.uniform(0, 6.3)
        img[..., c] = 128 + 80 * np.sin(x * fx + ph) * np.cos(y * fy + c)
    # A few flat patches, like sky or walls.
    for _ in range(40):
        x0, y0 = rng.integers(0, width), rng.integers(0, height)
        img[y0:y0 + rng.integers(20, 300), x0:x0 + rng.integers(20, 300)] = rng.uniform(0, 255, 3)
    img += rng.normal(0, 2.0, img.shape).astype(np.float32)
    data = np.clip(img, 0, 255).astype(np.uint8).tobytes()
    return data[:nbytes] if len(data) >= nbytes else data


def photo_image(width, height, channels, seed=7):
    """A height x width x channels uint8 array: smooth fields, flat patches
    with hard edges and sensor-like noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, channels), dtype=np.float32)
    for c in range(channels):
        fx, fy, ph = rng.uniform(0.002, 0.01), rng.uniform(0.002, 0.01), rng.uniform(0, 6.3)
        img[..., c] = 128 + 80 * np.sin(x * fx + ph) * np.cos(y * fy + c)
    for _ in range(60):
        x0, y0 = rng.integers(0, width), rng.integers(0, height)
        img[y0:y0 + rng.integers(20, max(21, height // 8)),
            x0:x0 + rng.integers(20, max(21, width // 8))] = rng.uniform(0, 255, channels)
    img += rng.normal(0, 2.0, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def idat_stream(png):
    """The zlib stream of a PNG file: its IDAT payloads joined."""
    out, at = bytearray(), 8
    while at + 12 <= len(png):
        n = int.from_bytes(png[at:at + 4], "big")
        if png[at + 4:at + 8] == b"IDAT":
            out += png[at + 8:at + 8 + n]
        at += 12 + n
    return bytes(out)


def median_time(fn, runs):
    import time
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def best_time(fn, runs):
    import time
    best = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
