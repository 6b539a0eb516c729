import errno
import io
import os
import pathlib

import pytest

import _core_parallel as m
from pngmake import png, rgb_png, truncated_rgb_png

Image = m.Image


def encoder_available(fmt):
    try:
        Image.new("L", (1, 1)).save(io.BytesIO(), fmt)
        return True
    except OSError as e:
        if "not available" in str(e):
            return False
        raise


@pytest.fixture
def rgb_file(tmp_path):
    data, pixels = rgb_png()
    p = tmp_path / "a.png"
    p.write_bytes(data)
    return p, pixels


# ---- open ----

def test_open_path_forms_give_an_undecoded_image(rgb_file):
    p, pixels = rgb_file
    for fp in (str(p), os.fsencode(p), p, io.BytesIO(p.read_bytes())):
        im = Image.open(fp)
        assert (im.mode, im.size, im.format) == ("RGB", (3, 2), "PNG")
        assert im.tobytes_unpacked() == pixels


@pytest.mark.parametrize("formats,exc,text", [
    ([], ValueError, "memory"),
    (["gif"], ValueError, "memory"),
    (("png", "bad"), ValueError, "Unsupported format: bad"),
    (["jpeg "], ValueError, "Unsupported format: jpeg "),
    ("png", TypeError, "formats must be a list or tuple"),
    ([b"png"], TypeError, "formats must be a list or tuple"),
])
def test_open_formats_refusals(rgb_file, formats, exc, text):
    with pytest.raises(exc) as info:
        Image.open(rgb_file[0], formats=formats)
    assert str(info.value) == text


def test_unknown_format_name_is_refused_before_reading():
    class Reader:
        def read(self):
            raise AssertionError("read must not be called")
    with pytest.raises(ValueError, match="^Unsupported format: bad$"):
        Image.open(Reader(), formats=["png", "bad"])
    with pytest.raises(ValueError, match="^Unsupported format: bad$"):
        Image.open("/no/such/file", formats=["png", "bad"])


def test_format_names_ignore_case(rgb_file):
    assert Image.open(rgb_file[0], formats=["GIF", "PnG"]).format == "PNG"
    Image.validate_open_inputs(formats=["JPG", "Tiff"])
    # The validator checks only the shapes of its arguments.
    assert Image.validate_open_inputs(formats=["nonsense"]) is None


def test_bad_mode_is_reported_before_fp():
    with pytest.raises(ValueError, match=r"^bad mode 'rb'$"):
        Image.open(object(), mode="rb")
    with pytest.raises(ValueError, match=r"^bad mode 1$"):
        Image.open(object(), mode=1)
    assert Image.validate_open_inputs("r", None) is None


def test_missing_file_and_directory(tmp_path):
    missing = tmp_path / "missing.png"
    with pytest.raises(FileNotFoundError) as info:
        Image.open(str(missing))
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        2, "No such file or directory", str(missing))
    with pytest.raises(FileNotFoundError) as info:
        Image.open(os.fsencode(missing))
    assert info.value.filename == os.fsencode(missing)
    with pytest.raises(FileNotFoundError) as info:
        Image.open(missing)
    assert info.value.filename == str(missing)
    for fp in (".", b"."):
        with pytest.raises(IsADirectoryError) as info:
            Image.open(fp)
        assert (info.value.errno, info.value.strerror, info.value.filename) == (
            21, "Is a directory", ".")


def test_undecodable_path_name_is_reported_with_replacement(tmp_path):
    bad = os.fsencode(tmp_path) + b"/\xff.png"
    with pytest.raises(FileNotFoundError) as info:
        Image.open(bad)
    assert info.value.filename == bad
    with pytest.raises(FileNotFoundError) as info:
        Image.open(os.fsdecode(bad))
    assert info.value.filename.endswith("/\ufffd.png")


OPEN_UNREADABLE = """
import sys, _core_parallel as m
def outcome(f, name):
    try:
        f(name)
    except OSError as e:
        return (type(e).__name__, e.errno, e.strerror, e.filename)
target = sys.argv[1]
print(repr([outcome(open, target), outcome(m.Image.open, target),
            outcome(m.Image.open, target.encode())]))
"""


