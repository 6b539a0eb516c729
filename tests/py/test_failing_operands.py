"""A step computes every image it holds beside its input before it runs,
whatever it then reads of them, and on every back-end set alike: a paste
whose box lies wholly outside its destination fails with its mask's or its
source's error as one inside does. Where several images fail, the one named
first in the call gives the error. Each case is read at once and, as the
oracle, step by step with every image loaded as it is made; both must give
the same bytes or the same error, leave the generator in the same state and
draw the same spread of the result, on cpu, simd, gpu and gpu+simd alike.

A call that computes several of its images at the call (because it asks a
size or a mode their steps do not tell, converts or crops them) computes
them in the order it names them too, each for everything it asks of it:
with such an image in each pair of positions, both failing, the first
named gives the error; both random, made in the order of the call, they
draw as each loaded as made."""
import itertools

import pytest

from pngmake import truncated_rgb_png
from test_random_nodes import BACKEND_SETS, on_every_set

# Operands of 3 x 2 pixels; the destination is a pending 4 x 3 "RGB" image.
# failing(...) resizes past the pixel limit and back: it fails when it is
# computed. A box at (5, 5) or (-3, -2) lies wholly outside, one at (2, 2)
# partly, one at (0, 0) wholly inside.
BOXES = {"outside": (5, 5), "outside above": (-3, -2), "partly outside": (2, 2),
         "inside": (0, 0)}
PASTED = {
    "a failing mask": "source(9), failing(source(7, 'L'))",
    "a failing source": "failing(source(9)), None",
    "a source whose file fails to decode": "broken(), None",
    "a source whose file fails to decode and a failing mask": "broken(), failing(source(7, 'L'))",
    "a failing mask drawn from a spread": "source(9), failing(source(7, 'L').effect_spread(1))",
    "a healthy mask": "source(9), source(7, 'L')",
}
CASES = {
    **{"paste of %s, box %s" % (what, where):
       "out = pasted(dest(), %s, %r)" % (operands, box)
       for what, operands in PASTED.items() for where, box in BOXES.items()},
    **{"colour paste through %s, box %s" % (what, where):
       "out = dest(); out.paste((1, 2, 3), %r, Wrap(made(%s)))" % (box + (box[0] + 3, box[1] + 2), mask)
       for what, mask in (("a failing mask", "failing(source(7, 'L'))"),
                          ("a healthy mask", "source(7, 'L')"))
       for where, box in BOXES.items()},
    "colour paste without a mask, box outside": "out = dest(); out.paste((1, 2, 3), (5, 5, 8, 7))",
    "paste of a failing mask after a spread of the destination":
        "out = pasted(made(dest().effect_spread(2)), source(9), failing(source(7, 'L')), (5, 5))",
    "composite whose mask fails":
        "out = m.image_composite(source(3, size=(4, 3)), source(5, size=(4, 3)), failing(source(7, 'L', (4, 3))))",
    "composite whose second image and mask fail":
        "out = m.image_composite(source(3, size=(4, 3)), broken((4, 3)), failing(source(7, 'L', (4, 3))))",
    "composite whose mask fails over a failing first image":
        "out = m.image_composite(broken((4, 3)), source(5, size=(4, 3)), failing(source(7, 'L', (4, 3))))",
    "blend whose images both fail":
        "out = m.image_blend(broken((4, 3)), failing(source(5, size=(4, 3))), 0.5)",
    "blend whose second image fails": "out = m.image_blend(dest(), broken((4, 3)), 0.5)",
    "alpha composite whose second image fails":
        "out = m.image_alpha_composite(source(3, 'RGBA', (4, 3)), failing(source(5, 'RGBA', (4, 3))))",
    "merge whose second band fails":
        "out = m.image_merge('RGB', [Wrap(im) for im in (source(3, 'L', (4, 3)), failing(source(5, 'L', (4, 3))), broken((4, 3)).convert('L'))])",
}

