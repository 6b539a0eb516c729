"""Every single-image operation on 16-bit grey ("I;16" in each byte order),
"I" and "F" sources, made or chained, on every back-end set: a result holds
the bytes a new image of its mode and size holds, read lazily and loaded;
every set gives the CPU's mode, bytes or error; what only moves or picks
pixels keeps the source's samples; and a spread moves them where an
independent reference of the generator and its map says, drawing as many
values as it always has."""
import json
import os

import numpy as np
import pytest

import _core_parallel as m
from op_builders import SIZE
# Every set gives the CPU's records: the check of the empty sources, over
# this module's table.
from test_empty_sources import SETS, cases_of, test_every_set_gives_the_cpu_result  # noqa: F401
from test_gpu_device import run_child

HERE = os.path.dirname(os.path.abspath(__file__))
WIDE = ["I;16", "I;16L", "I;16B", "I;16N", "I", "F"]
SPREADS = {"EffectSpread": 3, "spread 1": 1, "spread 2": 2, "spread 8": 8}
# The generator's state before every case.
START = 48271


def sample_type(mode):
    return {"I;16B": ">u2", "I": "<i4", "F": "<f4"}.get(mode, "<u2")


def raw(mode):
    """The source's bytes: 16-bit samples far from multiples of 257, "I"
    values of both signs and at the ends of the range, fractional floats."""
    rng = np.random.default_rng(sum(map(ord, mode)))
    n = SIZE[0] * SIZE[1]
    if mode == "I":
        a = rng.integers(-2**31, 2**31, n)
        a[:3] = [-2**31, 2**31 - 1, 1000]
    elif mode == "F":
        a = rng.uniform(-300, 70000, n)
        a[:2] = [0.5, -1.25]
    else:
        # No 65535: an 8-bit form of these samples reads back as that.
        a = rng.integers(256, 65535, n)
        a[:2] = [1000, 65534]
    return a.astype(sample_type(mode)).tobytes()


# Each set in turn in one child: a record per case, keyed by set then case.
TABLE = """
    import json, sys
    sys.path.insert(0, %r)
    import _core_parallel as m
    from op_builders import ON_IMAGE, SIZE
    WIDE, SETS, SPREADS, START, RAW = %r, %r, %r, %r, %r
    m._set_simd_speed_routing(False)

    # The module's other single-image operations, each a step of its own.
    OPS = dict(ON_IMAGE)
    OPS.update({
        "unsharp_mask": lambda im: im.unsharp_mask(2, 150, 3),
        "mode_filter": lambda im: im.mode_filter(3),
        "kernel_filter": lambda im: im.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3)),
        "box_blur separable": lambda im: im.box_blur((2, 1)),
        "resize box": lambda im: im.resize((5, 4), 2, (0.5, 1.0, 8.0, 6.5)),
        "resize nearest": lambda im: im.resize((13, 4), 0),
        "rotate nearest": lambda im: im.rotate(90, 0, True),
        "quantize": lambda im: im.quantize(4),
        "exif_transpose": lambda im: m.ops_exif_transpose(im),
        "copy": lambda im: im.copy(),
        "point table": lambda im: im.point(list(range(256))),
        **{"convert %%s" %% to: lambda im, to=to: im.convert(to) for to in ("L", "I", "F", "I;16")},
        **{name: lambda im, d=d: im.effect_spread(d) for name, d in SPREADS.items()},
    })

    def source(mode, chained):
        im = m.Image.frombytes(mode, SIZE, bytes.fromhex(RAW[mode]))
        if chained:
            return im.transpose(0)  # left to right, not yet computed
        im.load()
        return im

    def record(make):
        m._set_effect_rng_state(START)
        try:
            im = make()
            got = [im.mode, list(im.size), im.tobytes_unpacked().hex()]
            im.load()
            got += [im.mode, im.tobytes_unpacked().hex()]
        except Exception as e:
            got = [type(e).__name__, str(e)]
        return got + [m._set_effect_rng_state(START)]

    out = {}
    for name, names in SETS.items():
        for n in ("cpu", "gpu", "simd"):
            (m.enable_backend if n in names else m.disable_backend)(n)
        rec = out[name] = {}
        for mode in WIDE:
            for chained in (False, True):
                for op, f in OPS.items():
                    key = "%%s|%%s|%%s" %% (mode, "chained" if chained else "made", op)
                    rec[key] = record(lambda: f(source(mode, chained)))
    print(json.dumps(out))
""" % (HERE, WIDE, SETS, SPREADS, START, {md: raw(md).hex() for md in WIDE})