def test_unreadable_file_is_a_permission_error_with_its_name(rgb_file):
    import subprocess
    import sys
    p = rgb_file[0]
    p.chmod(0)
    out = subprocess.run(without_dac_override() + [sys.executable, "-c", OPEN_UNREADABLE, str(p)],
                         check=True, capture_output=True, text=True).stdout
    python_open, by_str, by_bytes = eval(out)
    assert python_open == ("PermissionError", 13, "Permission denied", str(p))
    assert by_str == python_open
    assert by_bytes == ("PermissionError", 13, "Permission denied", os.fsencode(p))


def test_fifo_and_device_are_refused(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for fp in (fifo, "/dev/zero"):
        with pytest.raises(OSError, match="not a regular file"):
            Image.open(fp)


def test_file_object_read_is_called_once(rgb_file):
    calls = []

    class Reader:
        def read(self, *args):
            calls.append(args)
            return bytearray(rgb_file[0].read_bytes())
    assert Image.open(Reader()).size == (3, 2)
    assert calls == [()]
    data = list(rgb_file[0].read_bytes())

    class ListReader:
        def read(self):
            return data
    assert Image.open(ListReader()).mode == "RGB"


def test_file_object_errors():
    class Text:
        def read(self):
            return "text"

    class Boom:
        def read(self):
            raise KeyError("boom")
    with pytest.raises(TypeError):
        Image.open(Text())
    with pytest.raises(KeyError, match="boom"):
        Image.open(Boom())
    with pytest.raises(ValueError, match="^memory$"):
        Image.open(io.BytesIO(b"not an image at all"))


def test_truncated_file_opens_then_fails_the_same_on_every_read(tmp_path):
    p = tmp_path / "cut.png"
    p.write_bytes(truncated_rgb_png())
    im = Image.open(p)
    assert (im.size, im.mode) == ((40, 40), "RGB")
    errors = []
    for read in (im.tobytes_unpacked, im.load, lambda: im.copy().tobytes_unpacked()):
        with pytest.raises(OSError) as info:
            read()
        errors.append((type(info.value), str(info.value)))
    assert len(set(errors)) == 1


def test_header_over_the_inspector_limit_is_memory():
    # A header claiming an enormous image is refused at open, as "memory".
    data = png(1 << 20, 1 << 20, 0, [b"\x00"])
    with pytest.raises(ValueError, match="^memory$"):
        Image.open(io.BytesIO(data))


def test_open_reads_the_file_once_and_decodes_on_first_need(rgb_file, monkeypatch):
    im = Image.open(rgb_file[0])
    rgb_file[0].write_bytes(b"changed")  # the file is no longer needed
    assert im.tobytes_unpacked() == rgb_file[1]


def test_validate_open_source():
    assert Image.validate_open_source("a\0b") is None
    assert Image.validate_open_source(io.BytesIO()) is None
    with pytest.raises(ValueError, match="^embedded null byte$"):
        Image.validate_open_source(b"a\0b")


@pytest.mark.parametrize("call", [
    lambda p: Image.open(p),
    lambda p: Image.new("L", (1, 1)).save(p, "PNG"),
], ids=["open", "save"])
def test_nul_in_a_str_path_is_an_os_error(call, tmp_path):
    with pytest.raises(OSError) as info:
        call(str(tmp_path / "a\0b.png"))
    assert type(info.value) is OSError
    assert info.value.args == ("file name contained an unexpected NUL byte",)
    assert os.listdir(tmp_path) == []


# ---- save ----

def test_save_target_checks_come_first(tmp_path):
    im = Image.new("L", (2, 2))
    with pytest.raises(IsADirectoryError) as info:
        im.save(str(tmp_path), None)
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        21, "Is a directory", str(tmp_path))
    target = tmp_path / "nope" / "x.bad"
    with pytest.raises(FileNotFoundError) as info:
        im.save(target, None)
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        2, "No such file or directory", str(target))


@pytest.mark.parametrize("fp,text", [
    (io.BytesIO(), "unknown file extension: "),
    ("noext", "unknown file extension: "),
    (".png", "unknown file extension: "),
    ("a.PnX", "unknown file extension: .PnX"),
    ("trailing.", "unknown file extension: ."),
])
def test_unknown_extension(tmp_path, fp, text):
    if isinstance(fp, str):
        fp = tmp_path / fp
    with pytest.raises(ValueError) as info:
        Image.new("RGB", (1, 1)).save(fp, None)
    assert str(info.value) == text
    if not isinstance(fp, io.BytesIO):
        assert not fp.exists()


