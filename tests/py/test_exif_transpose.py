"""ops_exif_transpose on JPEG files carrying EXIF, checked with a parser of our own."""
import io
import struct

import pytest

import _core_parallel as m

Image = m.Image
SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8}
POINTERS = {34665, 34853, 40965}


def build(big, orientation=(3, 6), prefix=True, width=(3, 640)):
    """IFD0 (ImageWidth, Orientation, a description, a resolution, an Exif
    pointer), an Exif directory, and IFD1 with a thumbnail blob."""
    e = ">" if big else "<"
    out = bytearray((b"MM" if big else b"II") + struct.pack(e + "HI", 42, 8))

    def directory(entries):
        # entries: (tag, type, count, payload bytes or ("dir", entries) or ("blob", bytes))
        at = len(out)
        out.extend(struct.pack(e + "H", len(entries)))
        fields = []
        for tag, typ, count, payload in entries:
            fields.append(len(out) + 8)
            out.extend(struct.pack(e + "HHI", tag, typ, count) + b"\0" * 4)
        link = len(out)
        out.extend(b"\0" * 4)
        for field, (tag, typ, count, payload) in zip(fields, entries):
            if isinstance(payload, tuple) and payload[0] == "dir":
                out[field:field + 4] = struct.pack(e + "I", directory(payload[1])[0])
            elif isinstance(payload, tuple):  # a blob the entry points at
                out[field:field + 4] = struct.pack(e + "I", len(out))
                out.extend(payload[1])
            elif len(payload) <= 4:
                out[field:field + 4] = payload.ljust(4, b"\0")
            else:
                out[field:field + 4] = struct.pack(e + "I", len(out))
                out.extend(payload)
        return at, link

    def u16(v):
        return struct.pack(e + "H", v)

    exif_dir = [(33434, 5, 1, struct.pack(e + "II", 1, 250)), (37510, 7, 10, b"ASCII\0\0\0hi")]
    ifd0 = [(256, width[0], 1, u16(width[1]) if width[0] == 3 else struct.pack(e + "I", width[1]))]
    if orientation:
        typ, value = orientation
        ifd0.append((274, typ, 1, u16(value) if typ == 3 else struct.pack(e + "I", value)))
    ifd0 += [(270, 2, 12, b"hello world\0"), (282, 5, 1, struct.pack(e + "II", 72, 1)),
             (34665, 4, 1, ("dir", exif_dir))]
    thumb = bytes(range(40))
    _, link0 = directory(ifd0)
    ifd1_at = len(out)
    out[link0:link0 + 4] = struct.pack(e + "I", ifd1_at)
    directory([(513, 4, 1, ("blob", thumb)), (514, 4, 1, struct.pack(e + "I", len(thumb)))])
    return (b"Exif\0\0" if prefix else b"") + bytes(out)


def parse(block):
    """Every directory's entries as {path: (type, count, value bytes)}, the
    data of offset/length pairs resolved, and the byte order."""
    if block.startswith(b"Exif\0\0"):
        block = block[6:]
    e = ">" if block[:2] == b"MM" else "<"
    assert struct.unpack(e + "H", block[2:4])[0] == 42
    found = {}

    def walk(at, path, depth=0):
        n = struct.unpack(e + "H", block[at:at + 2])[0]
        entries = {}
        for i in range(n):
            tag, typ, count, raw = struct.unpack(e + "HHI4s", block[at + 2 + 12 * i:at + 14 + 12 * i])
            size = SIZES[typ] * count
            value = raw[:size] if size <= 4 else block[struct.unpack(e + "I", raw)[0]:][:size]
            assert len(value) == size
            entries[tag] = (typ, count, value)
            if tag in POINTERS:
                walk(struct.unpack(e + "I", value)[0], path + (tag,), depth + 1)
            else:
                found[path + (tag,)] = (typ, count, value)
        if 513 in entries:
            offset = struct.unpack(e + "I", entries[513][2])[0]
            length = struct.unpack(e + "I", entries[514][2])[0]
            found[path + (513,)] = ("data", block[offset:offset + length])
        nxt = struct.unpack(e + "I", block[at + 2 + 12 * n:at + 6 + 12 * n])[0]
        if nxt and depth == 0:
            walk(nxt, path + ("next",), depth)
    walk(struct.unpack(e + "I", block[4:8])[0], ())
    return e, found


