"""The text methods of ImageDraw: argument conversion and its order, the font
chosen, where text lands, and the errors of the layout and drawing routines."""
import os
import threading

import numpy as np
import pytest

import _core_parallel as m

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
COLOUR = os.path.join(os.path.dirname(__file__), "..", "fixtures", "fonts", "colour-strikes.ttf")
LIBRAQM = "setting text direction, language or font features is not supported without libraqm"


def draw(mode="RGB", size=(60, 30)):
    return m.ImageDraw(m.Image.new(mode, size, 0), None)


def pixels(d):
    return d.image.tobytes_unpacked()


def font(size=16):
    return m.ImageFont.truetype(DEJAVU, size)


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as e:
        fn(*args, **kwargs)
    assert (e.value.args[0] if exc is KeyError else str(e.value)) == text
    return e.value


def assert_arg_error(exc, name, fn, *args, **kwargs):
    with pytest.raises(exc) as e:
        fn(*args, **kwargs)
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", []), e.value


def drawn(xy, text, method="text", mode="RGB", **kwargs):
    d = draw(mode)
    getattr(d, method)(xy, text, fill=None, font=font(), **kwargs)
    return pixels(d)


def test_text_drops_the_fractions_of_its_start():
    assert drawn((10.9, -3.7), "Hg") == drawn((10, -3), "Hg")
    assert drawn((10.9, -3.7), "Hg") != drawn((11, -4), "Hg")
    assert drawn((10, 3), "Hg") != pixels(draw())


@pytest.mark.parametrize("method, xy", [
    ("text", [1, 2]), ("text", (1, 2, 3)), ("text", (1, "a")), ("multiline_text", [1, 2]),
    ("textbbox", (1.0, 2)), ("textbbox", [1, 2]), ("multiline_textbbox", (1, 2.5)),
    ("textbbox", (2**31, 0)),
])
def test_xy_forms_refused(method, xy):
    d = draw()
    with pytest.raises((TypeError, OverflowError)) as e:
        getattr(d, method)(xy, "A")
    assert "while processing 'xy'" in e.value.__notes__


def test_textbbox_adds_the_start_to_the_font_box():
    f = font()
    for text in ("Hg", "A", b"A\xe9"):
        b = f.getbbox_with_options(text)
        assert draw().textbbox((5, 7), text, font=f) == (b[0] + 5, b[1] + 7, b[2] + 5, b[3] + 7)
    # The additions wrap in 32 bits.
    b = f.getbbox_with_options("A")
    assert draw().textbbox((2**31 - 1, 0), "A", font=f)[2] == (b[2] + 2**31 - 1) - 2**32


@pytest.mark.parametrize("text, same_as", [(12, "12"), (b"A\xe9", "A\xe9"), (12.5, "12.5")])
def test_text_argument_conversion(text, same_as):
    assert drawn((2, 2), text) == drawn((2, 2), same_as)
    f = font()
    assert draw().textlength(text, font=f) == draw().textlength(same_as, font=f)


def test_line_feeds_one_line_or_split():
    one = drawn((2, 0), "A\nB")
    assert one != drawn((2, 0), "A\nB", method="multiline_text")
    assert drawn((2, 0), "A\nB", method="multiline_text") != drawn((2, 0), "AB")


@pytest.mark.parametrize("kwargs", [
    {"features": 5}, {"features": []}, {"features": ["liga"]}, {"direction": "ltr"},
    {"direction": ""}, {"language": "en"},
])
@pytest.mark.parametrize("method", ["text", "multiline_text", "textbbox", "multiline_textbbox", "textlength"])
def test_shaping_requests_fail(method, kwargs):
    d = draw()
    args = ("A",) if method == "textlength" else ((0, 0), "A")
    raises(KeyError, LIBRAQM, getattr(d, method), *args, **kwargs)


def test_embedded_colour_is_checked_before_the_font():
    made = {}
    t = threading.Thread(target=lambda: made.setdefault("font", font()))
    t.start()
    t.join()
    foreign = made.pop("font")
    d = draw("L")
    text = "Embedded color supported only in RGB and RGBA modes"
    raises(ValueError, text, d.textlength, "A", font=foreign, embedded_color=True)
    raises(ValueError, text, d.textbbox, (0, 0), "A", font=foreign, embedded_color=True)
    raises(ValueError, text, d.text, (0, 0), "A", embedded_color=True)
    with pytest.raises(RuntimeError, match="unsendable"):
        d.textlength("A", font=foreign)
    assert draw("RGB").textlength("A", embedded_color=True) > 0


