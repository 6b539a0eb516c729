"""The operations that lagged furthest behind their OpenCV and numpy peers,
one thread and all cores.

Each case runs ours (through the public module, pixels forced) and its peer
on the same 4 MP photo-like image (RGB unless the name says otherwise),
interleaved, and prints the median times and their ratio ours / peer beside
the goal. The one-thread pass runs in a child pinned to one CPU (our pool
sizes itself from the affinity, OpenCV is told one thread). Rows marked
"self" compare one of our runs with another. Goals are reported, not
enforced: timings on a shared machine are noisy.
"""
import io
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import photo_image  # noqa: E402

W, H = 2304, 1728          # 4 MP
RUNS = 7


def interleaved(ours, peer, runs=RUNS):
    a, b = [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        ours()
        a.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        peer()
        b.append(time.perf_counter() - t0)
    return statistics.median(a) * 1000, statistics.median(b) * 1000


class _Source:
    """Holds a native image where paste looks for it."""

    def __init__(self, image):
        self._inner_image = image


def cases():
    import cv2
    from _core_parallel import Image

    rgb = photo_image(W, H, 3)
    rgba = np.dstack([rgb, photo_image(W, H, 1, seed=3)])
    ours_rgb = Image.frombytes("RGB", (W, H), rgb.tobytes())
    ours_rgba = Image.frombytes("RGBA", (W, H), rgba.tobytes())
    ours_rgb.load()
    ours_rgba.load()

    def forced(make):
        return lambda: make().load()

    area = cv2.INTER_AREA
    filters = {"bilinear": ("BILINEAR", cv2.INTER_LINEAR), "bicubic": ("BICUBIC", cv2.INTER_CUBIC),
               "lanczos": ("LANCZOS", cv2.INTER_LANCZOS4), "box": ("BOX", cv2.INTER_AREA)}
    for div in (2, 3.7, 8):
        size = (round(W / div), round(H / div))
        for name, (ours_f, _) in filters.items():
            yield (f"resize /{div} {name}", 2.0,
                   forced(lambda s=size, f=ours_f: ours_rgb.resize(s, f)),
                   lambda s=size: cv2.resize(rgb, s, interpolation=area))
    for name in ("bilinear", "bicubic"):
        ours_f, peer_f = filters[name]
        yield (f"resize x2 {name}", 1.5, forced(lambda f=ours_f: ours_rgb.resize((2 * W, 2 * H), f)),
               lambda f=peer_f: cv2.resize(rgb, (2 * W, 2 * H), interpolation=f))
    for name in ("bilinear", "lanczos"):
        ours_f = filters[name][0]
        size = (W // 2, H // 2)
        yield (f"resize /2 {name} RGB vs RGBA (self)", 1.0,
               forced(lambda f=ours_f: ours_rgb.resize(size, f)),
               lambda f=ours_f: ours_rgba.resize(size, f).load())

    def expanded(angle):
        m = cv2.getRotationMatrix2D((W / 2, H / 2), angle, 1.0)
        c, s = abs(m[0, 0]), abs(m[0, 1])
        nw, nh = int(H * s + W * c + 0.5), int(H * c + W * s + 0.5)
        m[0, 2] += nw / 2 - W / 2
        m[1, 2] += nh / 2 - H / 2
        return m, (nw, nh)

    rot, rot_size = expanded(30)
    affine = (0.9, 0.2, 10.0, -0.15, 1.1, 20.0)
    cv_affine = cv2.invertAffineTransform(np.array(affine, np.float64).reshape(2, 3))
    persp = (1.0, 0.1, 5.0, 0.05, 0.95, 3.0, 0.00002, 0.00003)
    cv_persp = np.linalg.inv(np.array(persp + (1.0,), np.float64).reshape(3, 3))
    for label, im, arr in (("", ours_rgb, rgb), (" RGBA", ours_rgba, rgba)):
        yield (f"rotate 30 bicubic expand{label}", 2.0,
               forced(lambda im=im: im.rotate(30, resample=3, expand=True)),
               lambda arr=arr: cv2.warpAffine(arr, rot, rot_size, flags=cv2.INTER_CUBIC))
        yield (f"affine bilinear{label}", 2.0,
               forced(lambda im=im: im.transform((W, H), 0, affine, 2)),
               lambda arr=arr: cv2.warpAffine(arr, cv_affine, (W, H), flags=cv2.INTER_LINEAR))
        yield (f"perspective bilinear{label}", 2.0,
               forced(lambda im=im: im.transform((W, H), 2, persp, 2)),
               lambda arr=arr: cv2.warpPerspective(arr, cv_persp, (W, H), flags=cv2.INTER_LINEAR))

    yield ("median 3", 3.0, forced(lambda: ours_rgb.median_filter(3)), lambda: cv2.medianBlur(rgb, 3))
    yield ("median 5", 3.0, forced(lambda: ours_rgb.median_filter(5)), lambda: cv2.medianBlur(rgb, 5))
    yield ("rank 5 of 25 (size 5)", 3.0, forced(lambda: ours_rgb.rank_filter(5, 5)),
           lambda: cv2.medianBlur(rgb, 5))
    yield ("median 7", 3.0, forced(lambda: ours_rgb.median_filter(7)), lambda: cv2.medianBlur(rgb, 7))
    yield ("median 9", 3.0, forced(lambda: ours_rgb.median_filter(9)), lambda: cv2.medianBlur(rgb, 9))

    yield ("box blur 5x5", 1.5, forced(lambda: ours_rgb.box_blur(2)), lambda: cv2.blur(rgb, (5, 5)))
    yield ("gaussian radius 2", 1.5, forced(lambda: ours_rgb.gaussian_blur(2)),
           lambda: cv2.GaussianBlur(rgb, (0, 0), 2))

    def cv_unsharp():
        blur = cv2.GaussianBlur(rgb, (0, 0), 2)
        return cv2.addWeighted(rgb, 2.5, blur, -1.5, 0)

    yield ("unsharp mask", 1.5, forced(lambda: ours_rgb.unsharp_mask(2, 150, 3)), cv_unsharp)

    yield ("RGB -> LAB", 1.5, forced(lambda: ours_rgb.convert("LAB")),
           lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2Lab))
    yield ("RGB -> RGBA", 1.2, forced(lambda: ours_rgb.convert("RGBA")),
           lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2RGBA))
    raw = rgb.tobytes()
    yield ("frombytes", 1.2, forced(lambda: Image.frombytes("RGB", (W, H), raw)),
           lambda: np.frombuffer(raw, np.uint8).reshape(H, W, 3).copy())
    box = (W // 4, H // 4, W // 4 + W // 2, H // 4 + H // 2)

    def ours_crop_paste():
        dst = ours_rgb.copy()
        dst.paste(_Source(ours_rgb.crop(box)), (0, 0))
        dst.load()

    def np_crop_paste():
        dst = rgb.copy()
        dst[0:H // 2, 0:W // 2] = rgb[box[1]:box[3], box[0]:box[2]]

    yield ("crop then paste", 1.5, ours_crop_paste, np_crop_paste)

    for mp, (w, h) in (("1 MP", (1152, 864)), ("4 MP", (W, H))):
        jpg = cv2.imencode(".jpg", np.ascontiguousarray(rgb[:h, :w, ::-1]),
                           [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()
        buf = np.frombuffer(jpg, np.uint8)
        yield (f"JPEG decode {mp}", 1.0, forced(lambda jpg=jpg: Image.open(io.BytesIO(jpg))),
               lambda buf=buf: cv2.imdecode(buf, cv2.IMREAD_COLOR))

    def save(fmt):
        def run():
            out = io.BytesIO()
            ours_rgb.save(out, fmt)
        return run

    def kb(run_ours, peer_bytes):
        out = io.BytesIO()
        run_ours(out)
        return f"{len(out.getvalue()) // 1024} KB vs {len(peer_bytes) // 1024} KB"

    bgr = np.ascontiguousarray(rgb[..., ::-1])
    sizes = kb(lambda out: ours_rgb.save(out, "JPEG"),
               cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 75])[1])
    yield (f"JPEG save q75 ({sizes})", 1.2, save("JPEG"),
           lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 75]))
    for kind, params in (("lossy", [cv2.IMWRITE_WEBP_QUALITY, 80]), ("lossless", [cv2.IMWRITE_WEBP_QUALITY, 101])):
        webp = cv2.imencode(".webp", bgr, params)[1].tobytes()
        buf = np.frombuffer(webp, np.uint8)
        yield (f"WebP {kind} decode", 1.2, forced(lambda webp=webp: Image.open(io.BytesIO(webp))),
               lambda buf=buf: cv2.imdecode(buf, cv2.IMREAD_COLOR))
    sizes = kb(lambda out: ours_rgb.save(out, "WEBP"),
               cv2.imencode(".webp", bgr, [cv2.IMWRITE_WEBP_QUALITY, 80])[1])
    yield (f"WebP lossy save q80 ({sizes})", 1.5, save("WEBP"),
           lambda: cv2.imencode(".webp", bgr, [cv2.IMWRITE_WEBP_QUALITY, 80]))


