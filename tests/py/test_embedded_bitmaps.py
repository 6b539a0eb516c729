"""Bitmap-only TrueType fonts draw their strikes: text drawn at a strike's
size is fontTools' reading of the strike's images, each placed by its own
metrics, and an image in a format the engine does not decode fails the call
instead of drawing nothing."""
import struct

import pytest

import _core_parallel as m

fontTools = pytest.importorskip("fontTools.ttLib")

WINE = "/usr/share/wine/fonts/"
TEXT = "Hello, World"


def strikes(name):
    font = fontTools.TTFont(WINE + name)
    return [(name, s.bitmapSizeTable.ppemY) for s in font["EBLC"].strikes]


def peer_drawing(path, ppem, ascent, width, height):
    """The text's pixels from fontTools' images and metrics, pen from 0,
    each image's top at the ascent minus its bearing; and the pen's end."""
    font = fontTools.TTFont(path)
    cmap = font.getBestCmap()
    index = [s.bitmapSizeTable.ppemY for s in font["EBLC"].strikes].index(ppem)
    strike, images = font["EBLC"].strikes[index], font["EBDT"].strikeData[index]
    subtable = {n: sub for sub in strike.indexSubTables for n in sub.names}
    pixels, pen = bytearray(width * height), 0
    for ch in TEXT:
        name = cmap[ord(ch)]
        metrics = getattr(subtable[name], "metrics", None) or images[name].metrics
        big = hasattr(metrics, "horiAdvance")
        bx, by, adv = ((metrics.horiBearingX, metrics.horiBearingY, metrics.horiAdvance) if big
                       else (metrics.BearingX, metrics.BearingY, metrics.Advance))
        for r in range(metrics.height):
            row = images[name].getRow(r, bitDepth=1, metrics=metrics)
            for c in range(metrics.width):
                if row[c // 8] >> (7 - c % 8) & 1:
                    pixels[(ascent - by + r) * width + pen + bx + c] = 255
        pen += adv
    return bytes(pixels), pen


@pytest.mark.parametrize("name, ppem", strikes("ms_sans_serif.ttf") + strikes("small_fonts.ttf")
                         + strikes("system.ttf"))
def test_text_at_a_strike_size_is_the_strike(name, ppem):
    font = m.ImageFont.truetype(WINE + name, ppem)
    width, height = 200, 60
    draw = m.ImageDraw(m.Image.new("L", (width, height), 0), None)
    draw.text((0, 0), TEXT, fill=255, font=font)
    expected, pen = peer_drawing(WINE + name, ppem, font.getmetrics()[0], width, height)
    assert draw.image.tobytes_unpacked() == expected
    assert font.getlength(TEXT) == pen * 64


def test_an_undecoded_image_format_fails_draw_and_length(tmp_path):
    """Every index subtable of ms_sans_serif's strikes patched to image
    format 4 (compressed), which no strike decodes."""
    path = WINE + "ms_sans_serif.ttf"
    data = bytearray(open(path, "rb").read())
    eblc = fontTools.TTFont(path).reader.tables["EBLC"].offset
    for k in range(struct.unpack_from(">I", data, eblc + 4)[0]):
        array, count = struct.unpack_from(">I4xI", data, eblc + 8 + 48 * k)
        for i in range(count):
            sub = eblc + array + struct.unpack_from(">4xI", data, eblc + array + 8 * i)[0]
            struct.pack_into(">H", data, sub + 2, 4)
    patched = tmp_path / "patched.ttf"
    patched.write_bytes(bytes(data))
    font = m.ImageFont.truetype(str(patched), 13)
    for call in (lambda: font.getmask2_image_with_options("Hello"), lambda: font.getlength("Hello"),
                 lambda: m.ImageDraw(m.Image.new("L", (60, 20), 0), None).text((0, 0), "Hello", font=font)):
        with pytest.raises(OSError) as e:
            call()
        assert str(e.value) == "unsupported glyph image format"