@pytest.mark.parametrize("method, name, kwargs", [
    ("text", "font", {"font": m.ZudFont.load_default()}),
    ("textlength", "font", {"font": 5}),
    ("textbbox", "stroke_width", {"stroke_width": None}),
    ("text", "embedded_color", {"embedded_color": None}),
    ("textbbox", "embedded_color", {"embedded_color": 1}),
    ("multiline_textbbox", "spacing", {"spacing": None}),
    ("multiline_textbbox", "align", {"align": None}),
    ("textbbox", "anchor", {"anchor": 5}),
    ("textlength", "font_size", {"font_size": "x"}),
    ("multiline_text", "spacing", {"spacing": 2**31}),
])
def test_argument_errors_name_the_parameter(method, name, kwargs):
    d = draw()
    args = ("A",) if method == "textlength" else ((0, 0), "A")
    with pytest.raises((TypeError, OverflowError)) as e:
        getattr(d, method)(*args, **kwargs)
    assert f"while processing '{name}'" in e.value.__notes__


def test_empty_text_reaches_the_routine_only_in_text():
    d = draw("L")
    before = pixels(d)
    d.multiline_text((0, 0), "", embedded_color=True)
    d.multiline_text((0, 0), "", direction="ltr")
    assert pixels(d) == before
    raises(ValueError, "Embedded color supported only in RGB and RGBA modes",
           d.text, (0, 0), "", embedded_color=True)
    raises(KeyError, LIBRAQM, d.text, (0, 0), "", direction="ltr")


def test_default_font_and_font_size():
    d = draw()
    ten, big = m.ImageFont.load_default(), m.ImageFont.load_default(24)
    assert d.textbbox((1, 2), "Hg") == d.textbbox((1, 2), "Hg") == d.textbbox((1, 2), "Hg", font=ten)
    assert d.textbbox((1, 2), "Hg", font_size=24) == d.textbbox((1, 2), "Hg", font=big)
    assert d.textlength("Hg") == ten.getlength_with_options("Hg")
    assert d.textlength("Hg", font_size=24) == big.getlength_with_options("Hg")
    assert d.multiline_textbbox((0, 0), "A\nB", font_size=24) == d.multiline_textbbox((0, 0), "A\nB", font=big)
    # A given font at font_size is a variant; the font itself is unchanged.
    f = font()
    assert d.textlength("Hg", font=f, font_size=24) == font(24).getlength_with_options("Hg")
    assert f.get_size() == 16.0
    e1 = draw()
    e1.multiline_text((0, 0), "Hg", font_size=24)
    e2 = draw()
    e2.multiline_text((0, 0), "Hg", font=big)
    assert pixels(e1) == pixels(e2) != pixels(draw())
    with pytest.raises(ValueError, match="^font size must be greater than 0, not 0"):
        d.textlength("A", font_size=0)


def test_multiline_spacing_and_align():
    d, f = draw(), font()
    assert (d.multiline_textbbox((0, 0), "A\nB", font=f, spacing=10)[3]
            == d.multiline_textbbox((0, 0), "A\nB", font=f)[3] + 6)
    assert d.multiline_textbbox((0, 0), "A\nBBBB", font=f, align="right")[0] == \
        d.multiline_textbbox((0, 0), "A\nBBBB", font=f, align="bogus")[0]
    a, b = draw(), draw()
    a.multiline_text((0, 0), "A\nB", font=f, spacing=None)
    b.multiline_text((0, 0), "A\nB", font=f, spacing=4)
    assert pixels(a) == pixels(b)


@pytest.mark.parametrize("anchor, text", [
    ("l", "anchor must be a 2 character string"),
    ("xx", "bad anchor specified: xx"),
])
def test_anchor_errors(anchor, text):
    d = draw()
    raises(ValueError, text, d.textbbox, (0, 0), "A", anchor=anchor)
    raises(ValueError, text, d.text, (0, 0), "A", anchor=anchor)


