"""Caller-given sizes and counts against the process: each call runs in a child
whose address space is capped a little above what it already uses, so a call
that spends memory before it refuses shows as a wrong exception or a grown
peak, and an abort as the child's exit status."""
import json
import os
import re
import subprocess
import sys

import pytest

import _core_parallel as m
from test_empty_sources import MODES

MAX_PIXELS = 268435456

# Runs calls (name -> source of one expression) on the given back ends after
# capping the address space at its current size plus `headroom` MiB; prints
# one JSON line per call (exception type and message, or "ok") and then the
# growth of the peak resident size in KiB over all calls.
CHILD = """
import itertools, json, resource, sys
import _core_parallel as m
backends, calls, headroom = json.loads(sys.stdin.read())
for b in ("gpu", "simd"):
    (m.enable_backend if b in backends else m.disable_backend)(b)
def source(mode):
    im = m.Image.frombytes("L", (16, 16), bytes(range(256)))
    return im if mode == "L" else im.convert(mode)
for mode in ("L", "F"):  # the pools, tables and device a first call sets up
    m.ops_pad(source(mode).resize((20, 30), 3), (40, 30), 3, None, (0.5, 0.5)).load()
def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS,
                   (vm_bytes() + (headroom << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
before = peak()
for name, call in calls.items():
    try:
        eval(call)
        out = "ok"
    except Exception as e:
        out = [type(e).__name__, str(e)]
    print(json.dumps([name, out]), flush=True)
print(peak() - before)
"""


def run_capped(backends, calls, headroom=512):
    env = dict(os.environ, NODEVICE_SELECT="1")
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([backends, calls, headroom]),
                          env=env, capture_output=True, text=True, timeout=300)
    lines = proc.stdout.splitlines()
    got = dict(json.loads(l) for l in lines if l.startswith("["))
    grown = int(lines[-1]) if proc.returncode == 0 else None
    return proc.returncode, got, grown


def too_many(pixels):
    return ["ValueError", f"image size {pixels} exceeds MAX_PIXELS ({MAX_PIXELS}) \u2014 "
                          "increase limit with CheckedDims::set_max_pixels()"]


# Sizes past the pixel limit, refused with the pixel-limit error before any
# table, index list or intermediate of that size is made.
OVER_LIMIT = {
    **{f"resize {mode} {f}": (f"source({mode!r}).resize((100_000_000, 5), {f}).load()", 500_000_000)
       for mode in ("L", "F", "I", "RGB", "I;16") for f in range(6)},
    "resize F box": ("source('F').resize((100_000_000, 5), 3, (0, 0, 8, 8)).load()", 500_000_000),
    "resize I box": ("source('I').resize((100_000_000, 5), 2, (0, 0, 8, 8)).load()", 500_000_000),
    "resize F reducing gap": ("source('F').resize((100_000_000, 5), 1, None, 2.0).load()", 500_000_000),
    # A legal output whose first pass, 20 million by the 16 source rows, is not.
    **{f"resize {mode} first pass{box}": (
        f"source({mode!r}).resize((20_000_000, 1), 3{box}).load()", 320_000_000)
       for mode in ("L", "RGBA", "LA", "I;16", "F", "I") for box in ("", ", (0, 0, 16, 16)")},
    # Refused before the image is scaled to the box it is padded into.
    **{f"pad {mode}": (f"m.ops_pad(source({mode!r}), (100_000, 5000), 3, None, (0.5, 0.5)).load()",
                       500_000_000) for mode in ("L", "RGBA", "F", "I")},
}


@pytest.mark.parametrize("backends", [[], ["simd"], ["gpu"], ["gpu", "simd"]])
def test_sizes_past_the_pixel_limit_are_refused_before_any_work(backends):
    rc, got, grown = run_capped(backends, {k: call for k, (call, _) in OVER_LIMIT.items()})
    assert rc == 0 and got == {k: too_many(n) for k, (_, n) in OVER_LIMIT.items()}, (rc, got)
    assert grown < 32 * 1024  # KiB; the smallest refused output alone is 1.2 GiB


# Sources without pixels, of every mode, beside one with: a step past the
# pixel limit is refused alike, with the same error. N * N is the smallest
# square past the limit.
N = 16385
SOURCES = {"0x0": "m.Image.new({!r}, (0, 0))", "0x3": "m.Image.new({!r}, (0, 3))",
           "5x0": "m.Image.new({!r}, (5, 0))", "cut": "m.Image.new({!r}, (4, 4)).crop((0, 0, 0, 4))",
           "2x2": "m.Image.new({!r}, (2, 2), 1)"}
# Each step's call on a source image `im` and the pixels it asks for of a w x h source.
STEPS = {
    **{f"resize {f}": (f"im.resize(({N}, {N}), {f})", lambda w, h: N * N) for f in range(6)},
    **{f"resize box {f}": (f"im.resize(({N}, {N}), {f}, (0, 0) + im.size)", lambda w, h: N * N)
       for f in (0, 3)},
    "resize reducing gap": (f"im.resize(({N}, {N}), 1, None, 2.0)", lambda w, h: N * N),
    "resize far past": ("im.resize((100_000, 100_000), 0)", lambda w, h: 10**10),
    **{f"transform {method} {f}": (f"im.transform(({N}, {N}), {method}, {data}, {f})", lambda w, h: N * N)
       for method, data in ((0, (1, 0, 0, 0, 1, 0)), (1, (0, 0, 2, 2)), (2, (0, 0, 0, 2, 2, 2, 2, 0)),
                            (3, (1, 0, 0, 0, 1, 0, 0, 0))) for f in (0, 2)},
    "expand": ("m.ops_expand(im, 8193, 7)", lambda w, h: (w + 16386) * (h + 16386)),
}
SOURCE_SIZES = {"0x0": (0, 0), "0x3": (0, 3), "5x0": (5, 0), "cut": (0, 4), "2x2": (2, 2)}


