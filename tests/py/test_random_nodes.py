"""A random step (a spread, a noise image) is drawn once per node, however
many readers one evaluation gives it: both images of a two-image step, an
enhancer's degenerate image beside its input, two branches that share the
step after its own image was dropped. A chain read in one go gives the
bytes of the same steps taken one at a time with the random image loaded
first, from the same generator state, and leaves the generator where that
run leaves it: with the CPU alone, with "simd", with "gpu" (the software
device) and with both. Every back end draws a random step for the size the
steps before it leave, and a read that fails leaves the generator where the
steps taken one at a time leave it."""
import json

import pytest

import _core_parallel as m
from pngmake import truncated_rgb_png
from test_gpu_device import run_child

MODES = ["1", "L", "P", "LA", "La", "PA", "RGB", "YCbCr", "LAB", "HSV", "RGBA", "RGBa", "RGBX",
         "CMYK", "I", "F", "I;16", "I;16L", "I;16B"]

# The random images, as (the random image, the steps between it and the
# readers) of a mode; the step-by-step run loads the random image first.
RANDOM = {
    "spread": "lambda mode: (source(mode).effect_spread(2), lambda r: r)",
    "noise": "lambda mode: (m.Image.effect_noise_from_size((9, 7), 40.0),"
             " lambda r: r if mode == 'L' else r.convert(mode))",
    "spread, transposed": "lambda mode: (source(mode).effect_spread(3), lambda r: r.transpose(0))",
}

# The readers, each given the image x that the random image leads to.
READERS = {
    "image_blend(x, x, 0.3)": "lambda x: m.image_blend(x, x, 0.3)",
    "image_composite(x, x, x.convert('L'))": "lambda x: m.image_composite(x, x, x.convert('L'))",
    "image_alpha_composite(x, x)": "lambda x: m.image_alpha_composite(x, x)",
    "chops_difference(x, x)": "lambda x: m.chops_difference(x, x)",
    "enhance_color(1.5)": "lambda x: x.enhance_color(1.5)",
    "enhance_contrast(1.5)": "lambda x: x.enhance_contrast(1.5)",
    "enhance_color(1.5).resize": "lambda x: x.enhance_color(1.5).resize((63, 2), 2, None, 3.0)",
    "enhance_contrast(1.5).resize": "lambda x: x.enhance_contrast(1.5).resize((5, 9), 3)",
    # Two nodes of their own over x: they share the random step, not a cell.
    "chops_difference(x.transpose(1), x.transpose(1))":
        "lambda x: m.chops_difference(x.transpose(1), x.transpose(1))",
    "image_blend(x.rotate(90), x.transpose(2), 0.5)":
        "lambda x: m.image_blend(x.rotate(90, 0, True), x.transpose(2), 0.5)",
}

# Two random images read in one evaluation, made (and, step by step,
# loaded) in the order given, then read by a step that takes the second made
# first: the evaluation computes that operand first, yet each must draw what
# it draws when loaded as it is made. "spread of the first" spreads the first
# image again. Noise is an "L" image: converting it to some modes computes it
# at once, at the caller's word, which is a read of its own.
PAIRS = [("spread", "spread, transposed", MODES), ("spread, transposed", "spread", MODES),
         ("spread", "spread of the first", MODES), ("spread", "noise", ["L"]),
         ("noise", "spread", ["L"]), ("noise", "noise", ["L"])]
PAIR_READERS = {
    "image_blend(y, x, 0.3)": "lambda x, y: m.image_blend(y, x, 0.3)",
    "chops_difference(y, x)": "lambda x, y: m.chops_difference(y, x)",
    "image_composite(y, x, x.convert('L'))": "lambda x, y: m.image_composite(y, x, x.convert('L'))",
    "image_alpha_composite(y.transpose(1), x)":
        "lambda x, y: m.image_alpha_composite(y.transpose(1), x)",
}

