"""resize, reduce, thumbnail, crop and transpose: what each records and the
pixels the recorded operations compute."""
import math

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
ops = m._pipeline_ops


def arr(im):
    w, h = im.size
    data = np.frombuffer(im.tobytes_unpacked(), np.uint8)
    return data.reshape(h, w, -1)


def random_image(mode, size, seed=0):
    channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=(size[1], size[0], channels), dtype=np.uint8)
    return Image.frombytes(mode, size, data.tobytes()), data


# ---- resize ----------------------------------------------------------------

@pytest.mark.parametrize("resample, filter_byte", [
    (1, 3), (3, 2), (None, 2), ("BOX", 4), ("box", 4), (0, 0), ("hamming", 5),
])
def test_resample_codes_and_names(resample, filter_byte):
    out = Image.new("RGB", (8, 8), 0).resize((4, 4), resample)
    assert ops(out) == [("Resize", filter_byte, 4, 4)]


@pytest.mark.parametrize("resample", ["Box", 9])
def test_unknown_resample_names_it(resample):
    with pytest.raises(ValueError, match=rf"^Unknown resampling filter \({resample}\)\. Use"):
        Image.new("RGB", (8, 8), 0).resize((4, 4), resample)


@pytest.mark.parametrize("mode, recorded", [
    ("RGB", [("Reduce", 5, 5), ("Resize", 2, 100, 100)]),
    ("RGBA", [("Resize", 2, 100, 100)]),
    ("LA", [("Resize", 2, 100, 100)]),
])
def test_reducing_gap(mode, recorded):
    out = Image.new(mode, (1000, 1000), 0).resize((100, 100), None, None, 2.0)
    assert ops(out) == recorded
    assert out.size == (100, 100)


def test_tall_sources_and_the_box_form():
    tall = Image.new("L", (10, 3000), 0)
    assert ops(tall.resize((10, 100))) == [("Resize", 2, 10, 100)]
    assert ops(tall.resize((5, 100))) == [("Resize", 2, 5, 100, (0.0, 0.0, 10.0, 3000.0))]
    assert ops(tall.resize((4, 4), 0, (1, 2, 5, 6))) == [("Resize", 0, 4, 4, (1.0, 2.0, 5.0, 6.0))]


def test_nearest_identity_box_on_f_is_a_copy():
    f = Image.new("F", (20, 3), 0)
    assert ops(f.resize((20, 3), 0, (0.3, 0, 19.7, 3))) == []
    assert ops(f.resize((20, 3), 0, (1, 0, 20, 3)))[-1][0] == "Resize"


@pytest.mark.parametrize("mode", ["P", "1", "PA"])
def test_index_and_bilevel_modes_resize_nearest(mode):
    im = Image.new(mode, (8, 8), 0)
    assert ops(im.resize((4, 3), 3))[-1][1] == 0
    assert ops(im.resize((4, 3), 3, (0, 0, 4, 4)))[-1][1] == 0


