"""Default fills after a change of mode: pads without a colour, crops past
the edges, rotations and transforms without a fill, expand, fit, contain and
cover, of images whose mode a filter or a conversion changed (palette
images filtered into colours among them), some with further steps between.
Each back-end set must give the CPU's modes, sizes and bytes, and a pad
without a colour pads with zero bytes: transparent black where the result
has alpha, black elsewhere."""
import json
import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_gpu_device import run_child

# The filters that take "PA" to "RGBA" (the CPU refuses them on "P"), and
# one that keeps it.
FILTERS = ["box_blur(1)", "rank_filter(3, 4)", "min_filter(3)", "max_filter(3)",
           "median_filter(3)", "filter_name('BLUR')"]
# Sources whose mode a step changed, as code over src().
SOURCES = (
    [f"src({mode!r}).{f}" for mode in ("PA", "P", "LA") for f in FILTERS]
    + [f"clear_p().convert('PA').{f}" for f in FILTERS[:2]]
    + ["clear_p().resize((6, 4), 2)", "src('P').resize((6, 4), 2)", "src('PA').resize((6, 4), 3)"]
    + [f"src({a!r}).convert({b!r})" for a, b in (
        ("PA", "RGBA"), ("PA", "LA"), ("PA", "RGB"), ("P", "RGBA"), ("LA", "RGBA"), ("LA", "PA"),
        ("L", "LA"), ("RGB", "RGBA"), ("CMYK", "RGBA"), ("RGBA", "PA"), ("RGBA", "RGBX"),
        ("RGBA", "CMYK"), ("RGBA", "LA"))]
    + ["clear_p().convert('RGBA')"]
)
# Steps between the change and the fill, which keep the history.
BETWEEN = ["", ".resize((6, 4), 0)", ".resize((7, 2), 2)", ".transpose(2)", ".convert('RGBA')",
           ".copy()", ".rotate(90, 0, True)", ".crop((0, 0, 4, 3))"]
# (size, filter, centering): the room to the side or above and below.
PADS = [((9, 3), 0, (0, 0)), ((9, 3), 2, (0.5, 0.5)), ((9, 3), 3, (1, 1)),
        ((4, 7), 0, (1, 1)), ((4, 7), 2, (0, 0)), ((4, 7), 3, (0.5, 0.5)),
        ((13, 1), 4, (0, 0)), ((6, 6), None, (0.3, 0.8))]
OTHER_FILLS = ["{}.crop((-2, -1, 7, 5))", "{}.rotate(30, 2)", "{}.rotate(45, 0, True)",
               "{}.transform((8, 5), 0, (0.8, 0.3, -1.5, -0.2, 1.1, 0.5), 2)",
               "{}.transform((6, 6), 3, (0, 0, -2, 5, 6, 4, 4, -1), 0)",
               "m.ops_expand({}, 2, 0)", "m.ops_fit({}, (8, 3), 2, 0.0, (0.5, 0.5))",
               "m.ops_contain({}, (8, 3), 3)", "m.ops_cover({}, (8, 3), 2)"]

CASES = {}
for source in SOURCES:
    for between in BETWEEN:
        # The image itself, whose size the pads below start from.
        CASES[source + between] = source + between
        for size, f, c in PADS:
            CASES[f"pad {size} {f} {c} of {source}{between}"] = (
                f"m.ops_pad({source}{between}, {size}, {f}, None, {c})")
    for between in ("", ".resize((6, 4), 0)"):
        for fill in OTHER_FILLS:
            CASES[fill.format(source + between)] = fill.format(source + between)

CONFIGS = {"cpu": (), "simd": ("simd",), "gpu": ("gpu",), "gpu+simd": ("gpu", "simd")}


def src(m, mode, w=5, h=3):
    n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked())
    return m.Image.frombytes(mode, (w, h), bytes((i * 53 + 7) % 256 for i in range(w * h * n)))


def child(backends):
    """Prints {case: [mode, size, bytes] or the error} with the back ends on."""
    import _core_parallel as m
    for name in backends:
        m.enable_backend(name)
    # Every step the vectorised back end admits goes to it.
    m._set_simd_speed_routing(False)
    scope = {"m": m, "src": lambda *a: src(m, *a),
             # A palette with transparent entries: its colours expand to RGBA.
             "clear_p": lambda: src(m, "RGBA").convert("P")}
    out = {}
    for name, code in CASES.items():
        try:
            r = eval(code, scope)
            out[name] = [r.mode, list(r.size), r.tobytes_unpacked().hex()]
        except Exception as e:  # noqa: BLE001 - the error is the result
            out[name] = ["error", type(e).__name__, str(e)]
    print(json.dumps(out))


@pytest.fixture(scope="module")
def runs():
    here = os.path.dirname(os.path.abspath(__file__))
    script = "import sys; sys.path.insert(0, %r); import test_default_fills as t; t.child(%r)"
    with ThreadPoolExecutor(len(CONFIGS)) as pool:
        outs = pool.map(lambda names: run_child(script % (here, names), timeout=600)[0],
                        CONFIGS.values())
        return {config: json.loads(out) for config, out in zip(CONFIGS, outs)}


def test_every_back_end_set_gives_the_cpu_result(runs):
    cpu = runs["cpu"]
    # Most cases make an image; the palette filters are refused alike.
    assert sum(r[0] != "error" for r in cpu.values()) > len(cpu) * 3 // 4
    for config in ("simd", "gpu", "gpu+simd"):
        bad = [name for name, r in runs[config].items() if r != cpu[name]]
        assert bad == [], (config, len(bad), bad[:5])


def rhe(v):
    return round(v)  # half to even, as the pad rounds


def padding(size, box, centering):
    """The canvas positions a pad leaves to its fill, worked out on its own."""
    (sw, sh), (w, h) = size, box
    nw, nh = w, h
    if abs(sw / sh - w / h) >= 1e-10:
        if sw / sh > w / h:
            nh = rhe(sh / sw * w)
        else:
            nw = rhe(sw / sh * h)
    x0 = 0 if nw == w else rhe((w - nw) * min(max(centering[0], 0), 1))
    y0 = rhe((h - nh) * min(max(centering[1], 0), 1)) if nw == w else 0
    return [(x, y) for y in range(h) for x in range(w)
            if not (x0 <= x < x0 + nw and y0 <= y < y0 + nh)]


@pytest.mark.parametrize("source", SOURCES)
def test_a_pad_without_colour_pads_with_zero_bytes(runs, source):
    cpu = runs["cpu"]
    checked = 0
    for between in BETWEEN:
        before = cpu[source + between]
        if before[0] == "error":
            continue
        for size, f, c in PADS:
            mode, out, data = cpu[f"pad {size} {f} {c} of {source}{between}"]
            data = bytes.fromhex(data)
            n = len(data) // (out[0] * out[1])
            for x, y in padding(before[1], size, c):
                at = (y * out[0] + x) * n
                assert data[at:at + n] == bytes(n), (mode, size, f, c, between, x, y)
            checked += 1
    # Only the sources the CPU refuses (the palette filters) check nothing.
    assert checked or cpu[source][0] == "error", source