SCRIPT = """
import hashlib, json
import _core_parallel as m
for name in %(backends)r:
    m.enable_backend(name)
m._set_simd_speed_routing(False)
BANDS = {md: len(m.Image.new(md, (1, 1)).tobytes_unpacked()) for md in %(modes)r}

def source(mode):
    n = 63 * BANDS[mode]
    return m.Image.frombytes(mode, (9, 7), bytes((i * 41 + 11) %% 256 for i in range(n)))

def run(random, read, mode, load):
    m._set_effect_rng_state(1)
    try:
        r, then = random(mode)
        if load:
            r.load()
        out = read(then(r))
        data = out.tobytes_unpacked()
        got = [out.mode, list(out.size), hashlib.sha256(data).hexdigest()[:16]]
    except Exception as e:
        got = ["error", type(e).__name__, str(e)]
    return got + [m._set_effect_rng_state(1)]

def run_pair(first, second, read, mode, load):
    m._set_effect_rng_state(1)
    try:
        rx, then_x = first(mode)
        if load:
            rx.load()
        x = then_x(rx)
        ry, then_y = second(mode) if second is not None else (x.effect_spread(3), lambda r: r)
        if load:
            ry.load()
        out = read(x, then_y(ry))
        data = out.tobytes_unpacked()
        got = [out.mode, list(out.size), hashlib.sha256(data).hexdigest()[:16]]
    except Exception as e:
        got = ["error", type(e).__name__, str(e)]
    return got + [m._set_effect_rng_state(1)]

out = {}
randoms = %(random)s
for a, b, modes in %(pairs)r:
    for name, read in %(pair_readers)s.items():
        for mode in modes:
            key = "%%s, then %%s | %%s | %%s" %% (a, b, mode, name)
            second = eval(randoms[b]) if b in randoms else None
            out[key] = [run_pair(eval(randoms[a]), second, eval(read), mode, load)
                        for load in (False, True)]
for rname, random in %(random)s.items():
    for name, read in %(readers)s.items():
        for mode in %(modes)r:
            key = "%%s | %%s | %%s" %% (rname, mode, name)
            out[key] = [run(eval(random), eval(read), mode, False),
                        run(eval(random), eval(read), mode, True)]
print(json.dumps(out))
"""

BACKEND_SETS = {"cpu": (), "simd": ("simd",), "gpu": ("gpu",), "gpu+simd": ("gpu", "simd")}


def on_every_set(script, timeout, **values):
    """{back-end set: what the script prints last, as JSON}, each set in a
    child of its own."""
    return {name: json.loads(run_child(script % dict(backends=on, **values), timeout=timeout)[-1])
            for name, on in BACKEND_SETS.items()}


@pytest.fixture(scope="module")
def runs():
    """{back-end set: {case: [chained, step by step]}}, each result its
    mode, size and digest (or the error) and the generator state after."""
    return on_every_set(SCRIPT, 900, modes=MODES, random=RANDOM, readers=READERS, pairs=PAIRS,
                        pair_readers=PAIR_READERS)


@pytest.mark.parametrize("backends", list(BACKEND_SETS))
def test_a_chain_read_at_once_is_the_random_image_loaded_first(runs, backends):
    wrong = []
    for key, (chained, stepped) in runs[backends].items():
        if chained[0] == "error" or stepped[0] == "error":
            # A chain may meet another error first; failing is what must agree.
            if (chained[0] == "error") != (stepped[0] == "error"):
                wrong.append((key, chained, stepped))
        elif chained != stepped:
            wrong.append((key, chained, stepped))
    assert wrong == []


@pytest.mark.parametrize("backends", ["simd", "gpu", "gpu+simd"])
def test_every_back_end_gives_the_cpu_result(runs, backends):
    cpu = runs["cpu"]
    assert {k: v for k, v in runs[backends].items() if v != cpu[k]} == {}