def jpeg_with(exif, size=(4, 2)):
    w, h = size
    pixels = bytes((x * 60 + y * 20 + c * 5) % 256 for y in range(h) for x in range(w) for c in range(3))
    src = Image.frombytes("RGB", size, pixels)
    return Image.open(io.BytesIO(m._jpeg_encode(src, quality=95, exif=exif)))


@pytest.mark.parametrize("big", [False, True])
def test_orientation_six_turns_and_strips(big):
    prefix = True  # a JPEG's EXIF segment always has it; the bare structure is covered in C++
    block = build(big, prefix=prefix)
    im = jpeg_with(block)
    out = m.ops_exif_transpose(im)
    assert out.size == (2, 4) and im.size == (4, 2)
    assert out.getexif().startswith(b"Exif\0\0") == prefix
    order, before = parse(block)
    _, after = parse(out.getexif())
    assert (274,) in before and (274,) not in after
    width = after.pop((256,))
    assert width == (4, 1, struct.pack(order + "I", 640))  # SHORT became LONG
    del before[(274,)], before[(256,)]
    assert after == before  # every other value, sub-directory and blob unchanged
    # The pixels are the turned ones, already computed.
    assert out.tobytes_unpacked() == im.transpose(4).tobytes_unpacked()


def test_in_place_and_copies():
    im = jpeg_with(build(False))
    assert m.ops_exif_transpose(im, in_place=True) is None
    assert im.size == (2, 4)
    for orientation in (None, (3, 0), (3, 1), (3, 9)):
        im = jpeg_with(build(False, orientation=orientation))
        copy = m.ops_exif_transpose(im)
        assert copy.size == (4, 2) and copy.format is None and copy.getexif() == im.getexif()
        assert m.ops_exif_transpose(im, in_place=True) is None and im.size == (4, 2)
    plain = Image.new("RGB", (4, 2), 0)
    assert m.ops_exif_transpose(plain).size == (4, 2)
    with pytest.raises(TypeError, match="in_place"):
        m.ops_exif_transpose(plain, in_place=None)


def test_long_orientation_in_either_order():
    for big in (False, True):
        out = m.ops_exif_transpose(jpeg_with(build(big, orientation=(4, 6))))
        assert out.size == (2, 4)


def test_hostile_blocks_never_crash():
    good = build(False)
    body = good[6:]
    cases = [body[:n] for n in range(0, len(body), 7)]
    cases += [body[:8] + b"\xff\xff" + body[10:]]  # an entry table far longer than the block
    cases += [body[:4] + struct.pack("<I", 0xFFFFFFF0) + body[8:]]  # first directory out of range
    for i in range(10, len(body) - 4, 5):  # one field at a time set to a huge offset
        cases.append(body[:i] + b"\xf0\xff\xff\x7f" + body[i + 4:])
    for case in cases:
        im = jpeg_with(case)
        out = m.ops_exif_transpose(im)
        assert out.size in ((4, 2), (2, 4))
        if out.size == (2, 4):
            parse(out.getexif())  # whatever survived reads back cleanly


@pytest.mark.parametrize("big", [False, True])
def test_exiftool_reads_the_same_tags(big, tmp_path):
    import json
    import shutil
    import subprocess

    if not shutil.which("exiftool"):
        pytest.skip("exiftool is not installed")

    def tags(block):
        path = tmp_path / "block.exif"
        path.write_bytes(block[6:])
        out = subprocess.run(["exiftool", "-j", "-a", "-G1", "-n", "-b", "-IFD0:all", "-ExifIFD:all",
                              "-IFD1:all", str(path)], check=True, capture_output=True, text=True).stdout
        found = json.loads(out)[0]
        found.pop("SourceFile")
        found.pop("IFD1:ThumbnailOffset")  # where the thumbnail lies, which moves
        return found

    block = build(big)
    before = tags(block)
    after = tags(m.ops_exif_transpose(jpeg_with(block)).getexif())
    assert before.pop("IFD0:Orientation") == 6
    assert after == before and "IFD1:ThumbnailImage" in after