@pytest.mark.parametrize("args, exc, text", [
    (((0, 5),), ValueError, "height and width must be > 0"),
    (((2**32, 5),), OverflowError, "signed integer is greater than maximum"),
    (((5, 5), None, None, 0.5), ValueError, "reducing_gap must be 1.0 or greater"),
    (((5, 5), None, (-0.1, 0, 5, 5)), ValueError, "box offset can't be negative"),
    (((5, 5), None, (0, 0, 11, 5)), ValueError, "box can't exceed original image size"),
    (((5, 5), None, (4, 0, 3, 5)), ValueError, "box can't be empty"),
    (((5, 5), None, None, math.nan), ValueError, "cannot convert float NaN to integer"),
])
def test_resize_errors(args, exc, text):
    with pytest.raises(exc, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$"):
        Image.new("RGB", (10, 10), 0).resize(*args)


def test_resize_on_i16_reduces_only_when_a_factor_exceeds_one():
    im = Image.new("I;16", (100, 100), 0)
    assert ops(im.resize((90, 90), None, None, 2.0)) == [("Resize", 2, 90, 90)]
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        im.resize((10, 10), None, None, 2.0)


def test_resize_computes_the_reduced_pixels():
    im, _ = random_image("RGB", (64, 48), 3)
    out = im.resize((16, 12), 4, None, 2.0)
    direct = im.resize((16, 12), 4)
    # A box reduction by 2 and then a box resize by 2 average the same 4 × 4 blocks
    # (each rounded once more), so the two agree to within one step.
    assert np.abs(arr(out).astype(int) - arr(direct).astype(int)).max() <= 1


# ---- reduce and thumbnail -------------------------------------------------

@pytest.mark.parametrize("factor, box, exc, text", [
    ((2, 3, 4), None, TypeError, "argument 1 must be sequence of length 2, not 3"),
    (2.0, None, TypeError, "'float' object cannot be interpreted as an integer"),
    ("x", None, TypeError, "'str' object cannot be interpreted as an integer"),
    (0, None, ValueError, "scale must be > 0"),
    (2, (5, 0, 4, 5), ValueError, "box can't be empty"),
    (2, (0.5, 0, 4, 5), TypeError, "argument 2 must be 4-item sequence, not tuple"),
    (2, (0, 0, 4), TypeError, "argument 2 must be sequence of length 4, not 3"),
])
def test_reduce_errors(factor, box, exc, text):
    with pytest.raises(exc, match="^" + text + "$"):
        Image.new("RGB", (10, 10), 0).reduce(factor, box)


def test_reduce_records_and_refuses_palettes():
    im = Image.new("RGB", (10, 10), 0)
    assert ops(im.reduce(2, (0, 0, 5, 5))) == [("Crop", 0, 0, 5, 5), ("Reduce", 2, 2)]
    assert ops(im.reduce((2, 3), None)) == [("Reduce", 2, 3)]
    p = Image.new("P", (10, 10), 0)
    assert p.reduce(1, None).size == (10, 10)
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        p.reduce(2, None)


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "CMYK", "1", "I", "F", "I;16"])
@pytest.mark.parametrize("simd", [False, True])
def test_reducing_an_empty_image_gives_an_empty_image_chained_or_not(mode, simd, backends):
    backends(simd)
    for size, factor, reduced in (((4, 0), (2, 1), (2, 0)), ((0, 5), 3, (0, 2))):
        im = Image.new(mode, size).reduce(factor, None)
        assert im.size == reduced
        im.load()
        assert (im.mode, im.size, im.tobytes_unpacked()) == (mode, reduced, b"")
        # What follows sees the same empty image whether it was loaded or not.
        for then in (lambda x: x.crop((0, 0, 2, 2)), lambda x: x.reduce(3, (0, 0, 1, 1))):
            chained = then(Image.new(mode, size).reduce(factor, None))
            stepped = then(im)
            assert (chained.mode, chained.size, chained.tobytes_unpacked()) == \
                   (stepped.mode, stepped.size, stepped.tobytes_unpacked())


def outcome(make):
    try:
        r = make()
        return (r.mode, r.size, r.tobytes_unpacked())
    except ValueError as e:
        return ("ValueError", str(e))


# A crop that takes no pixels of its source still computes the source, so an
# operation that refuses an empty image fails chained as it does loaded first.
@pytest.mark.parametrize("step", [
    lambda x: x.rotate(30, 0, False, None, None, None),
    lambda x: x.filter_name("SMOOTH"),
    lambda x: x.filter_name("SMOOTH_MORE"),
    lambda x: x.reduce((2, 1), None),
    lambda x: x.gaussian_blur(2),
], ids=["rotate", "3x3 kernel", "5x5 kernel", "reduce", "blur"])
@pytest.mark.parametrize("box", [(0, 0, 2, 2), (0, 0, 0, 2), (-3, -3, -1, -1)])
def test_a_crop_past_an_empty_intermediate_agrees_with_loading_it_first(step, box):
    def stepped():
        mid = step(Image.new("L", (4, 0)))
        mid.load()
        return mid.crop(box)
    assert outcome(lambda: step(Image.new("L", (4, 0))).crop(box)) == outcome(stepped)


def test_thumbnail_in_place():
    im = Image.new("RGB", (400, 200), 0)
    assert im.thumbnail((100, 100)) is None
    assert im.size == (100, 50) and ops(im) == [("Thumbnail", 2, 100, 50)]
    small = Image.new("RGB", (50, 40), 0)
    small.thumbnail((100, 100), "nonsense")
    assert ops(small) == []
    pa = Image.new("PA", (40, 20), 0)
    pa.thumbnail((10, 10), 3)
    assert ops(pa) == [("Thumbnail", 0, 10, 5)]


@pytest.mark.parametrize("then", [
    lambda im: im.convert("L"), lambda im: im.getchannel(1), lambda im: im.convert("RGBA"),
    lambda im: m.ops_grayscale(im)])