def test_unknown_explicit_format_is_keyerror_before_pixel_work(tmp_path):
    cut = tmp_path / "cut.png"
    cut.write_bytes(truncated_rgb_png())
    im = Image.open(cut)
    with pytest.raises(KeyError) as info:
        im.save(io.BytesIO(), "Nope")
    assert info.value.args == ("Nope",)
    with pytest.raises(TypeError, match="format"):
        im.save(io.BytesIO(), b"png")


@pytest.mark.parametrize("mode,fmt,text", [
    ("CMYK", "png", "cannot write mode CMYK as PNG"),
    ("F", "PNG", "cannot write mode F as PNG"),
    ("CMYK", "bmp", "cannot write mode CMYK as BMP"),
    ("F", "bmp", "cannot write mode F as BMP"),
    ("I", "Bmp", "cannot write mode I as BMP"),
])
def test_unwritable_modes(mode, fmt, text):
    with pytest.raises(OSError) as info:
        Image.new(mode, (1, 1)).save(io.BytesIO(), fmt)
    assert info.value.args == (text,)


@pytest.mark.parametrize("size", [(0, 0), (0, 3), (5, 0)])
@pytest.mark.parametrize("fmt", ["png", "JPEG", "gif", "bmp", "tiff", "webp", "ico"])
def test_saving_an_image_without_pixels_says_so(size, fmt, tmp_path):
    target = tmp_path / "empty.out"
    target.write_bytes(b"old content")
    for fp in (io.BytesIO(), target):
        with pytest.raises(OSError) as info:
            Image.new("RGB", size).save(fp, fmt)
        assert type(info.value) is OSError
        assert info.value.args == (f"cannot write an image of size {size[0]}x{size[1]} as "
                                   f"{fmt.upper()}: it has no pixels",)
    assert target.read_bytes() == b"old content"


@pytest.mark.parametrize("mode, fmt", [("I;16B", "bmp"), ("La", "Bmp"), ("PA", "jpeg"), ("RGBa", "JPEG")])
def test_refusals_name_the_image_mode_not_its_storage(mode, fmt):
    with pytest.raises(OSError) as info:
        Image.new(mode, (2, 2)).save(io.BytesIO(), fmt)
    assert info.value.args == (f"cannot write mode {mode} as {fmt.upper()}",)


def test_failed_save_leaves_existing_file_untouched(tmp_path):
    target = tmp_path / "keep.png"
    target.write_bytes(b"old content")
    cut = tmp_path / "cut.png"
    cut.write_bytes(truncated_rgb_png())
    with pytest.raises(OSError):
        Image.open(cut).save(target, None)
    assert target.read_bytes() == b"old content"
    assert sorted(os.listdir(tmp_path)) == ["cut.png", "keep.png"]


SAVE_READ_ONLY = """
import sys, _core_parallel as m
def outcome(f):
    try:
        f()
    except OSError as e:
        return (type(e).__name__, e.errno, e.strerror, e.filename)
target = sys.argv[1]
print(repr((outcome(lambda: open(target, "wb")),
            outcome(lambda: m.Image.new("L", (1, 1)).save(target, "PNG")))))
"""


def without_dac_override():
    """The command prefix that runs Python without the root bypass of file modes."""
    if os.geteuid() != 0:
        return []
    import shutil
    if shutil.which("setpriv"):
        return ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"]
    if shutil.which("capsh"):
        return ["capsh", "--drop=cap_dac_override,cap_dac_read_search", "--", "-c",
                '"$0" "$@"']
    pytest.skip("running as root and neither setpriv nor capsh can drop CAP_DAC_OVERRIDE")


def test_save_over_a_file_the_caller_may_not_write_is_refused(tmp_path):
    import subprocess
    import sys
    target = tmp_path / "ro.png"
    target.write_bytes(b"old content")
    target.chmod(0o444)
    out = subprocess.run(without_dac_override() + [sys.executable, "-c", SAVE_READ_ONLY,
                                                   str(target)],
                         check=True, capture_output=True, text=True).stdout
    want, got = eval(out)
    assert want == ("PermissionError", 13, "Permission denied", str(target))
    assert got == want
    assert target.read_bytes() == b"old content"
    assert oct(target.stat().st_mode & 0o777) == oct(0o444)
    assert os.listdir(tmp_path) == ["ro.png"]


