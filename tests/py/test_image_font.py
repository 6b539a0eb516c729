"""ImageFont: creation and the built-in font, measuring, masks, metrics and
variation axes. Expected values come from fontTools readings of the font
files and from hand computation."""
import io
import math
import os
import threading

import pytest
from fontTools.ttLib import TTFont

import _core_parallel as core

ImageFont = core.ImageFont
ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
FONTS = os.path.join(ROOT, "tests", "fixtures", "fonts")
DEFAULT_TTF = os.path.join(ROOT, "src", "quarne", "font", "data", "default_font.ttf")
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
TEXGYRE = "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyreadventor-regular.otf"
# 1,000 units per em, "A" advances 625 units: 10 px at 16 px.
TEXT_KERN = os.path.join(FONTS, "text-kern.ttf")


def kern16():
    return ImageFont.truetype(TEXT_KERN, 16)


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert text in str(info.value)
    return info.value


# ---- creation ---------------------------------------------------------------------------


class Reader:
    def __init__(self, value):
        self.value = value

    def read(self):
        return self.value


@pytest.mark.parametrize(
    "fp, exc, text",
    [
        ("/nonexistent/font.ttf", OSError, "cannot open resource"),
        (FONTS, OSError, "cannot open resource"),
        (b"/nonexistent/font.ttf", OSError, "cannot open resource"),
        (b"font\0.ttf", ValueError, "embedded null byte"),
        (None, TypeError, "font must be a file path or file-like object"),
        (5, TypeError, "font must be a file path or file-like object"),
        (Reader("text"), TypeError, ""),
    ],
)
def test_truetype_refuses_unreadable_sources(fp, exc, text):
    raises(exc, text, ImageFont.truetype, fp, 10)


def test_truetype_reads_file_objects_without_closing_them():
    data = open(TEXT_KERN, "rb").read()
    for value in (data, bytearray(data), list(data)):
        assert ImageFont.truetype(Reader(value), 16).getlength("A") == 640
    stream = io.BytesIO(data)
    ImageFont.truetype(stream, 16)
    assert not stream.closed and stream.tell() == len(data)


@pytest.mark.parametrize("size, shown", [(0, "0"), (-1, "-1"), (float("nan"), "NaN")])
def test_size_is_checked_before_the_file(size, shown):
    # The path is missing too: the size is reported first.
    raises(ValueError, f"font size must be greater than 0, not {shown}", ImageFont.truetype, "/nonexistent", size)
    raises(ValueError, f"font size must be greater than 0, not {shown}", ImageFont.load_default, size)


@pytest.mark.parametrize(
    "kwargs, exc, name",
    [
        ({"index": None}, TypeError, "index"),
        ({"index": -1}, OverflowError, "index"),
        ({"encoding": None}, TypeError, "encoding"),
        ({"layout_engine": 3}, TypeError, "layout_engine"),
        ({"size": "10"}, TypeError, "size"),
    ],
)
def test_truetype_argument_errors_name_the_parameter(kwargs, exc, name):
    args = {"fp": TEXT_KERN, "size": 10, **kwargs}
    err = raises(exc, "", ImageFont.truetype, **args)
    assert f"while processing '{name}'" in err.__notes__


def test_truetype_index_and_encoding():
    raises(OSError, "invalid argument", ImageFont.truetype, TEXT_KERN, 10, index=2**63)
    plain = ImageFont.truetype(TEXT_KERN, 16, encoding="")
    assert plain.getlength("AV") == kern16().getlength("AV")


def test_sizes_read_back_as_narrowed_floats():
    assert ImageFont.truetype(TEXT_KERN, 12.3).get_size() == 12.300000190734863
    assert [f.get_size() for f in (ImageFont.load_default(), ImageFont.load_default(None),
                                   ImageFont.load_default(24))] == [10.0, 10.0, 24.0]


def test_variants_share_bytes_and_leave_the_receiver_alone():
    font = kern16()
    same = font.font_variant()
    bigger = font.font_variant(size=32)
    assert same.get_size() == 16.0 and bigger.get_size() == 32.0 and font.get_size() == 16.0
    assert same._source_bytes() == bigger._source_bytes() == font._source_bytes()
    assert bigger.getlength("A") == 1280 and font.getlength("A") == 640
    other = font.font_variant_with_options(font_bytes=open(DEJAVU, "rb").read())
    assert other.get_size() == 16.0 and other.get_name() == ("DejaVu Sans", "Book")
    assert font.get_name() == ("Text Kern", "Regular")
    err = raises(TypeError, "", font.font_variant_with_options, font_bytes="text")
    assert "while processing 'font_bytes'" in err.__notes__
    a, b = font._source_bytes(), font._source_bytes()
    assert a == b and a is not b