@pytest.fixture(scope="module")
def table():
    return json.loads(run_child(TABLE, timeout=900)[0])


def new_length(mode, size):
    return len(m.Image.new(mode, tuple(size)).tobytes_unpacked())


@pytest.mark.parametrize("name", list(SETS))
@pytest.mark.parametrize("mode", WIDE)
def test_results_hold_the_bytes_of_their_mode_read_lazily_and_loaded(table, name, mode):
    made = 0
    for key, r in cases_of(table[name], mode).items():
        if len(r) == 3:  # refused: as on the CPU, below
            continue
        got_mode, size, data, loaded_mode, loaded, _ = r
        want = new_length(got_mode, size)
        assert (len(data) // 2, len(loaded) // 2, loaded_mode) == (want, want, got_mode), key
        made += 1
    # Most operations take a wide source.
    assert made > len(cases_of(table[name], mode)) // 2, made


def source_pixels(mode, key):
    """The source's samples as one row-major array, made independently: the
    raw samples, mirrored left to right for a chained source."""
    a = np.frombuffer(raw(mode), sample_type(mode)).reshape(SIZE[1], SIZE[0])
    return a[:, ::-1].ravel() if key.split("|")[1] == "chained" else a.ravel()


MODULUS = 2**31 - 1


def spread_map(w, h, distance, state):
    """The source pixel of every output pixel and the generator's state after
    drawing it: the minimal-standard generator (state * 16807 mod 2^31 - 1),
    two draws a pixel (x, then y), each pixel and the one it lands on
    trading places."""
    n = w * h
    mapping = list(range(n))
    if distance == 1:
        return mapping, state * pow(16807, 2 * n, MODULUS) % MODULUS
    half = distance // 2
    for y in range(h):
        for x in range(w):
            state = state * 16807 % MODULUS
            xx = x + state % distance - half
            state = state * 16807 % MODULUS
            yy = y + state % distance - half
            if 0 <= xx < w and 0 <= yy < h:
                t, p = yy * w + xx, y * w + x
                mapping[t] = p
                mapping[p] = t
    return mapping, state


@pytest.mark.parametrize("name", list(SETS))
@pytest.mark.parametrize("mode", WIDE)
def test_a_spread_moves_the_source_samples_where_the_map_says(table, name, mode):
    spreads = {k: r for k, r in cases_of(table[name], mode).items() if k.split("|")[2] in SPREADS}
    assert len(spreads) == 2 * len(SPREADS)
    for key, r in spreads.items():
        got_mode, size, data, _, loaded, state = r
        assert (got_mode, size, loaded) == (mode, list(SIZE), data), key
        src = source_pixels(mode, key)
        out = np.frombuffer(bytes.fromhex(data), sample_type(mode))
        # Nothing but the source's own samples...
        assert set(out.tolist()) <= set(src.tolist()), key
        # ...each where the map puts it, with the draws the map takes.
        mapping, after = spread_map(SIZE[0], SIZE[1], SPREADS[key.split("|")[2]], START)
        assert out.tobytes() == src[mapping].tobytes(), key
        assert state == after, key
    # Everything else leaves the generator alone.
    others = {k: r[-1] for k, r in cases_of(table[name], mode).items() if k not in spreads}
    assert set(others.values()) == {START}


# Operations that only move pixels or pick one of a window's: no sample of
# theirs is made anew, so none passes through a narrower form either.
MOVE_OR_PICK = ["Crop", "Transpose", "Flip", "Mirror", "CropBorder", "Offset", "Duplicate",
                "MedianFilter", "MaxFilter", "MinFilter", "RankFilter", "mode_filter",
                "resize nearest", "rotate nearest", "exif_transpose", "copy"]


@pytest.mark.parametrize("name", list(SETS))
@pytest.mark.parametrize("mode", WIDE)
def test_operations_that_move_or_pick_pixels_keep_the_source_samples(table, name, mode):
    kept = 0
    for op in MOVE_OR_PICK:
        for how in ("made", "chained"):
            key = "%s|%s|%s" % (mode, how, op)
            r = table[name][key]
            if len(r) == 3:  # refused, as on the CPU
                continue
            out = np.frombuffer(bytes.fromhex(r[2]), sample_type(mode))
            assert r[0] == mode and set(out.tolist()) <= set(source_pixels(mode, key).tolist()), key
            kept += 1
    assert kept >= 2 * len(MOVE_OR_PICK) - 2