def test_save_where_no_temporary_file_can_be_made_names_the_file():
    # The proc file system holds files that can be written but makes no new
    # file beside them.
    target = "/proc/self/comm"
    before = pathlib.Path(target).read_bytes()
    with pytest.raises(FileNotFoundError) as info:
        Image.new("L", (1, 1)).save(target, "PNG")
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        errno.ENOENT, os.strerror(errno.ENOENT), target)
    assert str(info.value) == str(FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT),
                                                    target))
    assert pathlib.Path(target).read_bytes() == before


def test_save_replaces_the_file_keeping_mode_and_owner(tmp_path):
    if not encoder_available("png"):
        pytest.skip("PNG encoder not built yet")
    target = tmp_path / "t.png"
    target.write_bytes(b"old content")
    target.chmod(0o640)
    link = tmp_path / "link.png"
    os.link(target, link)
    owner = (1234, 2345) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    os.chown(target, *owner)
    Image.new("L", (1, 1)).save(target, None)
    st = target.stat()
    assert (oct(st.st_mode & 0o777), st.st_uid, st.st_gid) == (oct(0o640), *owner)
    assert target.read_bytes().startswith(b"\x89PNG")
    assert link.read_bytes() == b"old content"  # replaced, not rewritten in place


class ShortWriter:
    """A file object whose write() takes at most `step` bytes a call and
    reports what it took (or `answer` when that is given)."""

    def __init__(self, step, answer=None):
        self.step, self.answer, self.data, self.calls = step, answer, bytearray(), 0

    def write(self, b):
        self.calls += 1
        took = bytes(b[:self.step])
        self.data += took
        return len(took) if self.answer is None else self.answer(len(b))


def reference_png(im):
    buf = io.BytesIO()
    im.save(buf, "png")
    return buf.getvalue()


