import os
import struct
import sys
import threading

import pytest

import _core_parallel as m
from pngmake import png

ZudFont = m.ZudFont
DATA = os.path.join(os.path.dirname(__file__), "..", "..", "src", "quarne", "font", "data")

# Glyph records: advance dx, dy; destination box; source box in the sheet.
# "A" copies the 2x2 block at the sheet's left, "B" the 1x2 column at x=2
# and moves the pen down a row.
RECORDS = {65: (3, 0, 0, -2, 2, 0, 0, 0, 2, 2), 66: (2, 1, 0, -1, 1, 1, 2, 0, 3, 2)}
SHEET = bytes([10, 20, 30, 40, 50, 60])  # 3x2 grey
# "AB" on a 5x3 mask, baseline at row 2.
AB_MASK = bytes([10, 20, 0, 0, 0,
                 40, 50, 0, 30, 0,
                 0, 0, 0, 60, 0])


def metrics(records=RECORDS, info=(b"info one\n", b"two\n")):
    table = bytearray(5120)
    for code, rec in records.items():
        table[code * 20:code * 20 + 20] = struct.pack(">10h", *rec)
    return b"ZUDfont\n;;;;;;10;\n" + b"".join(info) + b"DATA\n" + bytes(table)


def grey_png(width=3, height=2, pixels=SHEET):
    return png(width, height, 0, [pixels[y * width:(y + 1) * width] for y in range(height)])


def rgb_png():
    return png(1, 1, 2, [b"\x01\x02\x03"])


