"""Sources without pixels (a zero side, a crop or a border crop that takes
everything) through every operation that can make pixels of them again, in
every mode and on every back-end set: the result holds the bytes its mode
holds (as a new image of that mode and size has them), loading it keeps its
mode, and every set gives the CPU's mode, bytes and errors."""
import json
import os

import pytest

import _core_parallel as m
from test_gpu_device import run_child

MODES = ["1", "L", "LA", "La", "P", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "HSV",
         "LAB", "I", "F", "I;16", "I;16L", "I;16B", "I;16N"]
SETS = {"cpu": ["cpu"], "simd": ["simd", "cpu"], "gpu": ["gpu", "cpu"],
        "both": ["gpu", "simd", "cpu"]}

# Each set in turn in one child: a record per case, keyed by set then case.
TABLE = """
    import io, json
    import _core_parallel as m
    MODES, SETS = %r, %r
    m._set_simd_speed_routing(False)

    def empties():
        # New images with a zero side.
        for mode in MODES:
            for size in ((0, 3), (4, 0), (0, 0)):
                yield "new %%s %%r" %% (mode, size), mode, lambda mode=mode, size=size: m.Image.new(mode, size)
        # Decoded files cut to nothing, one per format and mode it reads back.
        files = {}
        for mode in MODES:
            for fmt in ("PNG", "JPEG", "WEBP", "GIF", "TIFF", "BMP", "ICO"):
                out = io.BytesIO()
                try:
                    m.Image.new(mode, (4, 4)).save(out, fmt)
                except OSError:
                    continue
                data = out.getvalue()
                files.setdefault((fmt, m.Image.open(io.BytesIO(data)).mode), data)
        for (fmt, mode), data in files.items():
            opened = lambda data=data: m.Image.open(io.BytesIO(data))
            yield "%%s %%s crop 0x4" %% (fmt, mode), mode, lambda o=opened: o().crop((0, 0, 0, 4))
            yield "%%s %%s crop 4x0" %% (fmt, mode), mode, lambda o=opened: o().crop((1, 1, 5, 1))
            yield "%%s %%s crop_border" %% (fmt, mode), mode, lambda o=opened: m.ops_crop_border(o(), 2)

    # Operations that make pixels of an empty image (or refuse it), given the
    # image and its height.
    def steps():
        for f in range(6):
            yield "resize %%d" %% f, lambda im, h, f=f: im.resize((3, 2), f)
            yield "resize crop %%d" %% f, lambda im, h, f=f: im.resize((4, 4), f).crop((1, 1, 3, 3))
        for f in (0, 2):
            yield "resize box %%d" %% f, lambda im, h, f=f: im.resize((3, 2), f, (0, 0) + im.size)
            yield "pad %%d" %% f, lambda im, h, f=f: m.ops_pad(im, (5, h), f, None, (0.5, 0.5))
            yield "fit %%d" %% f, lambda im, h, f=f: m.ops_fit(im, (3, h), f, 0.0, (0.5, 0.5))
            yield "transform %%d" %% f, lambda im, h, f=f: im.transform((3, 2), 0, (1, 0, 0, 0, 1, 0), f)
        yield "pad fill", lambda im, h: m.ops_pad(im, (5, h or 2), 3, 7, (0.3, 1.0))
        yield "crop past", lambda im, h: im.crop((-1, -2, 2, 1))
        yield "expand", lambda im, h: m.ops_expand(im, 2, 7)
        yield "contain", lambda im, h: m.ops_contain(im, (4, h or 2), 2)
        yield "cover", lambda im, h: m.ops_cover(im, (3, 2), 2)
        yield "quad", lambda im, h: im.transform((3, 2), 2, (0, 0, 0, 2, 2, 2, 2, 0), 2)
        yield "rotate", lambda im, h: im.rotate(30, 2, True)
        yield "scale", lambda im, h: m.ops_scale(im, 2, 2)

    def record(make):
        try:
            im = make()
            got = [im.mode, list(im.size), im.tobytes_unpacked().hex()]
            im.load()
            return got + [im.mode, im.tobytes_unpacked().hex()]
        except Exception as e:
            return [type(e).__name__, str(e)]

    # A palette with alpha equalizes to RGB, empty or not.
    def equalized(box, masked):
        im = m.Image.new("P", (4, 3))
        im.putpalette(bytes([10, 20, 30, 0, 200, 100, 50, 255]), "RGBA")
        im = im.crop(box)
        im.load()
        class Mask:
            _inner_image = m.Image.new("L", im.size)
        return m.ops_equalize(im, Mask if masked else None)

    out = {}
    for name, names in SETS.items():
        for n in ("cpu", "gpu", "simd"):
            (m.enable_backend if n in names else m.disable_backend)(n)
        rec = out[name] = {}
        for source, mode, make in empties():
            h = make().size[1]
            for step, f in steps():
                rec["%%s|%%s|%%s" %% (mode, source, step)] = record(lambda: f(make(), h))
        for box in ((0, 0, 0, 3), (0, 0, 4, 0), (0, 0, 0, 0), (0, 0, 4, 3)):
            for masked in (False, True):
                rec["equalize %%r %%r" %% (box, masked)] = record(lambda: equalized(box, masked))
    print(json.dumps(out))
""" % (MODES, SETS)


@pytest.fixture(scope="module")
def table():
    return json.loads(run_child(TABLE, timeout=600)[0])


def cases_of(records, mode):
    return {k: r for k, r in records.items() if k.split("|")[0] == mode}


@pytest.mark.parametrize("mode", MODES)
def test_results_hold_the_bytes_of_their_mode_and_keep_it_when_loaded(table, mode):
    cases = cases_of(table["cpu"], mode)
    made = 0
    for key, r in cases.items():
        if len(r) == 2:  # refused: the same on every set, below
            continue
        got_mode, size, data, loaded_mode, loaded = r
        want = m.Image.new(mode, tuple(size)).tobytes_unpacked()
        assert (got_mode, loaded_mode) == (mode, mode), key
        assert len(bytes.fromhex(data)) == len(want), (key, size)
        assert loaded == data, key
        made += size[0] * size[1] != 0
    # Most steps make pixels of an empty source.
    assert made > len(cases) // 2, made


@pytest.mark.parametrize("name", ["simd", "gpu", "both"])
def test_every_set_gives_the_cpu_result(table, name):
    cpu = table["cpu"]
    assert table[name].keys() == cpu.keys()
    wrong = {k: (cpu[k], r) for k, r in table[name].items() if r != cpu[k]}
    assert wrong == {}


def test_files_of_every_mode_a_format_reads_back_are_among_the_sources(table):
    modes = {k.split("|")[0] for k in table["cpu"] if "crop_border" in k}
    assert {"L", "LA", "La", "P", "RGB", "RGBA", "RGBa", "CMYK", "I", "F", "I;16"} <= modes


@pytest.mark.parametrize("name", list(SETS))
def test_a_palette_with_alpha_equalizes_to_rgb_empty_or_not(table, name):
    rows = {k: r for k, r in table[name].items() if k.startswith("equalize")}
    assert len(rows) == 8
    for key, r in rows.items():
        assert (r[0], r[3]) == ("RGB", "RGB"), (key, r)
        assert len(bytes.fromhex(r[2])) == 3 * r[1][0] * r[1][1], key