class Index:
    """A count that is an integer only through __index__."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize("step", [1000, 7, 1])
@pytest.mark.parametrize("count", [int, Index])
def test_short_writes_are_given_the_rest(step, count):
    im = Image.frombytes("RGB", (5, 4), bytes(range(60)))
    want = reference_png(im)
    f = ShortWriter(step, answer=lambda n: count(min(n, step)))
    im.save(f, "png")
    assert bytes(f.data) == want
    assert f.calls == -(-len(want) // step)


def test_a_sink_taking_4_kib_a_call_costs_what_its_bytes_cost():
    # A socket or pipe takes a little at a time. The first call gets the
    # whole file as bytes, each later one a view of that same object from
    # where the sink stopped: nothing is copied again, however many calls.
    class Sink:
        def __init__(self):
            self.data, self.chunks = bytearray(), []

        def write(self, b):
            self.chunks.append(b)
            took = b[:4096]
            self.data += took
            return len(took)

    im = noisy_rgb((200, 150))
    want = reference_png(im)
    sink = Sink()
    im.save(sink, "png")
    assert bytes(sink.data) == want
    first, rest = sink.chunks[0], sink.chunks[1:]
    assert type(first) is bytes and first == want
    assert len(sink.chunks) == -(-len(want) // 4096) > 10
    for i, chunk in enumerate(rest, 1):
        assert type(chunk) is memoryview and chunk.obj is first
        assert chunk.nbytes == len(want) - 4096 * i and bytes(chunk[:8]) == want[4096 * i:4096 * i + 8]


def test_a_write_without_a_count_is_taken_as_whole():
    im = Image.frombytes("L", (3, 2), bytes(range(6)))
    f = ShortWriter(10**9, answer=lambda n: None)
    im.save(f, "png")
    assert bytes(f.data) == reference_png(im) and f.calls == 1


@pytest.mark.parametrize("answer, error, text", [
    (lambda n: 0, OSError, "write() returned 0 for {n} bytes: 0 of the {n} bytes of the image "
                           "were written"),
    (lambda n: -1, OSError, "write() returned -1 for {n} bytes: 0 of the {n} bytes of the image "
                            "were written"),
    (lambda n: n + 1, OSError, "write() returned {n1} for {n} bytes, more than it was given"),
    (lambda n: 10**30, OSError, "write() returned 1000000000000000000000000000000 for {n} bytes, "
                                "more than it was given"),
    (lambda n: "ok", TypeError, "write() returned str for {n} bytes, not an integer or None"),
    (lambda n: float(n), TypeError, "write() returned float for {n} bytes, not an integer or None"),
])
def test_a_write_that_takes_nothing_or_misreports_fails_the_save(answer, error, text):
    im = Image.frombytes("L", (3, 2), bytes(range(6)))
    total = len(reference_png(im))
    f = ShortWriter(10**9, answer=answer)
    with pytest.raises(OSError if error is OSError else error) as info:
        im.save(f, "png")
    assert type(info.value) is error and f.calls == 1
    assert str(info.value) == text.format(n=total, n1=total + 1)


def noisy_rgb(size):
    import random
    return Image.frombytes("RGB", size, random.Random(5).randbytes(size[0] * size[1] * 3))


def test_a_raw_stream_that_would_block_fails_with_the_count_written():
    # A non-blocking pipe takes what fits, then its write() answers None.
    im = noisy_rgb((512, 512))
    want = reference_png(im)
    r, w = os.pipe()
    os.set_blocking(r, False)
    os.set_blocking(w, False)
    with os.fdopen(r, "rb", buffering=0) as reader, os.fdopen(w, "wb", buffering=0) as f:
        with pytest.raises(BlockingIOError) as info:
            im.save(f, "png")
        got = reader.read(len(want))
    done = len(got)
    assert 0 < done < len(want) and got == want[:done]
    assert (info.value.errno, info.value.characters_written) == (errno.EAGAIN, done)
    assert info.value.strerror == (f"write() returned None for {len(want) - done} bytes: "
                                   f"{done} of the {len(want)} bytes of the image were written")


@pytest.mark.parametrize("takes", [[], [10], [10, 3]])
def test_none_is_would_block_from_a_raw_stream_only(takes):
    class Raw(io.RawIOBase):
        def __init__(self):
            self.data, self.answers = bytearray(), iter(takes)

        def writable(self):
            return True

        def write(self, b):
            n = next(self.answers, None)
            if n is not None:
                self.data += bytes(b[:n])
            return n

    im = Image.frombytes("L", (3, 2), bytes(range(6)))
    want = reference_png(im)
    f = Raw()
    with pytest.raises(BlockingIOError) as info:
        im.save(f, "png")
    assert info.value.characters_written == sum(takes) and bytes(f.data) == want[:sum(takes)]


def test_a_write_that_stops_part_way_says_how_far_it_got():
    im = Image.frombytes("L", (3, 2), bytes(range(6)))
    total = len(reference_png(im))
    answers = iter([10, 0])
    f = ShortWriter(10, answer=lambda n: next(answers))
    with pytest.raises(OSError, match=f"^write\\(\\) returned 0 for {total - 10} bytes: "
                                      f"10 of the {total} bytes of the image were written$"):
        im.save(f, "png")
    assert f.calls == 2


def test_write_exception_propagates():
    class Bad:
        def write(self, b):
            raise RuntimeError("disk on fire")
    if not encoder_available("png"):
        pytest.skip("PNG encoder not built yet")
    with pytest.raises(RuntimeError, match="disk on fire"):
        Image.new("L", (1, 1)).save(Bad(), "png")


@pytest.mark.parametrize("mode,make", [
    ("L", lambda: Image.frombytes("L", (3, 2), bytes(range(6)))),
    ("RGBA", lambda: Image.frombytes("RGBA", (2, 2), bytes(range(16)))),
    ("P", lambda: Image.new("P", (2, 2), (10, 20, 30))),
    ("P", lambda: _paletted()),
])
def test_png_round_trip(tmp_path, mode, make):
    if not encoder_available("png"):
        pytest.skip("PNG encoder not built yet")
    im = make()
    writes = []

    class Sink:
        def write(self, b):
            writes.append(b)
    im.save(Sink(), "png")
    assert len(writes) == 1 and type(writes[0]) is bytes
    back = Image.open(io.BytesIO(writes[0]))
    assert back.mode == mode
    assert back.tobytes_unpacked() == im.tobytes_unpacked()
    if mode == "P" and hasattr(Image, "getpalette_with_input"):
        # The file may pad the palette; the entries the image had come back.
        own = im.getpalette_with_input("RGB")[:6]
        assert back.getpalette_with_input("RGB")[:len(own)] == own
    p = tmp_path / "out.png"
    im.save(p, None)
    assert p.read_bytes() == writes[0]


def _paletted():
    if not hasattr(Image, "putpalette"):
        pytest.skip("palette methods not bound yet")
    im = Image.frombytes("P", (2, 2), bytes([0, 1, 1, 0]))
    im.putpalette(bytes([10, 20, 30, 40, 50, 60]), "RGB")
    return im