def test_the_class_has_no_constructor():
    raises(TypeError, "cannot create '_core_parallel.ImageFont' instances", ImageFont)


def test_docstrings_are_signatures():
    assert ImageFont.truetype.__text_signature__ == '(fp, size, index=0, encoding="", layout_engine=None)'
    assert ImageFont.getlength.__text_signature__ == "($self, text)"


FOREIGN_CALLS = [
    ("font_variant", ()), ("font_variant_with_options", ()), ("get_name", ()), ("get_size", ()),
    ("_source_bytes", ()), ("getlength", ("A",)), ("getsize", ("A",)), ("getbbox_with_options", ("A",)),
    ("getlength_with_options", ("A",)), ("getmask2_image_with_options", ("A",)),
    ("render_with_options", ("A",)), ("getmask_alpha_with_options", ("A",)),
    ("get_transposed_mask_image", ("A", None)), ("getmetrics", ()), ("getvarnames", ()),
    ("getvaraxes", ()), ("get_variation_names", ()), ("get_variation_axes", ()), ("has_variations", ()),
    ("setvarname", (0,)), ("set_variation_by_name", ("Bold",)), ("setvaraxes", ([400],)),
    ("set_variation_by_axes", ([400],)),
]
FOREIGN_PROPERTIES = ["family", "style", "ascent", "descent", "height", "x_ppem", "y_ppem", "glyphs",
                      "font_format", "is_scalable"]


def test_every_method_refuses_a_foreign_thread():
    font = kern16()
    errors = {}

    def run():
        for name, args in FOREIGN_CALLS:
            try:
                getattr(font, name)(*args)
                errors[name] = None
            except Exception as e:  # noqa: BLE001 - the refusal is what is looked at
                errors[name] = e
        for name in FOREIGN_PROPERTIES:
            try:
                getattr(font, name)
                errors[name] = None
            except Exception as e:  # noqa: BLE001
                errors[name] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    names = [n for n, _ in FOREIGN_CALLS if hasattr(ImageFont, n)] + FOREIGN_PROPERTIES
    for name in names:
        assert isinstance(errors[name], RuntimeError), name
        assert "ImageFont is unsendable, but sent to another thread" in str(errors[name])
    assert font.getlength("A") == 640


def test_a_font_dropped_on_another_thread_is_released():
    box = [kern16()]
    t = threading.Thread(target=box.clear)
    t.start()
    t.join()
    assert box == []


# ---- the built-in font ------------------------------------------------------------------


def test_default_font_is_the_committed_subset():
    data = ImageFont.load_default()._source_bytes()
    assert data == open(DEFAULT_TTF, "rb").read()
    assert len(data) <= 262_144
    tt = TTFont(io.BytesIO(data))
    assert "kern" not in tt and "glyf" in tt
    family = tt["name"].getDebugName(1)
    assert family == "Quarne Default Sans"
    assert not any(word in str(n) for n in tt["name"].names if n.nameID in (1, 3, 4, 6)
                   for word in ("DejaVu", "Vera", "Bitstream"))
    cmap = tt.getBestCmap()
    dejavu = TTFont(DEJAVU).getBestCmap()
    extras = [0xA9, 0xAB, 0xB0, 0xB1, 0xB4, 0xB7, 0xBB, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x2039,
              0x203A, 0x2044, 0x2122, 0xFB01, 0xFB02]
    wanted = [c for c in list(range(0x20, 0x7F)) + list(range(0xA0, 0x100)) + extras if c in dejavu]
    assert [c for c in wanted if c not in cmap] == []
    assert os.path.exists(os.path.join(os.path.dirname(DEFAULT_TTF), "default_font.LICENSE"))


def test_default_font_inc_holds_the_file():
    inc = open(os.path.join(os.path.dirname(DEFAULT_TTF), "default_font_data.inc")).read()
    body = inc[inc.index("{") + 1:inc.rindex("}")]
    assert bytes(int(v, 16) for v in body.replace("\n", "").split(",") if v.strip()) == open(DEFAULT_TTF, "rb").read()