@pytest.mark.parametrize("method", ["text", "multiline_text", "textbbox", "multiline_textbbox", "textlength"])
def test_character_limit(method):
    d = draw(size=(4, 4))
    call = getattr(d, method)
    args = () if method == "textlength" else ((0, 0),)
    raises(ValueError, "too many characters in string", call, *args, "a" * 1_000_001)
    call(*args, " " * 1_000_000)


def test_reentry_is_refused():
    d = draw()

    class Sneaky:
        def __str__(self):
            d.textbbox((0, 0), "A")
            return "A"

    raises(RuntimeError, "Already borrowed", d.textlength, Sneaky())


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L", "1", "LA", "P", "CMYK", "I", "F"])
def test_text_composes_over_pending_drawing(mode):
    # A pending rectangle is computed first; the text lands on top of it.
    d = draw(mode)
    d.rectangle((0, 0, 59, 29), 7, None, 1)
    plain = pixels(d)
    d.text((2, 2), "Hg", font=font())
    after = pixels(d)
    assert after != plain
    again = draw(mode)
    again.rectangle((0, 0, 59, 29), 7, None, 1)
    again.text((2, 2), "Hg", font=font())
    assert pixels(again) == after
    # A text that lands outside changes nothing.
    d.text((500, 500), "Hg", font=font())
    assert pixels(d) == after


def test_fill_errors_and_default_ink():
    d = draw("L")
    with pytest.raises(TypeError, match="^color must be int"):
        d.text((0, 0), "A", fill=1.5j)
    white = m.ImageDraw(m.Image.new("L", (60, 30), 255), None)
    white.text((2, 2), "I", font=font(20))  # black: the default ink of "L"
    assert min(pixels(white)) == 0
    grey = draw("L")
    grey.text((2, 2), "I", fill=100, font=font(20))
    assert max(pixels(grey)) == 100


@pytest.mark.parametrize("method, kwargs", [
    ("text", {"stroke_width": float("nan")}), ("text", {"stroke_width": 1e300}),
    ("textbbox", {"stroke_width": float("inf")}), ("textbbox", {"stroke_width": -5.0}),
    ("textlength", {"font_size": float("nan")}), ("textlength", {"font_size": 1e300}),
    ("multiline_text", {"font_size": float("inf")}), ("text", {"xy": (float("nan"), float("inf"))}),
    ("text", {"xy": (1e300, -1e300)}),
])
def test_hostile_numbers_give_errors_or_results(method, kwargs):
    d = draw()
    xy = kwargs.pop("xy", (0, 0))
    args = ("A",) if method == "textlength" else (xy, "A")
    try:
        getattr(d, method)(*args, **kwargs)
    except (ValueError, OSError):
        pass
    assert len(pixels(d)) == 60 * 30 * 3


def test_nan_start_is_zero():
    assert drawn((float("nan"), float("nan")), "Hg") == drawn((0, 0), "Hg")


@pytest.mark.parametrize("name, signature, further", [
    ("text", "($self, xy, text, fill=None, font=None, direction=None, features=None, language=None, "
             "stroke_width=0.0, anchor=None, embedded_color=False)", ""),
    ("multiline_text", "($self, xy, text, fill=None, font=None, spacing=None, direction=None, features=None, "
                       "language=None, stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)", ""),
    ("textbbox", "($self, xy, text, font=None, direction=None, features=None, language=None, stroke_width=0.0, "
                 "anchor=None, embedded_color=False, font_size=None)",
     "Compute text bounding box. Loads default scalable font if font is None.\nReturns (left, top, right, bottom)."),
    ("textlength", "($self, text, font=None, direction=None, features=None, language=None, embedded_color=False, "
                   "font_size=None)", "Compute text length in pixels. Loads default scalable font if font is None."),
])
def test_docstrings(name, signature, further):
    method = getattr(m.ImageDraw, name)
    assert method.__text_signature__ == signature
    assert (method.__doc__ or "") == further


# Background, then an explicit ink, per mode; "RGBA/RGB" is an "RGBA" context over "RGB".
CANVAS = {
    "1": (0, 1), "L": (60, 180), "LA": ((50, 200), (180, 100)), "RGB": (0x336699, (200, 40, 90)),
    "RGBA": ((10, 20, 30, 100), (200, 40, 90, 128)), "RGBA/RGB": (0x336699, (200, 40, 90, 128)),
    "P": (2, 5), "I": (1000, 7),
}
SMALL = (64, 40)