def test_the_table_reaches_results_on_every_mode(runs):
    # Errors agreeing prove little: every reader gives images on some modes,
    # and the chains all give images.
    ok = {k for k, (chained, _) in runs["cpu"].items() if chained[0] != "error"}
    for name in READERS:
        assert any(k.endswith("| " + name) for k in ok), name
    for key in ["spread | L | image_blend(x, x, 0.3)", "spread | P | chops_difference(x, x)",
                "spread | RGBA | image_alpha_composite(x, x)", "spread | LAB | enhance_color(1.5)",
                "spread | I;16B | image_composite(x, x, x.convert('L'))",
                "spread | LAB | enhance_contrast(1.5)", "noise | L | chops_difference(x, x)"] + [
                "%s, then %s | %s | %s" % (a, b, "L" if modes == ["L"] else "RGBA", name)
                for a, b, modes in PAIRS for name in PAIR_READERS if "alpha" not in name or modes == MODES]:
        assert key in ok, key


def pattern(mode, size=(9, 7)):
    n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * size[0] * size[1]
    return m.Image.frombytes(mode, size, bytes((i * 41 + 11) % 256 for i in range(n)))


@pytest.mark.parametrize("read, want", [
    (lambda x: m.chops_difference(x, x), bytes(63)),
    (lambda x: m.image_blend(x, x, 0.3), None),
])
def test_one_noise_node_read_twice_is_one_draw(read, want):
    m._set_effect_rng_state(1)
    x = m.Image.effect_noise_from_size((9, 7), 40.0)
    got = read(x).tobytes_unpacked()
    after = m._set_effect_rng_state(1)
    alone = m.Image.effect_noise_from_size((9, 7), 40.0).tobytes_unpacked()
    assert got == (want if want is not None else alone)
    assert x.tobytes_unpacked() == alone
    assert m._set_effect_rng_state(1) == after


def operations(run):
    """run's result and the operations of the last batch it ran."""
    m.take_pipeline_telemetry()
    out = run()
    t = m.take_pipeline_telemetry()
    return out, [op["operation"] for op in t["operation_telemetry"]]


@pytest.mark.parametrize("mode, read", [
    ("L", lambda x: m.image_blend(x, x, 0.3)),
    ("LAB", lambda x: m.image_blend(x, x, 0.3)),
    ("RGBA", lambda x: m.image_alpha_composite(x, x)),
    ("P", lambda x: m.chops_difference(x, x)),
    ("I;16", lambda x: m.image_composite(x, x, x.convert("L"))),
])
def test_each_node_is_computed_once(backends, mode, read):
    backends(False)
    # A chain read once is one batch.
    _, ops = operations(lambda: pattern(mode).effect_spread(2).transpose(0).tobytes_unpacked())
    assert ops == ["EffectSpread", "Transpose"]
    # A step reading one node twice runs alone over that node's pixels (a
    # mask made from the node included), not after the node's steps again.
    x = pattern(mode).effect_spread(2).transpose(0)
    _, ops = operations(lambda: read(x).tobytes_unpacked())
    assert len(ops) == 1 and ops[0] not in ("EffectSpread", "Transpose")


@pytest.mark.parametrize("name", ["enhance_color", "enhance_contrast"])
def test_an_enhancer_reads_its_input_once(backends, name):
    backends(False)
    x = pattern("LAB").effect_spread(2).transpose(0)
    enhanced = getattr(x, name)(1.5)
    # The input was computed into its own pixels, which the degenerate image
    # was made from, so a step pushed on it now runs alone ...
    _, ops = operations(lambda: x.transpose(1).tobytes_unpacked())
    assert ops == ["Transpose"]
    # ... and the blend reads them again.
    _, ops = operations(enhanced.tobytes_unpacked)
    assert ops == ["BlendModule"]


@pytest.mark.parametrize("make", [
    lambda: pattern("RGB").effect_spread(3).transpose(0),
    lambda: m.Image.effect_noise_from_size((9, 7), 40.0).convert("RGB"),
])
def test_verify_draws_what_reading_draws(make):
    # verify computes the chain afresh, beside the image's cells: the random
    # step it draws is the one the image reads afterwards.
    got = []
    for verify_first in (False, True):
        m._set_effect_rng_state(1)
        x = make()
        if verify_first:
            x.verify()
        got.append((x.tobytes_unpacked(), m._set_effect_rng_state(1)))
    assert got[0] == got[1]