@pytest.mark.parametrize("size", [10, 13, 16, 37])
def test_default_font_metrics(size):
    tt = TTFont(DEFAULT_TTF)
    hhea, upm = tt["hhea"], tt["head"].unitsPerEm
    font = ImageFont.load_default(size)
    # Ascender up and descender down to whole pixels; the line height rounded.
    ascent = math.ceil(hhea.ascent * size / upm)
    descent = math.ceil(-hhea.descent * size / upm)
    height = math.floor((hhea.ascent - hhea.descent + hhea.lineGap) * size / upm + 0.5)
    assert font.getmetrics() == (font.ascent, font.descent) == (ascent, descent)
    assert font.height == height
    assert font.glyphs == tt["maxp"].numGlyphs
    assert font.get_name() == (font.family, font.style) == ("Quarne Default Sans", "Book")


# ---- measuring ----------------------------------------------------------------------------


def test_lengths_in_26_6_and_pixels():
    font = kern16()
    assert font.getlength("A") == 640
    assert font.getlength_with_options("A") == 10.0
    # V advances 500 units (8 px); the layout's kerning step for A-V at 16 px is -3/64.
    assert font.getlength("AV") == 640 - 3 + 512
    assert font.getlength_with_options("AV") == font.getlength("AV") / 64
    assert (font.getlength(""), font.getsize(""), font.getbbox_with_options("")) == (0, ((0, 0), (0, 0)),
                                                                                     (0.0, 0.0, 0.0, 0.0))


def test_getsize_offset_matches_the_box():
    font = ImageFont.load_default(16)
    for text in ("Hello", "AV", "gypsy", "\u00e9t\u00e9"):
        (w, h), (x, y) = font.getsize(text)
        box = font.getbbox_with_options(text)
        assert (x, y) == box[:2] and (w, h) == (box[2] - box[0], box[3] - box[1])


def test_bytes_are_latin1():
    font = ImageFont.load_default(16)
    assert font.getlength_with_options(b"\xe9") == font.getlength_with_options("\u00e9")
    assert font.getbbox_with_options(b"\xe9t\xe9") == font.getbbox_with_options("\u00e9t\u00e9")
    assert font.getlength_with_options(12) == font.getlength_with_options("12")
    for method in (font.getlength, font.getsize):
        err = raises(TypeError, "", method, b"A")
        assert "while processing 'text'" in err.__notes__


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"mode": 3}, TypeError, "while processing 'mode'"),
        ({"stroke_width": None}, TypeError, "while processing 'stroke_width'"),
        ({"anchor": 1}, TypeError, "while processing 'anchor'"),
        ({"features": []}, KeyError, ""),
        ({"features": "liga"}, KeyError, ""),
        ({"features": 5}, KeyError, ""),
        ({"direction": "rtl"}, KeyError, ""),
        ({"language": "en"}, KeyError, ""),
        ({"anchor": "xx"}, ValueError, "bad anchor specified: xx"),
    ],
)
def test_option_errors(kwargs, exc, text):
    font = kern16()
    with pytest.raises(exc) as info:
        font.getbbox_with_options(5, **kwargs)
    assert text in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_options_that_change_nothing():
    font = kern16()
    assert font.getbbox_with_options("AV", mode="") == font.getbbox_with_options("AV")
    assert font.getbbox_with_options("AV", features=None) == font.getbbox_with_options("AV")
    plain = font.getbbox_with_options("A")
    stroked = font.getbbox_with_options("A", stroke_width=True)
    assert stroked == (plain[0] - 1, plain[1] - 1, plain[2] + 1, plain[3] + 1)


def test_character_limit():
    font = kern16()
    font.getlength("A" * 1_000_000)
    for call in (font.getlength, font.getsize, font.getbbox_with_options, font.getlength_with_options,
                 font.getmask2_image_with_options, font.render_with_options, font.getmask_alpha_with_options):
        raises(ValueError, "too many characters in string", call, "A" * 1_000_001)
    raises(ValueError, "too many characters in string", font.get_transposed_mask_image, "A" * 1_000_001, None)


# ---- masks ---------------------------------------------------------------------------------


MASK_OPTIONS = [{}, {"mode": "1"}, {"mode": "RGBA"}, {"mode": "L"}, {"stroke_width": 1},
                {"stroke_width": 1, "stroke_filled": True}, {"anchor": "mm"}, {"ink": 0xFF0000},
                {"start": (0.5, 0)}, {"start": (0.25, 0.75), "mode": "RGBA", "ink": 7}]


