"""A call that computes several of the images it is given computes them in
the order it names them (a method's receiver first), each for everything
the call asks of it: its size, its mode, its conversion or its crop. With
an image computed at the call in each pair of positions, both failing, the
first named gives the error; both random, made in the order of the call,
the result read at once is the result with each image loaded as it is made,
and the generator ends where that run leaves it. On cpu, simd, gpu and
gpu+simd alike."""
import itertools

import pytest

from test_random_nodes import BACKEND_SETS, on_every_set

# How an image at a position is made so that the call computes it: a
# channel operation over it does not tell its size, a transform its mode;
# "1" is converted at the call onto "RGB", and a crop computes what it crops.
KINDS = {
    "size": "made(m.chops_multiply(im, source(1, mode)))",
    "mode": "made(im.transform(SIZE, 0, (1, 0, 0, 0, 1, 0)))",
    "converted": "im",
    "told": "im",
}

# Each call: the mode of each position and the kinds the call computes
# there, and the program over the images `ims` that leaves `out`.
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
}


def case_programs():
    """{case: (the program, the position whose error it must give)}, for
    every pair of positions and every pair of kinds there."""
    out = {}
    for name, (positions, call) in CALLS.items():
        for i, j in itertools.combinations(range(len(positions)), 2):
            for ki, kj in itertools.product(positions[i][1], positions[j][1]):
                for fault in ("fails", "random"):
                    lines = []
                    for p, (mode, _) in enumerate(positions):
                        kind = {i: ki, j: kj}.get(p)
                        if kind is None:
                            lines.append("ims.append(source(%d, %r))" % (20 + p, mode))
                        else:
                            lines.append("mode = %r; im = faulty(%d, mode, %r); ims.append(%s)"
                                         % ("1" if kind == "converted" else mode, p, fault, KINDS[kind]))
                    key = "%s: %s %s at %d, %s at %d" % (name, fault, ki, i, kj, j)
                    out[key] = ("ims = []\n" + "\n".join(lines) + "\n" + call, i)
    return out


CASES = case_programs()

SCRIPT = """
import hashlib, json
import _core_parallel as m
for name in %(backends)r:
    m.enable_backend(name)
m._set_gpu_throughput_guard(False)
m._set_simd_speed_routing(False)
SIZE = (4, 3)

class Wrap:
    def __init__(self, inner):
        self._inner_image = inner

def source(k, mode):
    n = len(m.Image.new(mode, (1, 1)).tobytes_unpacked()) * SIZE[0] * SIZE[1]
    return m.Image.frombytes(mode, SIZE, bytes((i * k + 11) %% 256 for i in range(n)))

def outcome(f):
    try:
        return hashlib.sha256(f().tobytes_unpacked()).hexdigest()[:16]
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
    def faulty(p, mode, fault):
        im = source(3 + 2 * p, mode)
        if fault == "fails":
            # Past the pixel limit by a number of its own, so the error names its position.
            return made(made(im.resize((100000 * (p + 1), 100000), 0)).resize(SIZE, 0))
        return made(im.effect_spread(2))
    env = dict(m=m, Wrap=Wrap, source=source, made=made, faulty=faulty, SIZE=SIZE)
    try:
        exec(program, env)
        got = [outcome(lambda: made(env["out"]))]
    except Exception as e:
        got = [[type(e).__name__, str(e)]]
    return got + [m._set_effect_rng_state(1)]

print(json.dumps({name: [run(program, False), run(program, True)]
                  for name, (program, _) in %(cases)r.items()}))
"""


@pytest.fixture(scope="module")
def runs():
    """{back-end set: {case: [read at once, loaded as made]}}, each the
    result's digest or error and the generator state after it."""
    return on_every_set(SCRIPT, 300, cases=CASES)


def limit_error(position):
    pixels = 100000 * (position + 1) * 100000
    return ["ValueError", "image size %d exceeds MAX_PIXELS" % pixels]


@pytest.mark.parametrize("backends", list(BACKEND_SETS))
def test_the_first_image_named_gives_the_error(runs, backends):
    wrong = {}
    for key, (program, first) in CASES.items():
        if ": fails" not in key:
            continue
        at_once = runs[backends][key][0][0]
        if not (isinstance(at_once, list) and at_once[1].startswith(limit_error(first)[1])):
            wrong[key] = at_once
    assert wrong == {}


@pytest.mark.parametrize("backends", list(BACKEND_SETS))
def test_random_images_draw_as_each_loaded_as_made(runs, backends):
    got = runs[backends]
    assert {k: v for k, v in got.items() if v[0] != v[1]} == {}
    # Errors agreeing would prove little: every random case gives an image.
    assert {k: v for k, v in got.items() if ": random" in k and not isinstance(v[0][0], str)} == {}
    assert {k: v for k, v in got.items() if v != runs["cpu"][k]} == {}