# Steps that change the size, each given the image a (48 × 5) and a maker of
# an operand b of another size (45 × 7), then random steps after them: the
# random steps draw for the size the step leaves, whichever back end plans
# the batch.
CHOPS = ["add", "subtract", "multiply", "screen", "darker", "lighter", "difference", "overlay",
         "hard_light", "soft_light", "add_modulo", "subtract_modulo", "logical_and", "logical_or",
         "logical_xor"]
SIZE_CHANGES = {
    **{"chops_%s(a, b)" % name: "lambda a, b: m.chops_%s(a, b()%s)"
       % (name, ", 1.0, 0" if name in ("add", "subtract") else "") for name in CHOPS},
    "chops_multiply(b, a)": "lambda a, b: m.chops_multiply(b(), a)",
    "crop past the edges": "lambda a, b: a.crop((-3, 2, 50, 9))",
    "resize": "lambda a, b: a.resize((17, 4), 2)",
    "reduce(3)": "lambda a, b: a.reduce(3, None)",
    "rotate(30, expand)": "lambda a, b: a.rotate(30, 0, True)",
    "rotate(90, expand)": "lambda a, b: a.rotate(90, 0, True)",
    "transpose(ROTATE_90)": "lambda a, b: a.transpose(2)",
    "thumbnail": "lambda a, b: thumbnail(a, (20, 20))",
    "ops_fit": "lambda a, b: m.ops_fit(a, (20, 9), 0, 0.0, (0.5, 0.5))",
    "ops_pad": "lambda a, b: m.ops_pad(a, (20, 9), 0, None, (0.5, 0.5))",
    "ops_contain": "lambda a, b: m.ops_contain(a, (20, 9), 0)",
    "ops_cover": "lambda a, b: m.ops_cover(a, (20, 9), 0)",
    "ops_scale": "lambda a, b: m.ops_scale(a, 0.5, 0)",
    "ops_expand": "lambda a, b: m.ops_expand(a, 2, 0)",
    "ops_crop_border": "lambda a, b: m.ops_crop_border(a, 1)",
}
FOLLOW_UPS = {
    "effect_spread(1)": "lambda x: x.effect_spread(1)",
    "effect_spread(2)": "lambda x: x.effect_spread(2)",
    "effect_spread(1).transpose(0).effect_spread(3)":
        "lambda x: x.effect_spread(1).transpose(0).effect_spread(3)",
    "effect_spread(2).resize((13, 6)).effect_spread(2)":
        "lambda x: x.effect_spread(2).resize((13, 6), 0).effect_spread(2)",
}
SIZE_MODES = ["1", "L", "RGB", "RGBA"]

