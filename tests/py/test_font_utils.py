import inspect
import math
import warnings

import pytest

import _core_parallel as m

NO_RAQM = "Raqm layout was requested, but Raqm is not available. Falling back to basic layout."


def host_layer(value):  # the font layer's helper that calls the module
    return m.imagefont_normalize_layout_engine(value)


def public_api(value):  # the font layer's public function
    return host_layer(value)


@pytest.mark.parametrize("value", [1, True])
def test_layout_engine_one_warns_at_the_public_callers_line(value):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        results = [public_api(value), public_api(value)]
    assert results == ["BASIC", "BASIC"]
    assert [(w.category, str(w.message), w.lineno, w.filename) for w in caught] == [
        (UserWarning, NO_RAQM, line, __file__)] * 2


def test_layout_engine_warning_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^Raqm layout was requested"):
            m.imagefont_normalize_layout_engine(1)


@pytest.mark.parametrize("value", [0, 2, -1, "x", "1", 1.0, None, 2**70, object()])
def test_layout_engine_other_values_are_basic_and_silent(value):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.imagefont_normalize_layout_engine(layout_engine=value) == "BASIC"


@pytest.mark.parametrize("bbox, orientation, result", [
    ((2, 3, 12, 8), None, (0, 0, 10, 5)),
    ((2, 3, 12, 8), "ROTATE_90", (0, 0, 5, 10)),
    ((2, 3, 12, 8), "ROTATE_270", (0, 0, 5, 10)),
    ((2, 3, 12, 8), "ROTATE_180", (0, 0, 10, 5)),
    ((2, 3, 12, 8), "TRANSPOSE", (0, 0, 10, 5)),
    ((2, 3, 12, 8), "rotate_90", (0, 0, 10, 5)),
    ((2, 3, 12, 8), "no such method", (0, 0, 10, 5)),
    ((12, 3, 2, 8), None, (0, 0, -10, 5)),
    ((-2**31, 0, 2**31 - 1, 1), None, (0, 0, -1, 1)),  # wraps in 32 bits
    ((0, 2**31 - 1, 0, -2**31), "ROTATE_90", (0, 0, 1, 0)),
])
def test_transposed_font_bbox(bbox, orientation, result):
    assert m.transposed_font_bbox(bbox, orientation) == result
    assert m.transposed_font_bbox(bbox=bbox, orientation=orientation) == result


@pytest.mark.parametrize("bbox, orientation, exc, param", [
    ([2, 3, 12, 8], None, TypeError, "bbox"),
    ((2, 3, 12), None, TypeError, "bbox"),
    ((2, 3, 12, 8, 9), None, TypeError, "bbox"),
    ((2, 3, 12.0, 8), None, TypeError, "bbox"),
    ((2, 3, 2**31, 8), None, OverflowError, "bbox"),
    ((2, 3, 12, -2**31 - 1), None, OverflowError, "bbox"),
    ((2, 3, 12, 8), 2, TypeError, "orientation"),
    ([2, 3, 12, 8], 2, TypeError, "bbox"),  # bbox first
])
def test_transposed_font_bbox_refusals(bbox, orientation, exc, param):
    with pytest.raises(exc) as e:
        m.transposed_font_bbox(bbox, orientation)
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_transposed_font_bbox_needs_both_arguments():
    with pytest.raises(TypeError):
        m.transposed_font_bbox((0, 0, 1, 1))


def test_imagefont_normalize_bbox():
    r = m.imagefont_normalize_bbox((1.0, 2.5, -0.0, 3))
    assert r == (1, 2.5, 0, 3)
    assert [type(v) for v in r] == [int, float, int, int]
    r = m.imagefont_normalize_bbox((math.nan, math.inf, -math.inf, 1e20))
    assert math.isnan(r[0]) and r[1:] == (math.inf, -math.inf, 9223372036854775807)
    assert [type(v) for v in r] == [float, float, float, int]
    assert m.imagefont_normalize_bbox((-1e20, -2.5, 7, True)) == (-9223372036854775808, -2.5, 7, 1)


@pytest.mark.parametrize("bbox, exc", [
    ([1, 2, 3, 4], TypeError), ((1, 2, 3), TypeError), ((1, 2, 3, "4"), TypeError),
    ((1, 2, 3, 10**400), OverflowError),
])
def test_imagefont_normalize_bbox_refusals(bbox, exc):
    with pytest.raises(exc) as e:
        m.imagefont_normalize_bbox(bbox)
    assert e.value.__notes__ == ["while processing 'bbox'"]


@pytest.mark.parametrize("orientation", [None, "ROTATE_180", "FLIP_LEFT_RIGHT", "rotate_90", ""])
def test_validate_transposed_font_length_accepts(orientation):
    assert m.validate_transposed_font_length(orientation) is None


@pytest.mark.parametrize("orientation", ["ROTATE_90", "ROTATE_270"])
def test_validate_transposed_font_length_refuses_quarter_turns(orientation):
    with pytest.raises(ValueError, match="^text length is undefined for text rotated by 90 or 270 degrees$"):
        m.validate_transposed_font_length(orientation)


@pytest.mark.parametrize("orientation", [2, b"ROTATE_90"])
def test_validate_transposed_font_length_argument_error(orientation):
    with pytest.raises(TypeError) as e:
        m.validate_transposed_font_length(orientation)
    assert e.value.__notes__ == ["while processing 'orientation'"]


@pytest.mark.parametrize("orientation, name", [
    (0, "FLIP_LEFT_RIGHT"), (1, "FLIP_TOP_BOTTOM"), (2, "ROTATE_90"), (3, "ROTATE_180"),
    (4, "ROTATE_270"), (5, "TRANSPOSE"), (6, "TRANSVERSE"), (True, "FLIP_TOP_BOTTOM"),
    (7, None), (-1, None), (2**70, None), (2.0, None), (None, None), (b"ROTATE_90", None),
    ("ROTATE_90", "ROTATE_90"), ("anything", "anything"), ("", ""),
])
def test_transposed_font_orientation(orientation, name):
    assert m.transposed_font_orientation(orientation) == name


def test_signatures():
    for fn, sig in [
        (m.imagefont_normalize_layout_engine, "(layout_engine)"),
        (m.transposed_font_bbox, "(bbox, orientation)"),
        (m.imagefont_normalize_bbox, "(bbox)"),
        (m.validate_transposed_font_length, "(orientation)"),
        (m.transposed_font_orientation, "(orientation)"),
    ]:
        assert fn.__text_signature__ == sig