def child(only):
    import cv2
    if os.environ.get("PEER_GAPS_ONE_THREAD"):
        cv2.setNumThreads(1)
    for name, goal, ours, peer in cases():
        if only and not any(o in name for o in only):
            continue
        try:
            a, b = interleaved(ours, peer)
        except Exception as e:  # a case that cannot run is reported, not fatal
            print(f"  {name:40s} failed: {type(e).__name__}: {e}", flush=True)
            continue
        ratio = a / b
        flag = "" if ratio <= goal else "  (above goal)"
        print(f"  {name:40s} ours {a:8.2f} ms  peer {b:8.2f} ms  ratio {ratio:6.2f}  goal {goal:.1f}{flag}",
              flush=True)


def main():
    only = sys.argv[2:] if len(sys.argv) > 1 and sys.argv[1] == "--child" else sys.argv[1:]
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(only)
        return
    me = os.path.abspath(__file__)
    for label, env, prefix in (("one thread", {"PEER_GAPS_ONE_THREAD": "1"}, ["taskset", "-c", "0"]),
                               ("all cores", {}, [])):
        print(f"-- {label}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
        subprocess.run(prefix + [sys.executable, me, "--child"] + only, check=True,
                       env={**os.environ, **env})


if __name__ == "__main__":
    main()