SIZE_SCRIPT = """
import hashlib, json
import _core_parallel as m
for name in %(backends)r:
    m.enable_backend(name)
m._set_simd_speed_routing(False)

def source(mode, size, k):
    n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * size[0] * size[1]
    return m.Image.frombytes(mode, size, bytes((i * k + 11) %% 256 for i in range(n)))

def thumbnail(im, size):
    im = im.copy()
    im.thumbnail(size, 2)
    return im

def digest(im):
    return [im.mode, list(im.size), hashlib.sha256(im.tobytes_unpacked()).hexdigest()[:16]]

out = {}
for step, change in %(changes)s.items():
    for mode in %(modes)r:
        for then, follow in %(follows)s.items():
            m._set_effect_rng_state(1)
            try:
                a = source(mode, (48, 5), 41)
                got = digest(eval(follow)(eval(change)(a, lambda: source(mode, (45, 7), 29))))
            except Exception as e:
                got = ["error", type(e).__name__, str(e)]
            # The next random image draws from where the chain left the generator.
            after = m._set_effect_rng_state(1)
            m._set_effect_rng_state(after)
            got += [after, digest(m.Image.effect_noise_from_size((9, 7), 40.0))]
            out["%%s | %%s | %%s" %% (step, mode, then)] = got
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def size_runs():
    """{back-end set: {case: [mode, size, digest (or the error), generator
    state after, the next noise image]}}."""
    return on_every_set(SIZE_SCRIPT, 900, modes=SIZE_MODES, changes=SIZE_CHANGES,
                        follows=FOLLOW_UPS)


@pytest.mark.parametrize("backends", ["simd", "gpu", "gpu+simd"])
def test_random_steps_after_a_change_of_size_draw_as_the_cpu(size_runs, backends):
    cpu = size_runs["cpu"]
    assert {k: (v, cpu[k]) for k, v in size_runs[backends].items() if v != cpu[k]} == {}


def test_the_size_table_reaches_results(size_runs):
    cpu = size_runs["cpu"]
    for step in SIZE_CHANGES:
        assert any(cpu["%s | %s | effect_spread(2)" % (step, mode)][0] != "error"
                   for mode in SIZE_MODES), step
    # The channel operations keep the region both images cover.
    assert cpu["chops_multiply(a, b) | L | effect_spread(1)"][1] == [45, 5]
    assert cpu["chops_multiply(b, a) | RGB | effect_spread(2)"][1] == [45, 5]


# A read that fails: y's source has an intact header and broken image data.
# Made (and, step by step, loaded) in the order given, then read at once;
# each must leave the generator where the steps taken one at a time leave
# it, and the images that did compute must hold the same pixels. x and z
# are spreads of healthy images. The readers ask nothing of an operand
# that would compute it on its own before the read: all three are computed
# in the one evaluation.
FAILED_READS = [
    ("x, y", "lambda x, y: m.image_blend(x, y, 0.5)"),
    ("x, y", "lambda x, y: m.chops_difference(x, y)"),
    ("x, y", "lambda x, y: m.chops_difference(y, x)"),
    ("x, y", "lambda x, y: m.image_composite(x, y, x.convert('L'))"),
    ("y, x", "lambda y, x: m.image_blend(x, y, 0.5)"),
    ("y, x", "lambda y, x: m.chops_difference(y, x)"),
    ("x, y, z", "lambda x, y, z: m.chops_difference(m.chops_difference(x, y), z)"),
    ("x, y, z", "lambda x, y, z: m.chops_difference(z, m.chops_difference(y, x))"),
    ("x, y, z", "lambda x, y, z: m.image_composite(z, m.chops_difference(x, y), x.convert('L'))"),
    ("x, y, z", "lambda x, y, z: m.chops_difference(m.chops_difference(z, x), y)"),
    ("y, x, z", "lambda y, x, z: m.image_blend(m.chops_difference(z, x), y, 0.5)"),
]

FAILED_SCRIPT = """
import hashlib, io, json
import _core_parallel as m
for name in %(backends)r:
    m.enable_backend(name)
m._set_simd_speed_routing(False)

def source(k):
    return m.Image.frombytes("RGB", (9, 7), bytes((i * k + 11) %% 256 for i in range(189)))

MAKE = {"x": lambda: source(41).effect_spread(2),
        "y": lambda: m.Image.open(io.BytesIO(%(broken)r)).effect_spread(2),
        "z": lambda: source(29).effect_spread(3)}

def run(made, read, load):
    m._set_effect_rng_state(1)
    images = {}
    for name in made.split(", "):
        images[name] = MAKE[name]()
        if load:
            try:
                images[name].load()
            except OSError:
                pass
    try:
        read(*images.values()).tobytes_unpacked()
        got = ["read"]
    except Exception as e:
        got = [type(e).__name__, str(e)]
    got.append(m._set_effect_rng_state(1))
    for name, im in images.items():
        if name != "y":
            got.append(hashlib.sha256(im.tobytes_unpacked()).hexdigest()[:16])
    return got