# How an image at a position is made so that the call computes it: a
# channel operation over it does not tell its size, a transform its mode;
# "1" is converted at the call onto "RGB", and a crop computes what it crops.
KINDS = {
    "size": "made(m.chops_multiply(im, source(1, mode, im.size)))",
    "mode": "made(im.transform(im.size, 0, (1, 0, 0, 0, 1, 0)))",
    "converted": "im",
    "told": "im",
}

# Each call: the mode of each position (and its size, 4 x 3 unless given)
# and the kinds the call computes there, and the program over the images
# `ims` that leaves `out`.
CALLS = {
    "image_composite": ([("RGB", ["size", "mode", "converted"]), ("RGB", ["mode"]),
                         ("L", ["size", "mode"])],
                        "out = m.image_composite(*ims)"),
    "image_merge": ([("L", ["size", "mode"])] * 3,
                    "out = m.image_merge('RGB', [Wrap(im) for im in ims])"),
    "paste": ([("RGB", ["mode"]), ("RGB", ["size", "mode", "converted"]), ("L", ["size", "mode"])],
              "out = ims[0]; out.paste(Wrap(ims[1]), (0, 0), Wrap(ims[2]))"),
    "image_blend": ([("RGB", ["size", "mode"])] * 2, "out = m.image_blend(*ims, 0.5)"),
    "image_alpha_composite": ([("RGBA", ["size", "mode"])] * 2,
                              "out = m.image_alpha_composite(*ims)"),
    "alpha_composite at (1, 1) from a box": (
        [("RGBA", ["told", "size", "mode"])] * 2,
        "out = ims[0]; out.alpha_composite(ims[1], (1, 1), (0, 0, 3, 2))"),
    "alpha_composite": ([("RGBA", ["size", "mode"])] * 2, "out = ims[0]; out.alpha_composite(ims[1])"),
    **{"alpha_composite of a %s image" % how: (
        [("RGBA", ["told", "size", "mode"]), ("RGBA", ["size", "mode"], size)],
        "out = ims[0]; out.alpha_composite(ims[1])")
       for how, size in (("smaller", (3, 2)), ("larger", (5, 4)))},
    # The drawing is made over the target first: where its mode is not told,
    # that computes it before the bitmap is made.
    **{"ImageDraw.bitmap on %s" % mode: (
        [(mode, ["told", "size", "mode"]), ("L", ["told", "size", "mode"], (3, 2))],
        "d = m.ImageDraw(ims[0], None); d.bitmap((1, 0), ims[1], 200); out = d.image")
       for mode in ("RGB", "L", "RGBA", "CMYK")},
}


def order_cases():
    """{case: (the program, the position named first)}, for every pair of
    positions and every pair of kinds there, both failing or both random."""
    out = {}
    for name, (positions, call) in CALLS.items():
        for i, j in itertools.combinations(range(len(positions)), 2):
            for ki, kj in itertools.product(positions[i][1], positions[j][1]):
                for fault in ("fails", "random"):
                    lines = []
                    for p, (mode, _, *size) in enumerate(positions):
                        size = tuple(size[0]) if size else (4, 3)
                        kind = {i: ki, j: kj}.get(p)
                        if kind is None:
                            lines.append("ims.append(source(%d, %r, %r))" % (20 + p, mode, size))
                        else:
                            lines.append("mode = %r; im = faulty(%d, mode, %r, %r); ims.append(%s)"
                                         % ("1" if kind == "converted" else mode, p, fault, size,
                                            KINDS[kind]))
                    key = "%s: %s %s at %d, %s at %d" % (name, fault, ki, i, kj, j)
                    out[key] = ("ims = []\n" + "\n".join(lines) + "\n" + call, i)
    return out


ORDER_CASES = order_cases()