@pytest.mark.parametrize("options", MASK_OPTIONS)
def test_latin1_bytes_and_str_render_alike(options):
    font = ImageFont.load_default(16)
    text = "Caf\u00e9 \u00c5"
    a_img, a_off = font.getmask2_image_with_options(text, **options)
    b_img, b_off = font.getmask2_image_with_options(text.encode("latin-1"), **options)
    assert a_off == b_off and a_img.mode == b_img.mode and a_img.size == b_img.size
    assert a_img.tobytes_unpacked() == b_img.tobytes_unpacked()
    if "stroke_filled" in options:
        return
    alpha = font.getmask_alpha_with_options(text, **options)
    assert alpha.mode == a_img.mode and alpha.tobytes_unpacked() == a_img.tobytes_unpacked()


def test_mask_modes_and_offsets():
    font = kern16()
    img, off = font.getmask2_image_with_options("AV")
    # A: 0..500 units wide and 750 high: 8 x 12 px, from the ascender line.
    assert img.mode == "L" and off == (0, 0) and img.size[1] == 16
    assert font.getmask2_image_with_options("AV", mode="RGBA")[0].mode == "RGBA"
    assert font.getmask2_image_with_options("AV", mode="rgba")[0].mode == "L"
    assert font.getmask2_image_with_options("AV", mode="1")[0].mode == "L"
    rendered = font.render_with_options("AV")
    assert rendered[1] == off and rendered[0].tobytes_unpacked() == img.tobytes_unpacked()
    same = font.getmask2_image_with_options("AV", has_args=True, has_kwargs=True)
    assert same[1] == off and same[0].tobytes_unpacked() == img.tobytes_unpacked()


@pytest.mark.parametrize("start", [[0, 0], (0, 0, 0), ("a", 0)])
def test_unusable_starts_fail_at_render(start):
    font = kern16()
    raises(TypeError, "render() argument 11 must be 2-item sequence, not float",
           font.getmask2_image_with_options, "A", start=start)


@pytest.mark.parametrize(
    "kwargs, name",
    [({"ink": "red"}, "ink"), ({"stroke_filled": None}, "stroke_filled"), ({"stroke_filled": 1}, "stroke_filled"),
     ({"has_args": 0}, "has_args")],
)
def test_mask_argument_errors(kwargs, name):
    err = raises(TypeError, "", kern16().getmask2_image_with_options, "A", **kwargs)
    assert f"while processing '{name}'" in err.__notes__


def test_zero_ink_is_no_ink():
    font = kern16()
    plain = font.getmask2_image_with_options("AV", start=(0.5, 0))
    zero = font.getmask2_image_with_options("AV", start=(0.5, 0), ink=0)
    assert plain[1] == zero[1] and plain[0].tobytes_unpacked() == zero[0].tobytes_unpacked()


def test_transposed_masks():
    font = kern16()
    plain = font.get_transposed_mask_image("AV", None)
    assert plain.mode == "L" and plain.tobytes_unpacked() == font.getmask_alpha_with_options("AV").tobytes_unpacked()
    turned = font.get_transposed_mask_image("AV", "ROTATE_90")
    assert turned.size == plain.size[::-1]
    w, h = plain.size
    src, dst = plain.tobytes_unpacked(), turned.tobytes_unpacked()
    # ROTATE_90 turns counter-clockwise: column x becomes row w - 1 - x.
    assert all(dst[(w - 1 - x) * h + y] == src[y * w + x] for y in range(h) for x in range(w))
    raises(ValueError, "Unknown transpose method: rotate_90", font.get_transposed_mask_image, "AV", "rotate_90")

    class Loud:
        def __str__(self):
            raise AssertionError("text read before orientation")

    err = raises(TypeError, "", font.get_transposed_mask_image, Loud(), 5)
    assert "while processing 'orientation'" in err.__notes__


# ---- metrics and properties ---------------------------------------------------------------


def test_scalable_properties():
    font = ImageFont.truetype(DEJAVU, 16)
    assert (font.x_ppem, font.y_ppem, font.is_scalable, font.font_format) == (16, 16, True, "TrueType")
    assert font.glyphs == TTFont(DEJAVU)["maxp"].numGlyphs
    assert ImageFont.truetype(TEXGYRE, 16).font_format == "CFF"
    with pytest.raises(AttributeError):
        font.ascent = 3
    raises(TypeError, "", font.getmetrics, 1)