print(json.dumps({"%%s | %%s" %% (made, read): [run(made, eval(read), load)
                                                for load in (False, True)]
                  for made, read in %(reads)r}))
"""


@pytest.fixture(scope="module")
def failed_runs():
    """{back-end set: {case: [read at once, step by step]}}, each the error,
    the generator state after and the digests of the healthy images."""
    return on_every_set(FAILED_SCRIPT, 300, reads=FAILED_READS, broken=truncated_rgb_png(9, 7))


@pytest.mark.parametrize("backends", list(BACKEND_SETS))
def test_a_failed_read_draws_only_for_the_steps_that_ran(failed_runs, backends):
    wrong = {k: v for k, v in failed_runs[backends].items() if v[0] != v[1]}
    assert wrong == {}
    for key, (at_once, _) in failed_runs[backends].items():
        assert at_once[:2] == ["OSError", "cannot load this image"], key


# Random images whose chains read pending images, and reads that fail: each
# case makes its random images (made(...)) in the order written, then reads
# the last value at once. The oracle is the same program with every random
# image loaded as it is made (one that fails to load is left as it is). Both
# must give the same result or error, leave the generator in the same
# state, give the same pixels for every random image read afterwards, and
# draw the same next noise image. pending(depth, k) is an image `depth`
# levels of channel operations, pastes and blends deep over loaded ones.
OPERAND_CASES = {
    **{"spread over %s of a pending image at depth %d, then %s" % (over, depth, then):
       "x = made(%s(a, pending(%d, 3)).effect_spread(2)); n = made(source(13).effect_spread(3)); "
       "out = %s" % (fn, depth, read)
       for depth in (1, 2, 3)
       for over, fn in (("multiply", "m.chops_multiply"), ("blend", "blend"),
                        ("composite", "composite"))
       for then, read in (("multiply(x, n)", "m.chops_multiply(x, n)"),
                          ("multiply(n, x)", "m.chops_multiply(n, x)"))},
    **{"made second: spread over a pending image at depth %d" % depth:
       "n = made(source(13).effect_spread(3)); x = made(m.chops_screen(a, pending(%d, 5))"
       ".effect_spread(2)); out = m.chops_difference(n, x)" % depth for depth in (1, 2, 3)},
    "spread over a channel operation on one pending image twice":
        "y1 = m.chops_subtract_modulo(a, source(29)); x = made(m.chops_screen(y1, y1).effect_spread(2)); "
        "n = made(source(13).effect_spread(3)); out = m.chops_multiply(x, n)",
    "spread over add of a multiply with an image of another size":
        "x = made(m.chops_add(a, m.chops_multiply(source(29), source(7, (5, 4))), 1.0, 0)"
        ".effect_spread(2)); n = made(source(13).effect_spread(3)); out = m.chops_multiply(x, n)",
    "three spreads, each over a pending image, read inside out":
        "x = made(m.chops_darker(a, pending(2, 1)).effect_spread(2)); "
        "y = made(m.chops_lighter(pending(1, 2), x).effect_spread(3)); "
        "z = made(m.chops_screen(pending(3, 4), source(13)).effect_spread(2)); "
        "out = m.chops_difference(z, m.chops_difference(y, x))",
    "noise over a pending image's size":
        "x = made(m.chops_multiply(noise(), pending(2, 6).convert('L'))); "
        "n = made(source(13).effect_spread(3)); out = m.chops_multiply(n, x.convert('RGB'))",
    # Reads that fail: in an operand, in the spread's own chain, in its
    # source; before and after the healthy image was made.
    **{"fails %s, made %s, then %s" % (where, order, read[2:]):
       ("x = made(%s.effect_spread(2)); y = made(source(29).effect_spread(2)); " % bad
        if order == "first" else
        "y = made(source(29).effect_spread(2)); x = made(%s.effect_spread(2)); " % bad) +
       "out = %s" % read
       for where, bad in (
           ("in an operand", "m.chops_difference(a, broken())"),
           ("in a pending operand at depth 2", "m.chops_difference(a, m.chops_screen(pending(1, 3), broken()))"),
           ("in its own chain", "a.resize((100000, 100000), 0).resize((9, 7), 0)"),
           ("in its source", "broken()"),
           ("in a pending source", "m.chops_multiply(broken(), pending(2, 4))"))
       for order in ("first", "second")
       for read in ("m.chops_difference(x, y)", "m.chops_difference(y, x)")},
    "fails after a pending operand, with a spread of the failed image too":
        "x = made(m.chops_multiply(a, pending(2, 3)).effect_spread(2)); "
        "g = made(m.chops_difference(x, broken()).effect_spread(3)); "
        "y = made(source(29).effect_spread(2)); out = m.chops_difference(m.chops_difference(y, g), x)",
}

OPERAND_SCRIPT = """
import hashlib, io, json
import _core_parallel as m
for name in %(backends)r:
    m.enable_backend(name)