@pytest.mark.parametrize("backends", [[], ["simd"], ["gpu"], ["gpu", "simd"]])
def test_empty_sources_of_every_mode_meet_the_pixel_limit_as_others_do(backends):
    calls, want = {}, {}
    for mode in MODES:
        for src, make in SOURCES.items():
            for step, (call, pixels) in STEPS.items():
                key = f"{mode} {src} {step}"
                calls[key] = f"(lambda im: {call})({make.format(mode)}).load()"
                want[key] = too_many(pixels(*SOURCE_SIZES[src]))
    rc, got, grown = run_capped(backends, calls)
    assert rc == 0, rc
    assert {k: g for k, g in got.items() if g != want[k]} == {}
    assert grown < 32 * 1024  # KiB


def test_merge_holds_a_few_items_whatever_it_is_given():
    wrapper = "type('W', (), {'_inner_image': source('L')})()"
    calls = {
        "items": "m.image_merge('RGB', (0 for _ in range(3_000_000)))",
        "images": f"m.image_merge('L', itertools.repeat({wrapper}, 3_000_000))",
        "a non-image past the count": f"m.image_merge('RGBA', [{wrapper}] * 4 + [0])",
        # Every item is still read: a type name that cannot be read, far past
        # the items kept, ends the call.
        "an unreadable name at the end": "m.image_merge('L', itertools.chain([0] * 10, ["
                                         "type('M', (type,), {'__name__': property(lambda c: 1 / 0)})"
                                         "('X', (), {})()]))",
        "an item among images": f"m.image_merge('LA', [{wrapper}, 0])",
    }
    rc, got, grown = run_capped([], calls)
    assert rc == 0 and got == {
        "items": ["ValueError", "wrong number of bands"],
        "images": ["ValueError", "wrong number of bands"],
        "a non-image past the count": ["ValueError", "wrong number of bands"],
        "an unreadable name at the end": ["ZeroDivisionError", "division by zero"],
        "an item among images": ["AttributeError", "'int' object has no attribute 'load'"],
    }, (rc, got)
    assert grown < 8 * 1024  # KiB: under three bytes an item


POLYGON = "m.ImageDraw(m.Image.new('RGB', (200, 200))).regular_polygon((100, 100, 90), {}, 0, 'red', 'blue', 1)"


def test_side_counts_and_failed_allocations_end_the_call_not_the_process():
    calls = {
        "beyond any image": POLYGON.format(2**31 - 1),
        # Ten million sides are recorded (80 MB), but scanning them needs more than
        # the cap: the scan's lists, taken before it starts, end this call only.
        "scan past the cap": "(lambda d: (d.regular_polygon((32, 32, 30), 10_000_000, 0, 255, None, 1),"
                             " d.image.load()))(m.ImageDraw(m.Image.new('L', (64, 64))))",
        # A hundred million vertices take 800 MB before any is computed.
        "vertices past the cap": POLYGON.format(10**8),
        "still answers": "m.Image.new('L', (2, 2), 7).tobytes_unpacked() == bytes([7]) * 4 or 1 / 0",
    }
    rc, got, _ = run_capped([], calls, headroom=384)
    sides = "n_sides {} exceeds MAX_PIXELS (268435456): no image can show that many sides"
    scan = got.pop("scan past the cap", None)
    assert rc == 0 and got == {
        "beyond any image": ["ValueError", sides.format(2**31 - 1)],
        "vertices past the cap": ["MemoryError", "n_sides 100000000 is too many to draw: memory "
                                                 "allocation of 800000000 bytes for the vertices failed"],
        "still answers": "ok",
    }, (rc, got)
    assert scan[0] == "MemoryError" and re.fullmatch(
        r"polygon of 10000000 points is too large to fill: memory allocation of \d+ bytes "
        r"for its edges failed", scan[1]), scan


# Two hundred thousand points scattered over a 500 x 500 canvas: every row is
# crossed by tens of thousands of edges. A wide outline, kept inside the
# polygon, remembers the inside per row as merged column runs, which a row
# of this canvas holds at most 250 of; keeping each crossing's span first
# would take some 200 MB. So dense an outline covers the whole inside: the
# bytes are those of the fill alone.
def test_a_wide_outline_of_many_points_costs_its_canvas_not_its_crossings():
    draw = ("(lambda d: (d.polygon([((i * 7919) % 500, (i * 104729) % 500) for i in range(200_000)], "
            "{}), d.image.tobytes_unpacked())[1])(m.ImageDraw(m.Image.new('L', (500, 500))))")
    calls = {"same as the fill": f"{draw.format('None, 255, 3')} == {draw.format('255, None, 1')} or 1 / 0"}
    rc, got, grown = run_capped([], calls, headroom=256)
    assert rc == 0 and got == {"same as the fill": "ok"}, (rc, got)
    assert grown < 64 * 1024, grown  # KiB