def test_text_kern_metrics():
    # ascender 750, descender -250 units at 16 px: exactly 12 and 4 px.
    font = kern16()
    assert font.getmetrics() == (font.ascent, font.descent) == (12, 4)
    assert font.height == 16


# ---- variations ----------------------------------------------------------------------------

# wght 400 to 900; "A" advances 500 + (w - 400) * 4 / 5 units at 1,000 per em.
NAMED = os.path.join(FONTS, "named-instances.ttf")


@pytest.fixture(scope="module")
def three_instances(tmp_path_factory):
    """An 'fvar' font with instances Regular, Bold, Bold and axes whose ends
    are not whole numbers."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({0x41: "A"})
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0)), pen.lineTo((0, 700)), pen.lineTo((400, 700)), pen.lineTo((400, 0)), pen.closePath()
    fb.setupGlyf({".notdef": pen.glyph(), "A": pen.glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (500, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Three", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.setupFvar(
        [("wght", 100, 400, 900, "Weight"), ("TST1", -1.5, 0, 1, "Test One"), ("TST2", -0.5, 0, 0.5, "Test Two")],
        [{"location": {"wght": w, "TST1": 0, "TST2": 0}, "stylename": name}
         for name, w in (("Regular", 400), ("Bold", 700), ("Bold", 800))],
    )
    path = tmp_path_factory.mktemp("fonts") / "three.ttf"
    fb.save(str(path))
    return str(path)


def test_plain_fonts_have_no_variations():
    font = ImageFont.truetype(DEJAVU, 16)
    assert font.has_variations() is False
    for call, args in [(font.getvarnames, ()), (font.getvaraxes, ()), (font.get_variation_names, ()),
                       (font.get_variation_axes, ()), (font.set_variation_by_name, ("Bold",)),
                       (font.setvarname, (1,)), (font.setvaraxes, ([400],)), (font.set_variation_by_axes, ([400],))]:
        raises(OSError, "invalid argument", call, *args)


def test_names_and_axes(three_instances):
    font = ImageFont.truetype(three_instances, 16)
    tt = TTFont(three_instances)
    assert font.has_variations() is True
    raw = [tt["name"].getName(i.subfamilyNameID, 3, 1, 0x409).string for i in tt["fvar"].instances]
    assert font.getvarnames() == raw == ["Regular".encode("utf-16-be"), "Bold".encode("utf-16-be")] + \
        ["Bold".encode("utf-16-be")]
    assert font.get_variation_names() == [b"Regular", b"Bold"]
    expected = [(100, 400, 900, "Weight"), (-1, 0, 1, "Test One"), (0, 0, 0, "Test Two")]
    decoded = font.get_variation_axes()
    assert [list(d) for d in decoded] == [["minimum", "default", "maximum", "name"]] * 3
    assert [(d["minimum"], d["default"], d["maximum"], d["name"]) for d in decoded] == \
        [(a, b, c, n.encode()) for a, b, c, n in expected]
    assert [(d["minimum"], d["default"], d["maximum"], d["name"]) for d in font.getvaraxes()] == \
        [(a, b, c, n.encode("utf-16-be")) for a, b, c, n in expected]


def test_set_variation_by_name(three_instances):
    font = ImageFont.truetype(three_instances, 16)
    font.set_variation_by_name("Bold")
    assert font.style == "Bold" and font.getmetrics() == (font.ascent, font.descent)
    font.set_variation_by_name(b"Bold")
    for name in (99999, None, 1.5):
        # The host's words for a name it cannot encode, noting the argument.
        err = raises(AttributeError, "", font.set_variation_by_name, name)
        assert str(err) == f"'{type(name).__name__}' object has no attribute 'encode'"
        assert err.__notes__ == ["while processing 'name'"]
    raises(ValueError, "b'Light' is not in list", font.set_variation_by_name, "Light")
    raises(ValueError, "b'\ufffd' is not in list", font.set_variation_by_name, b"\xff")


def test_setters_move_the_outlines():
    font = ImageFont.truetype(NAMED, 10)

    def px(weight):  # the advance at 10 px, rounded to whole pixels, in 26.6
        return round((500 + (weight - 400) * 4 / 5) / 100) * 64

    light, heavy = px(400), px(900)
    assert font.getlength("A") == light
    font.set_variation_by_name("Bold")
    assert font.getlength("A") == px(700) and font.style == "Bold"
    # The value is clamped to the axis: saturated, NaN and tiny coordinates end at an end.
    for value, length in [(1e30, heavy), (-1e30, light), (float("nan"), light), (0.5, light), (900, heavy)]:
        font.setvaraxes((value,))
        assert font.getlength("A") == length, value
        assert font.getmetrics() == (font.ascent, font.descent)
    font.set_variation_by_axes([900.0])
    assert font.getlength("A") == heavy
    # The same name twice in a row changes nothing the second time.
    font.set_variation_by_name("Bold")
    assert font.getlength("A") == heavy
    font.setvarname(0)
    assert font.getlength("A") == light
    font.setvarname(4)
    assert font.style == "Heavy" and font.getlength("A") == px(800)


@pytest.mark.parametrize("n", [-1, 2**32, 5])
def test_setvarname_refuses_other_numbers(n):
    font = ImageFont.truetype(NAMED, 10)
    font.setvarname(2)
    before = font.getlength("A")
    raises(OSError, "invalid argument", font.setvarname, n)
    assert font.getlength("A") == before


@pytest.mark.parametrize(
    "method, axes, exc, note",
    [
        ("set_variation_by_axes", (400,), TypeError, None),
        ("set_variation_by_axes", ["400"], TypeError, None),
        ("setvaraxes", "400", TypeError, "axes"),
        ("setvaraxes", [None], TypeError, "axes"),
        ("setvarname", "1", TypeError, "instance_index"),
    ],
)
def test_axis_argument_errors(method, axes, exc, note):
    font = ImageFont.truetype(NAMED, 10)
    err = raises(exc, "argument must be a list" if note is None else "", getattr(font, method), axes)
    if note:
        assert f"while processing '{note}'" in err.__notes__


def test_setters_refuse_a_font_in_use():
    font = ImageFont.truetype(NAMED, 10)

    class Sneaky:
        def __str__(self):
            font.setvaraxes([900])
            return "A"

    raises(RuntimeError, "Already borrowed", font.getlength_with_options, Sneaky())
    assert font.getlength("A") == 500 * 64 // 100


@pytest.mark.parametrize("size", [float("inf"), 1e300, 1e-300])
def test_extreme_sizes_do_not_crash(size):
    try:
        font = ImageFont.load_default(size)
    except (ValueError, OSError):
        return
    font.getlength("A")
    font.getmask2_image_with_options("A")


@pytest.mark.parametrize(
    "kwargs",
    [{"stroke_width": float("nan")}, {"stroke_width": float("inf")}, {"stroke_width": 1e300},
     {"start": (float("nan"), 0)}, {"start": (1e300, -1e300)}, {"start": (float("inf"), 0)}],
)
def test_extreme_options_do_not_crash(kwargs):
    font = kern16()
    try:
        font.getmask2_image_with_options("AV", **kwargs)
    except (ValueError, OSError, MemoryError):
        pass


def grown_side(side, start):
    """A mask side widened by the start: side + ceil(start) in saturating
    signed 32-bit arithmetic, NaN adding nothing."""
    if math.isnan(start):
        return side
    grow = max(min(start, 2**31 - 1), -2**31)  # saturating before the ceiling
    return max(min(side + max(min(math.ceil(grow), 2**31 - 1), -2**31), 2**31 - 1), 0)


@pytest.mark.parametrize("start", [(float("nan"), float("inf")), (3e8, 0.0), (1e300, 1e300),
                                   (0.5, 1e9)])
@pytest.mark.parametrize("options", [{}, {"mode": "RGBA"}, {"stroke_width": 1.0}])
@pytest.mark.parametrize("text", ["AV", b"AV"])
def test_a_start_past_the_pixel_limit_is_named(start, options, text):
    font = kern16()
    w, h = font.getmask2_image_with_options(text, **options)[0].size
    sides = grown_side(w, start[0]), grown_side(h, start[1])
    text_of = str(raises(ValueError, "", font.getmask2_image_with_options, text, start=start,
                         **options))
    assert text_of == (f"start widens the mask to {sides[0]}\u00d7{sides[1]} pixels, "
                       "more than MAX_PIXELS (268435456)")


def test_a_face_without_names(tmp_path):
    tt = TTFont(TEXT_KERN)
    del tt["name"]
    path = tmp_path / "nameless.ttf"
    tt.save(str(path))
    font = ImageFont.truetype(str(path), 16)
    assert font.get_name() == (None, None) and (font.family, font.style) == (None, None)
    assert font.getlength("A") == 640