def grey_gif(width=3, height=2, pixels=SHEET):
    path = os.path.join("/tmp", f"zud-{os.getpid()}-{threading.get_ident()}.gif")
    m.Image.frombytes("L", (width, height), pixels).save(path, "GIF")
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def write_font(folder, name="font.zud", metrics_bytes=None, **sheets):
    """sheets: ext=bytes, e.g. png=..., gif=..."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_bytes(metrics() if metrics_bytes is None else metrics_bytes)
    base = str(path)
    base = base[:base.rindex(".")] if "." in name else base
    for ext, data in sheets.items():
        with open(f"{base}.{ext}", "wb") as f:
            f.write(data)
    return str(path)


def pixels(im):
    return im.tobytes_unpacked()


# --- sheet search ---------------------------------------------------------

@pytest.mark.parametrize("sheets, used, mask", [
    ({"png": grey_png(), "gif": grey_gif(), "pbm": b"P1 3 2 0 0 0 0 0 0"}, "png", AB_MASK),
    # A GIF whose palette is the grey ramp 0..7 opens as "L".
    ({"png": rgb_png(), "gif": grey_gif(4, 2, bytes(range(8)))}, "gif",
     bytes([0, 1, 0, 0, 0, 4, 5, 0, 2, 0, 0, 0, 0, 6, 0])),
    ({"png": rgb_png(), "pbm": b"P1 3 2 0 1 0 1 0 1"}, "pbm",
     bytes([255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0])),
    ({"gif": b"not an image", "pbm": b"P1 3 2 1 1 1 1 1 1"}, "pbm", bytes(15)),
])
def test_sheet_extensions_are_tried_in_order(tmp_path, sheets, used, mask):
    path = write_font(tmp_path / used, **sheets)
    f = ZudFont.load(path)
    assert f.file == path[:-4] + "." + used
    im = f.getmask("AB")
    assert (im.size, pixels(im)) == ((5, 3), mask)
    assert im.mode == ("1" if used == "pbm" else "L")


@pytest.mark.parametrize("name, base", [
    ("small.zud", "small"), ("a.b.zud", "a.b"), ("name.", "name"), (".hidden", ".hidden"),
    ("plain", "plain"), (".x.zud", ".x"),
])
def test_missing_sheet_names_the_base_path(tmp_path, name, base):
    path = write_font(tmp_path, name)
    with pytest.raises(OSError) as e:
        ZudFont.load(path)
    assert type(e.value) is OSError
    assert str(e.value) == f"cannot find glyph data file {tmp_path}/{base}.{{gif|pbm|png}}"


def test_missing_metrics_file_is_file_not_found(tmp_path):
    (tmp_path / "font.png").write_bytes(grey_png())
    with pytest.raises(FileNotFoundError):
        ZudFont.load(str(tmp_path / "font.zud"))


@pytest.mark.parametrize("metrics_bytes, exc, text", [
    (b"ZUDfonx\n" + bytes(5200), SyntaxError, "Not a ZUDfont file"),
    (metrics()[:-1], ValueError, "descriptor table has wrong size"),
])
def test_metrics_errors_are_raised(tmp_path, metrics_bytes, exc, text):
    path = write_font(tmp_path, metrics_bytes=metrics_bytes, png=grey_png())
    with pytest.raises(exc, match=text):
        ZudFont.load(path)


# --- the load cache -------------------------------------------------------

def decodes():
    return m._codec_decode_count()


def loads_decoding(path):
    before = decodes()
    f = ZudFont.load(path)
    return f, decodes() - before


def test_second_load_of_the_same_files_decodes_nothing(tmp_path):
    a = write_font(tmp_path / "a", png=grey_png())
    a_copy = write_font(tmp_path / "copy", "other.fnt", png=grey_png())
    b = write_font(tmp_path / "b", png=grey_png(pixels=bytes([1, 2, 3, 4, 5, 6])))
    first, n = loads_decoding(a)
    assert n == 1
    again, n = loads_decoding(a)
    assert n == 0 and pixels(again.getmask("AB")) == pixels(first.getmask("AB")) == AB_MASK
    same, n = loads_decoding(a_copy)
    assert n == 0 and same.file == str(tmp_path / "copy" / "other.png")
    assert same.info == [b"info one\n", b"two\n"]
    _, n = loads_decoding(b)
    assert n == 1
    _, n = loads_decoding(a)  # replaced by b meanwhile
    assert n == 1


@pytest.mark.parametrize("width, height, remembered", [
    (256, 256, True), (257, 256, False), (65536, 1, True), (65537, 1, False)])
def test_only_sheets_below_65537_pixels_are_remembered(tmp_path, width, height, remembered):
    path = write_font(tmp_path, png=grey_png(width, height, bytes(width * height)))
    loads_decoding(path)
    _, n = loads_decoding(path)
    assert n == (0 if remembered else 1)


@pytest.mark.parametrize("total, remembered", [(131_072, True), (131_073, False)])
def test_files_up_to_131072_bytes_together_are_remembered(tmp_path, total, remembered):
    sheet = grey_png()
    pad = total - len(metrics(info=[])) - len(sheet) - 1
    path = write_font(tmp_path, metrics_bytes=metrics(info=[b"#" * pad + b"\n"]), png=sheet)
    loads_decoding(path)
    _, n = loads_decoding(path)
    assert n == (0 if remembered else 1)


def test_large_files_are_neither_looked_up_nor_remembered(tmp_path):
    small = write_font(tmp_path / "s", png=grey_png())
    big = write_font(tmp_path / "b", metrics_bytes=metrics(info=[b"#" * 131_072 + b"\n"]),
                     png=grey_png())
    loads_decoding(small)
    for _ in range(2):
        f, n = loads_decoding(big)
        assert n == 1 and f.info == [b"#" * 131_072 + b"\n"]
    _, n = loads_decoding(small)
    assert n == 0


def test_copy_of_the_default_files_loads_as_the_default(tmp_path):
    with open(os.path.join(DATA, "default_zudfont.zudfont"), "rb") as f:
        zud = f.read()
    with open(os.path.join(DATA, "default_zudfont.png"), "rb") as f:
        sheet = f.read()
    assert len(zud) == 5143
    path = write_font(tmp_path, "any.name", metrics_bytes=zud, png=sheet)
    f, n = loads_decoding(path)
    assert n == 0 and f.file == str(tmp_path / "any.png")
    d = ZudFont.load_default()
    text = "Hello, w\u00f6rld"
    assert f.getsize(text) == d.getsize(text)
    assert pixels(f.getmask(text)) == pixels(d.getmask(text))


# --- PBM sheets -----------------------------------------------------------

# Glyph "A" copies the two pixels of a 2x1 sheet.
PBM_RECORDS = {65: (2, 0, 0, -1, 2, 0, 0, 0, 2, 1)}


@pytest.mark.parametrize("sheet, mask", [
    (b"P1 2 1 0 1", bytes([255, 0])),
    (b"P1\n# comment\n2 # width\n1\n0\n1 # trailing", bytes([255, 0])),
    (b"P1 +2 1 0 1 0 0 0", bytes([255, 0])),
    (b"P4 2 1\n\x40surplus", bytes([255, 0])),
    (b"P4\n#c\n2 1 \x80", bytes([0, 255])),
    (b"P1 2 1 01", None),
    (b"P1 2 1 0", None),
    (b"P1 2 1 0 2", None),
    (b"P4 2 1\n", None),
    (b"P4 2 1", None),
    (b"P1 0 1 0", None),
    (b"P1 -3 1 0", None),
    (b"P1 2", None),
    (b"P1x 2 1 0 1", None),
])
def test_pbm_sheets(tmp_path, sheet, mask):
    path = write_font(tmp_path, metrics_bytes=metrics(PBM_RECORDS), pbm=sheet)
    if mask is None:
        with pytest.raises(OSError, match="cannot find glyph data file"):
            ZudFont.load(path)
        return
    im = ZudFont.load(path).getmask("A")
    assert (im.mode, im.size, pixels(im)) == ("1", (2, 1), mask)


def test_short_p4_raster_after_crlf_loads_but_cannot_draw(tmp_path):
    path = write_font(tmp_path, metrics_bytes=metrics(PBM_RECORDS), pbm=b"P4 9 2\r\n\x00")
    f = ZudFont.load(path)
    assert f.getsize("AA") == (4, 1)
    for _ in range(2):
        with pytest.raises(SystemError, match="<method 'getmask' of 'ImagingFont' objects> "
                                              "returned a result with an exception set"):
            f.getmask("A")
    assert f.getmask("").size == (0, 1)


# --- load_path ------------------------------------------------------------

def test_load_path_searches_sys_path(tmp_path, monkeypatch):
    good = write_font(tmp_path / "good", png=grey_png())
    monkeypatch.setattr(sys, "path", [str(tmp_path / "empty"), str(tmp_path / "good") + "/"])
    f = ZudFont.load_path("font.zud")
    assert f.file == str(tmp_path / "good" / "font.png")
    monkeypatch.setattr(sys, "path", ["", str(tmp_path)])
    monkeypatch.chdir(tmp_path / "good")
    assert ZudFont.load_path("font.zud").file == "font.png"
    monkeypatch.setattr(sys, "path", [])
    with pytest.raises(OSError) as e:
        ZudFont.load_path(good)
    assert str(e.value) == (f'cannot find font file "{good}" in sys.path, '
                            f'did you mean ImageFont.load("{good}") instead?')


def test_load_path_failures(tmp_path, monkeypatch):
    no_sheet = write_font(tmp_path / "nosheet")
    monkeypatch.setattr(sys, "path", [str(tmp_path), "/nonexistent"])
    with pytest.raises(OSError) as e:
        ZudFont.load_path(no_sheet)
    assert str(e.value).endswith(f', did you mean ImageFont.load("{no_sheet}") instead?')
    with pytest.raises(OSError) as e:
        ZudFont.load_path("missing.zud")
    assert type(e.value) is OSError
    assert str(e.value) == 'cannot find font file "missing.zud" in sys.path'
    write_font(tmp_path / "bad", metrics_bytes=b"not a font\n", png=grey_png())
    write_font(tmp_path / "good", png=grey_png())
    monkeypatch.setattr(sys, "path", [str(tmp_path / "bad"), str(tmp_path / "good")])
    with pytest.raises(SyntaxError, match="Not a ZUDfont file"):
        ZudFont.load_path("font.zud")
    monkeypatch.setattr(sys, "path", [str(tmp_path / "good"), 5])
    with pytest.raises(TypeError):
        ZudFont.load_path("font.zud")


@pytest.mark.parametrize("method", [ZudFont.load, ZudFont.load_path])
@pytest.mark.parametrize("arg", [b"font.zud", 3, None])
def test_filename_must_be_str(method, arg):
    with pytest.raises(TypeError) as e:
        method(arg)
    assert e.value.__notes__ == ["while processing 'filename'"]


# --- the font object ------------------------------------------------------

@pytest.fixture
def grey_font(tmp_path):
    return ZudFont.load(write_font(tmp_path, png=grey_png()))


@pytest.fixture
def bilevel_font(tmp_path):
    sheet = png(3, 2, 0, [b"\x40", b"\xa0"], bit_depth=1)  # 0 1 0 / 1 0 1
    return ZudFont.load(write_font(tmp_path, png=sheet))


def test_measures(grey_font):
    f = grey_font
    for text in ["AB", b"AB", bytearray(b"AB"), [65, 66]]:
        assert f.getsize(text) == (5, 3)
        assert f.getbbox(text) == (0, 0, 5, 3)
        assert f.getlength(text) == 5
    assert f.getsize("") == (0, 3) and f.getbbox("") == (0, 0, 0, 3) and f.getlength("") == 0
    # Nothing after a NUL is measured or drawn.
    assert f.getlength("AB\0AAAA") == 5 and f.getlength(b"A\0B") == 3
    assert pixels(f.getmask("AB\0A")) == AB_MASK
    # Glyphs without a record have no advance.
    assert f.getlength("xyz\u00ff") == 0


def test_masks_of_grey_and_bilevel_sheets(grey_font, bilevel_font):
    im = grey_font.getmask("AB")
    assert (im.mode, im.size, pixels(im)) == ("L", (5, 3), AB_MASK)
    im = bilevel_font.getmask("AB")
    assert (im.mode, im.size) == ("1", (5, 3))
    assert pixels(im) == bytes([0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0])
    for f, mode in [(grey_font, "L"), (bilevel_font, "1")]:
        empty = f.getmask("")
        assert (empty.mode, empty.size) == (mode, (0, 3))
        assert pixels(f.getmask("AB", "RGB")) == pixels(f.getmask("AB", mode=""))


def test_clipping_at_the_mask_edges(tmp_path):
    # "C" draws its 2x2 box one pixel left of the pen and two rows down.
    recs = {67: (1, 0, -1, 1, 1, 3, 0, 0, 2, 2), 68: (1, 0, 0, -1, 1, 0, 0, 0, 1, 1)}
    f = ZudFont.load(write_font(tmp_path, metrics_bytes=metrics(recs), png=grey_png()))
    assert f.getsize("CD") == (2, 4)  # baseline 1, lowest edge 3
    im = f.getmask("CD")
    # C: columns -1..0, rows 2..3 of the mask; only column 0 lands.
    assert pixels(im) == bytes([0, 10, 0, 0, 20, 0, 50, 0])


@pytest.mark.parametrize("call", ["getsize", "getbbox", "getlength", "getmask"])
def test_text_errors(grey_font, call):
    f = getattr(grey_font, call)
    with pytest.raises(UnicodeEncodeError) as e:
        f("AB\u0100x")
    assert (e.value.encoding, e.value.object, e.value.start, e.value.end, e.value.reason) == (
        "latin-1", "AB\u0100x", 2, 3, "ordinal not in range(256)")
    # The same text as UTF-8 bytes is taken byte by byte.
    assert grey_font.getlength("AB\u0100x".encode()) == 5
    f("\0" * 1_000_000)
    for text in ["A" * 1_000_001, b"\0" * 1_000_001]:
        with pytest.raises(ValueError, match="^too many characters in string$"):
            f(text)
    # The byte-vector conversion's own errors, naming no parameter.
    for text, error, message in [
        (5, TypeError, "a bytes-like object is required, not 'int'"),
        ([65, 256], ValueError, "byte must be in range(0, 256)"),
    ]:
        with pytest.raises(error) as e:
            f(text)
        assert (str(e.value), getattr(e.value, "__notes__", None)) == (message, None)
    with pytest.raises(UnicodeEncodeError if call == "getlength" else TypeError):
        f("\ud800")


def test_getmask_mode_must_be_a_str(grey_font):
    for mode in [None, 1, b"L"]:
        with pytest.raises(TypeError) as e:
            grey_font.getmask(5, mode)
        assert e.value.__notes__ == ["while processing 'mode'"]


def test_width_overflow(tmp_path):
    f = ZudFont.load(write_font(tmp_path, metrics_bytes=metrics({65: (32767,) + (0,) * 9}),
                                png=grey_png()))
    assert f.getlength("A" * 65538) == 2**31 - 2
    for call in [f.getlength, f.getsize, f.getmask]:
        with pytest.raises(ValueError, match="^ZUDfont text width overflow$"):
            call("A" * 65539)


@pytest.mark.parametrize("rec, text, exc, message", [
    ((-1,) + (0,) * 9, "A", ValueError, "ZUDfont text width is negative"),
    ((1, 0, 0, 0, 0, 0, 0, 0, 0, 0), "A", SystemError, "returned a result with an exception set"),
    ((1, 0, 0, -1, 2, 0, 0, 0, 1, 1), "A", SystemError, "returned a result with an exception set"),
])
def test_getmask_failures(tmp_path, rec, text, exc, message):
    f = ZudFont.load(write_font(tmp_path, metrics_bytes=metrics({65: rec}), png=grey_png()))
    with pytest.raises(exc, match=message):
        f.getmask(text)


def test_default_font():
    f = ZudFont.load_default()
    assert f.file is None and f.info == []
    a, b = f.getmask("Hello"), ZudFont.load_default().getmask("Hello")
    assert a.mode == "1" and a.size == f.getsize("Hello") == (30, f.getsize("")[1])
    assert pixels(a) == pixels(b) and any(pixels(a))


def test_class_surface():
    with pytest.raises(TypeError, match="cannot create '_core_parallel.ZudFont' instances"):
        ZudFont()
    assert [n for n in vars(ZudFont) if not n.startswith("__")] == [
        "load", "load_path", "load_default", "file", "info", "getsize", "getbbox", "getlength",
        "getmask"]
    assert ZudFont.getmask.__text_signature__ == '($self, text, mode="")'
    assert ZudFont.load.__text_signature__ == "(filename)"
    with pytest.raises(AttributeError):
        ZudFont.load_default().file = "x"


def test_other_threads_are_refused():
    f = ZudFont.load_default()
    calls = [lambda: f.getsize("A"), lambda: f.getmask("A"), lambda: f.info, lambda: f.file,
             lambda: f.getlength("A"), lambda: f.getbbox("A")]
    errors = []

    def run():
        for call in calls:
            try:
                call()
                errors.append(None)
            except RuntimeError as e:
                errors.append(str(e))
        # A font made here is this thread's; it may be dropped anywhere.
        errors.append(ZudFont.load_default().getlength("AB"))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert errors == ["ZudFont is unsendable, but sent to another thread"] * len(calls) + [12]
    assert f.getlength("A") == 6


def test_font_dropped_on_another_thread_is_released_quietly(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    box = [ZudFont.load_default()]
    t = threading.Thread(target=box.clear)
    t.start()
    t.join()
    assert box == [] and reported == []