m._set_simd_speed_routing(False)

class Wrap:
    def __init__(self, inner):
        self._inner_image = inner

def source(k, size=(9, 7)):
    return m.Image.frombytes("RGB", size, bytes((i * k + 11) %% 256 for i in range(size[0] * size[1] * 3)))

def broken():
    return m.Image.open(io.BytesIO(%(broken)r))

def noise():
    return m.Image.effect_noise_from_size((9, 7), 40.0)

def blend(a, b):
    return m.image_blend(a, b, 0.4)

def composite(a, b):
    return m.image_composite(a, b, source(5).convert("L"))

def pending(depth, k):
    im = source(k)
    for level in range(depth):
        other = source(k + 7 * level + 3)
        kind = (k + level) %% 3
        if kind == 0:
            im = m.chops_screen(other, im)
        elif kind == 1:
            other = other.copy()
            other.paste(Wrap(im), (1, 1))
            im = other
        else:
            im = blend(other, im)
    return im

def digest(im):
    try:
        return hashlib.sha256(im.tobytes_unpacked()).hexdigest()[:16]
    except Exception as e:
        return [type(e).__name__, str(e)]

def run(program, load):
    m._set_effect_rng_state(1)
    randoms = []
    def made(im):
        if load:
            try:
                im.load()
            except Exception:
                pass
        randoms.append(im)
        return im
    env = dict(m=m, made=made, a=source(41), source=source, broken=broken, noise=noise,
               blend=blend, composite=composite, pending=pending)
    exec(program, env)
    got = [digest(env["out"]), m._set_effect_rng_state(1)]
    m._set_effect_rng_state(got[1])
    return got + [digest(r) for r in randoms] + [digest(noise())]

print(json.dumps({name: [run(program, False), run(program, True)]
                  for name, program in %(cases)r.items()}))
"""


@pytest.fixture(scope="module")
def operand_runs():
    """{back-end set: {case: [read at once, loaded as made]}}, each the read's
    digest or error, the generator state after it, the digests of the random
    images read afterwards and of the next noise image."""
    return on_every_set(OPERAND_SCRIPT, 600, cases=OPERAND_CASES, broken=truncated_rgb_png(9, 7))


@pytest.mark.parametrize("backends", list(BACKEND_SETS))
def test_random_images_read_at_once_are_the_images_loaded_as_made(operand_runs, backends):
    runs = operand_runs[backends]
    assert {k: v for k, v in runs.items() if v[0] != v[1]} == {}
    assert {k: v for k, v in runs.items() if v != operand_runs["cpu"][k]} == {}
    # The table reaches what it names: the failing reads fail, the others
    # give images, and every random image that does not fail gives pixels.
    for key, (at_once, _) in runs.items():
        assert isinstance(at_once[0], list) == key.startswith("fails"), (key, at_once)
        assert any(isinstance(d, str) for d in at_once[2:-1]), key