def test_a_thumbnail_chain_runs_its_computed_steps_once(then):
    # The thumbnail computes the chain it shrinks; a step after it that
    # changes the mode goes on from those pixels. A spread shows a step run
    # twice: it draws again and moves other pixels.
    data = bytes((7 + 13 * i) % 256 for i in range(3 * 24 * 16))
    results = []
    for load in (False, True):
        m._set_effect_rng_state(1)
        im = Image.frombytes("RGB", (24, 16), data).effect_spread(5)
        if load:
            im.load()
        im.thumbnail((10, 10))
        if load:
            im.load()
        results.append((then(im).tobytes_unpacked(), m._set_effect_rng_state(1)))
    assert results[0] == results[1]


@pytest.mark.parametrize("size, exc, text", [
    ((0, 10), ZeroDivisionError, "division by zero"),
    ((-1, 10), ValueError, "scale must be > 0"),
])
def test_thumbnail_errors_leave_the_image(size, exc, text):
    im = Image.new("RGB", (400, 200), 0)
    with pytest.raises(exc, match="^" + text + "$"):
        im.thumbnail(size)
    assert im.size == (400, 200)


# ---- crop -------------------------------------------------------------------

def test_crop_records_and_canvases():
    im = Image.new("RGB", (4, 4), 0)
    assert ops(im.crop((0, 0, 4, 4))) == [("Crop", 0, 0, 4, 4)]
    empty = im.crop((5, 5, 5, 10))
    assert empty.size == (0, 5) and ops(empty) == []
    assert ops(im.crop((0.5, 0, 2.5, 1))) == [("Crop", 0, 0, 2, 1)]
    assert ops(im.crop((2.5, 0, 3.5, 1))) == [("Crop", 2, 0, 4, 1)]
    assert im.crop(None).size == (4, 4)


def test_crop_outside_pastes_the_overlap():
    im, data = random_image("RGB", (4, 4), 5)
    got = arr(im.crop((-2, -2, 3, 3)))
    want = np.zeros((5, 5, 3), np.uint8)
    want[2:, 2:] = data[:3, :3]
    assert np.array_equal(got, want)


@pytest.mark.parametrize("box, exc, text", [
    ((0, 0, 178956971, 1), m.DecompressionBombError,
     "Image size (178956971 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack."),
    ((10.5, 0, 5, 5), ValueError, "Coordinate 'right' is less than 'left'"),
    ((0, 5, 5, 4), ValueError, "Coordinate 'lower' is less than 'upper'"),
    ((math.nan, 0, 1, 1), ValueError, "cannot convert float NaN to integer"),
    ((0, 0, 1e300, 1), OverflowError, "Python int too large to convert to C long"),
    ((0, 0, math.inf, 1), OverflowError, "cannot convert float infinity to integer"),
])
def test_crop_errors(box, exc, text):
    with pytest.raises(exc) as info:
        Image.new("L", (4, 4), 0).crop(box)
    assert str(info.value) == text


@pytest.mark.parametrize("width", [1024, 1023])
def test_crop_pixels_equal_the_slice(width):
    im, data = random_image("RGBA", (1030, 1026), width)
    got = arr(im.crop((3, 1, 3 + width, 1025)))
    assert np.array_equal(got, data[1:1025, 3:3 + width])


# ---- transpose --------------------------------------------------------------

def test_transpose_records_code_or_name():
    im = Image.new("RGB", (3, 2), 0)
    assert ops(im.transpose(2)) == ops(im.transpose("ROTATE_90")) == [("Transpose", 2)]


@pytest.mark.parametrize("method, exc, text", [
    (7, ValueError, "No such transpose operation"),
    (-1, ValueError, "No such transpose operation"),
    ("rotate_90", ValueError, "Unknown transpose method: rotate_90. Use FLIP_LEFT_RIGHT, "
     "FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE."),
    (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
])
def test_transpose_errors(method, exc, text):
    with pytest.raises(exc) as info:
        Image.new("RGB", (3, 2), 0).transpose(method)
    assert str(info.value) == text


@pytest.mark.parametrize("method, fn", [
    (0, np.fliplr), (1, np.flipud), (2, lambda a: np.rot90(a, 1)), (3, lambda a: np.rot90(a, 2)),
    (4, lambda a: np.rot90(a, 3)), (5, lambda a: np.swapaxes(a, 0, 1)),
    (6, lambda a: np.rot90(np.swapaxes(a, 0, 1), 2)),
])
def test_transpose_pixels(method, fn):
    im, data = random_image("RGB", (7, 5), method)
    assert np.array_equal(arr(im.transpose(method)), fn(data))