SCRIPT = """
import hashlib, io, json
import _core_parallel as m
for name in %(backends)r:
    m.enable_backend(name)
m._set_gpu_throughput_guard(False)
m._set_simd_speed_routing(False)
BROKEN = %(broken)r

class Wrap:
    def __init__(self, inner):
        self._inner_image = inner

def source(k, mode="RGB", size=(3, 2)):
    n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * size[0] * size[1]
    return m.Image.frombytes(mode, size, bytes((i * k + 11) %% 256 for i in range(n)))

def outcome(f):
    try:
        data = f().tobytes_unpacked()
        return hashlib.sha256(data).hexdigest()[:16]
    except Exception as e:
        return [type(e).__name__, str(e)]

def run(program, load):
    m._set_effect_rng_state(1)
    def made(im):
        if load:
            try:
                im.load()
            except Exception:
                pass
        return im
    def failing(im):
        return made(made(im.resize((100000, 100000), 0)).resize(im.size, 0))
    def broken(size=(3, 2)):
        return made(m.Image.open(io.BytesIO(BROKEN[size])))
    def dest():
        return made(source(3, size=(4, 3)).transpose(0))
    def pasted(d, im, mask, box):
        d.paste(Wrap(im), box, None if mask is None else Wrap(mask))
        return made(d)
    def faulty(p, mode, fault, size):
        im = source(3 + 2 * p, mode, size)
        if fault == "fails":
            # Past the pixel limit by a number of its own: the error names its position.
            return made(made(im.resize((100000 * (p + 1), 100000), 0)).resize(im.size, 0))
        return made(im.effect_spread(2))
    env = dict(m=m, Wrap=Wrap, source=source, made=made, failing=failing, broken=broken,
               dest=dest, pasted=pasted, faulty=faulty)
    try:
        exec(program, env)
    except Exception as e:
        return [[type(e).__name__, str(e)], m._set_effect_rng_state(1)]
    out = env["out"]
    made(out)
    got = [outcome(lambda: out), m._set_effect_rng_state(1)]
    m._set_effect_rng_state(got[1])
    got.append(outcome(lambda: made(out.effect_spread(3))))
    got.append(m._set_effect_rng_state(1))
    return got

print(json.dumps({name: [run(program, False), run(program, True)]
                  for name, program in %(cases)r.items()}))
"""


@pytest.fixture(scope="module")
def runs():
    """{back-end set: {case: [read at once, loaded as made]}}, each the
    result's digest or error, the generator state after it, the digest or
    error of a spread of the result and the generator state after that."""
    broken = {size: truncated_rgb_png(*size) for size in ((3, 2), (4, 3))}
    cases = {**CASES, **{key: program for key, (program, _) in ORDER_CASES.items()}}
    return on_every_set(SCRIPT, 300, cases=cases, broken=broken)


@pytest.mark.parametrize("backends", list(BACKEND_SETS))
def test_a_failing_operand_fails_its_step_alike_on_every_set(runs, backends):
    got = runs[backends]
    assert {k: v for k, v in got.items() if v[0] != v[1]} == {}
    assert {k: v for k, v in got.items() if v != runs["cpu"][k]} == {}


MAX_PIXELS = ["ValueError", "image size 10000000000 exceeds MAX_PIXELS"]
UNDECODED = ["OSError", "cannot load this image"]


def test_the_first_failing_image_the_call_names_gives_the_error(runs):
    def error(key):
        out = runs["cpu"][key][0][0]
        assert isinstance(out, list), (key, out)
        return [out[0], out[1][:len(MAX_PIXELS[1])]]
    for key in CASES:
        if "healthy" in key or "without a mask" in key:
            assert isinstance(runs["cpu"][key][0][0], str), key
        elif "decode" in key or "second image and mask" in key or "first image" in key \
                or "images both" in key or key.startswith("blend whose second"):
            assert error(key) == UNDECODED, key
        else:
            assert error(key) == MAX_PIXELS, key


@pytest.mark.parametrize("backends", list(BACKEND_SETS))
def test_a_call_computes_its_images_in_the_order_it_names_them(runs, backends):
    """Failing, the first named gives the error; random, each case gives an
    image (its agreement with the images loaded as made is checked above)."""
    wrong = {}
    for key, (_, first) in ORDER_CASES.items():
        at_once = runs[backends][key][0][0]
        if ": random" in key:
            ok = isinstance(at_once, str)
        else:
            pixels = 100000 * (first + 1) * 100000
            ok = isinstance(at_once, list) and at_once[1].startswith(
                "image size %d exceeds MAX_PIXELS" % pixels)
        if not ok:
            wrong[key] = at_once
    assert wrong == {}