def canvas(mode, size):
    image_mode, _, context_mode = mode.partition("/")
    d = m.ImageDraw(m.Image.new(context_mode or image_mode, size, CANVAS[mode][0]), image_mode if context_mode else None)
    return d


def array(d):
    im = d.image
    w, h = im.size
    return np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(h, w, -1)


def text_steps(mode, start):
    """Text calls with positions relative to the small canvas: from `start`
    on, and one fully inside."""
    ink = CANVAS[mode][1]
    f, big = font(), font(22)
    steps = [
        lambda d, o: d.text((o[0] + start[0], o[1] + start[1]), "Hg", font=f),
        lambda d, o: d.text((o[0] + 6, o[1] + 4), "Wq", fill=ink, font=big, stroke_width=2),
        lambda d, o: d.text((o[0] + start[0] - 3, o[1] + start[1] + 2), "ex", fill=ink, font=f, stroke_width=1),
    ]
    if mode.startswith("RGB"):
        colour = m.ImageFont.truetype(COLOUR, 16)
        steps += [
            lambda d, o: d.text((o[0] + start[0], o[1] + start[1]), "AB", fill=ink, font=colour, embedded_color=True),
            lambda d, o: d.text((o[0] + 20, o[1] + 10), "Ay", fill=ink, font=f, embedded_color=True,
                                stroke_width=1),
        ]
    return steps


@pytest.mark.parametrize("mode", list(CANVAS))
@pytest.mark.parametrize("corner", ["top-left", "bottom-right"])
def test_text_on_a_large_canvas_matches_a_small_one(mode, corner):
    # The small canvas sits in a corner of the large one, so text running
    # off its edges is cut where the large canvas cuts it too.
    large_size = (1200, 900)
    origin = (0, 0) if corner == "top-left" else (large_size[0] - SMALL[0], large_size[1] - SMALL[1])
    start = (-5, -7) if corner == "top-left" else (44, 28)
    small, large = canvas(mode, SMALL), canvas(mode, large_size)
    background = array(large).copy()
    for step in text_steps(mode, start):
        step(small, (0, 0))
        step(large, origin)
    assert small.image.mode == large.image.mode
    got, want = array(large), array(small)
    box = np.s_[origin[1]:origin[1] + SMALL[1], origin[0]:origin[0] + SMALL[0]]
    assert not np.array_equal(want, background[box])
    np.testing.assert_array_equal(got[box], want)
    got, background = got.copy(), background.copy()
    got[box] = background[box] = 0
    np.testing.assert_array_equal(got, background)


# Text, and bitmap stamping, which composes at once the same way.
AT_ONCE = {
    "text": lambda d, xy, ink: d.text(xy, "Hg", fill=ink, font=font()),
    "bitmap": lambda d, xy, ink: d.bitmap(xy, m.Image.new("L", (9, 5), 200), ink),
}


@pytest.mark.parametrize("mode", list(CANVAS) + ["PA", "I;16", "CMYK"])
@pytest.mark.parametrize("method", list(AT_ONCE))
def test_drawing_leaves_images_sharing_the_pixels_alone(mode, method):
    image_mode, _, context_mode = mode.partition("/")
    background, ink = CANVAS.get(mode, (90, None))
    source = m.Image.new(context_mode or image_mode, SMALL, background)
    copy = source.copy()
    before = source.tobytes_unpacked()
    d = m.ImageDraw(copy, image_mode if context_mode else None)
    draw_at = AT_ONCE[method]
    draw_at(d, (2, 2), ink)
    first = d.image
    first_bytes = first.tobytes_unpacked()
    assert first_bytes != before
    draw_at(d, (20, 10), ink)
    second = d.image.tobytes_unpacked()
    assert second != first_bytes
    # The image drawn on, its copy and the image handed out before stay as they were.
    assert source.tobytes_unpacked() == copy.tobytes_unpacked() == before
    assert first.tobytes_unpacked() == first_bytes
    # Drawing on the image handed out leaves the context's own alone, and the reverse.
    again = m.ImageDraw(first)
    draw_at(again, (30, 20), ink)
    assert d.image.tobytes_unpacked() == second
    assert first.tobytes_unpacked() == first_bytes
