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


def screenshot_image(width, height, channels, seed=11):
    """A height x width x channels uint8 array like a desktop capture: flat
    panels and bars, rows of small glyph-like marks, repeated icons and a
    smooth photo inset."""
    rng = np.random.default_rng(seed)
    img = np.empty((height, width, channels), dtype=np.uint8)
    img[...] = 240
    if channels == 4:
        img[..., 3] = 255
    for _ in range(30):
        x0, y0 = rng.integers(0, width), rng.integers(0, height)
        img[y0:y0 + rng.integers(16, max(17, height // 4)),
            x0:x0 + rng.integers(16, max(17, width // 4)), :3] = rng.integers(0, 256, 3)
    glyphs = rng.integers(0, 2, (40, 9, 6)).astype(bool)
    ink = np.array([30, 30, 30], dtype=np.uint8)
    for y0 in range(8, height - 10, 14):
        x0 = int(rng.integers(4, 40))
        while x0 < width - 8 and rng.random() > 0.01:
            g = glyphs[rng.integers(0, len(glyphs))]
            img[y0:y0 + 9, x0:x0 + 6, :3][g] = ink
            x0 += 7 if rng.random() > 0.15 else 14
    icon = rng.integers(0, 256, (24, 24, channels)).astype(np.uint8)
    if channels == 4:
        icon[..., 3] = np.where(rng.random((24, 24)) > 0.3, 255, 0)
    for _ in range(60):
        x0, y0 = rng.integers(0, max(1, width - 24)), rng.integers(0, max(1, height - 24))
        img[y0:y0 + 24, x0:x0 + 24] = icon[:min(24, height - y0), :min(24, width - x0)]
    ph, pw = height // 4, width // 4
    img[height // 2:height // 2 + ph, width // 2:width // 2 + pw] = photo_image(pw, ph, channels, seed)
    return img
