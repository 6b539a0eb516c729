"""Pipelines of the GPU's general road on a 1024 x 1024 RGB image, on the GPU
(Mesa's CPU Vulkan device on these machines) and on the CPU, with numpy's
255 - a beside the plain invert. For information only: prints each time, and
the GPU's transfers and dispatches from the pipeline telemetry; there is no
goal.
"""

import numpy as np

import _core_parallel as m
from _gpu_runs import cpu_times, gpu_runs
from _timing import best_ms

SIDE = 1024
data = ((np.arange(SIDE * SIDE * 3, dtype=np.uint64) * 31) & 0xFF).astype(np.uint8)
im = m.Image.frombytes("RGB", (SIDE, SIDE), data.tobytes())
grey = m.Image.frombytes("L", (SIDE, SIDE), data[: SIDE * SIDE].tobytes())


def chain(n):
    def run():
        res = im
        for i in range(n):
            res = m.chops_invert(res) if i % 2 else m.chops_duplicate(res)
        return res.tobytes_unpacked()
    return run


class Wrap:  # the front's image wrapper, as image arguments arrive
    def __init__(self, inner):
        self._inner_image = inner


mask = Wrap(m.Image.frombytes("L", (SIDE, SIDE), data[SIDE * SIDE: 2 * SIDE * SIDE].tobytes()))
patch = Wrap(im.crop((0, 0, 300, 200)))
table = [(v * 7) % 256 for v in range(256 * 3)]
cube = [float(v) for z in (0, 1) for y in (0, 1) for x in (0, 1) for v in (y, z, x)]


def mirror_paste():
    c = m.ops_mirror(im)
    c.paste(patch, (100, 50), Wrap(mask._inner_image.crop((0, 0, 300, 200))))
    return m.ops_flip(c).tobytes_unpacked()


def drawn():
    d = m.ImageDraw(im)
    d.ellipse((100, 100, 900, 700), (200, 30, 90), (10, 220, 40), 5)
    return d.image.tobytes_unpacked()


def put(change):
    """A copy of the image changed in place by `change`, as bytes."""
    c = im.copy()
    change(c)
    return c.tobytes_unpacked()


PIPELINES = (
    ("invert", lambda: m.ops_invert(im).tobytes_unpacked()),
    ("invert+duplicate", lambda: m.chops_duplicate(m.ops_invert(im)).tobytes_unpacked()),
    ("constant", lambda: m.chops_constant(im, 77).tobytes_unpacked()),
    ("duplicate/invert x300 (two chunks)", chain(300)),
    ("posterize+solarize", lambda: m.ops_solarize(m.ops_posterize(im, 3), 100).tobytes_unpacked()),
    ("brightness+color", lambda: im.enhance_brightness(1.3).enhance_color(0.6).tobytes_unpacked()),
    ("contrast", lambda: im.enhance_contrast(1.3).tobytes_unpacked()),
    ("convert to LA", lambda: im.convert("LA").tobytes_unpacked()),
    ("grayscale (packed L readback)", lambda: m.ops_grayscale(im).tobytes_unpacked()),
    ("convert to LAB", lambda: im.convert("LAB").tobytes_unpacked()),
    ("colorize (L)", lambda: m.ops_colorize(grey, (10, 20, 30), (250, 200, 100), None, 0, 127, 255)
     .tobytes_unpacked()),
    ("remap_palette (L)", lambda: grey.remap_palette(list(range(255, -1, -1))).tobytes_unpacked()),
    ("flip+mirror+offset", lambda: m.chops_offset(m.ops_mirror(m.ops_flip(im)), 5, -3)
     .tobytes_unpacked()),
    ("crop+crop_border+expand", lambda: m.ops_expand(m.ops_crop_border(
        im.crop((10, 20, 1010, 1000)), 4), 6, 0).tobytes_unpacked()),
    ("getchannel (packed L readback)", lambda: im.getchannel(1).tobytes_unpacked()),
    ("putalpha", lambda: put(lambda c: c.putalpha_input(77))),
    ("putpixel", lambda: put(lambda c: c.putpixel_mode((5, 7), (1, 2, 3)))),
    ("point (byte tables)", lambda: im.point(table).tobytes_unpacked()),
    ("equalize", lambda: m.ops_equalize(im, None).tobytes_unpacked()),
    ("autocontrast with a mask", lambda: m.ops_autocontrast(im, 2, mask).tobytes_unpacked()),
    ("color3dlut", lambda: im.color3dlut((2, 2, 2), cube, 3, None).tobytes_unpacked()),
    ("mirror+masked paste+flip", mirror_paste),
    ("merge+mirror", lambda: m.ops_mirror(m.image_merge("RGB", [mask, mask, mask]))
     .tobytes_unpacked()),
    ("draw ellipse", drawn),
)

cpu = cpu_times(m, PIPELINES)
numpy_ms = best_ms(lambda: (255 - data).tobytes())

print(f"1024x1024 RGB (numpy 255 - a: {numpy_ms:.2f} ms)")
for name, gpu_ms, cpu_ms, t, r in gpu_runs(m, PIPELINES, cpu):
    print(f"  {name}: gpu {gpu_ms:.2f} ms, cpu {cpu_ms:.2f} ms, gpu/cpu time {gpu_ms / cpu_ms:.2f}; "
          f"backend={t['actual_backend']} dispatches={t['dispatch_count']} "
          f"upload {r.get('upload_bytes', 0)} bytes, readback {r.get('readback_bytes', 0)} bytes, "
          f"auxiliary {r.get('auxiliary_bytes', 0)} bytes, fused {r.get('fused_operation_count', 0)}")
