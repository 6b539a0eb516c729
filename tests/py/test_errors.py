import pytest

import _core_parallel as m

pytestmark = pytest.mark.skipif(not hasattr(m, "_raise_zud_error"),
                                reason="module built without test hooks")

LIBRAQM = "setting text direction, language or font features is not supported without libraqm"

# (kind number, payload, exception class, args)
CASES = [
    (0, "io msg", OSError, ("io msg",)),
    (1, "os msg", OSError, ("os msg",)),
    (2, "a msg", AssertionError, ("a msg",)),
    (3, "i msg", IndexError, ("i msg",)),
    (4, "k msg", KeyError, ("k msg",)),
    (5, -5, KeyError, (-5,)),
    (6, "attr", AttributeError, ("attr",)),
    (7, "eof", EOFError, ("eof",)),
    (8, None, KeyError, (LIBRAQM,)),
    (9, "memory", ValueError, ("memory",)),
    (10, "bad value", ValueError, ("bad value",)),
    (11, "too big", OverflowError, ("too big",)),
    (12, "bomb", m.DecompressionBombError, ("bomb",)),
    (13, ("enc msg", "latin-1", "a\u20acb", 1, 2, "ordinal not in range(256)"),
     UnicodeEncodeError, ("latin-1", "a\u20acb", 1, 2, "ordinal not in range(256)")),
    (14, "syntax", SyntaxError, ("syntax",)),
    (15, "type", TypeError, ("type",)),
    (16, "zero", ZeroDivisionError, ("zero",)),
    (17, "system", SystemError, ("system",)),
    (18, "bad chunk", OSError, ("malformed Png image data: bad chunk",)),
    (19, "later", NotImplementedError, ("later",)),
    (20, "XYZ", ValueError, ("XYZ",)),
    (21, 2, FileNotFoundError, ("No such file or directory (os error 2)",)),
    (21, 13, OSError, ("Permission denied (os error 13)",)),
    (22, "oom", MemoryError, ("oom",)),
    (23, "pal", ValueError, ("pal",)),
    (24, "inner", Exception, ("inner",)),
    (25, "0x0", ValueError, ("0x0",)),
]


def test_table_covers_every_kind():
    assert sorted({c[0] for c in CASES}) == list(range(26))


@pytest.mark.parametrize("kind,payload,cls,args", CASES)
def test_error_kind_maps_to_exception(kind, payload, cls, args):
    with pytest.raises(BaseException) as info:
        m._raise_zud_error(kind, payload)
    exc = info.value
    assert type(exc) is cls
    assert exc.args == args


def test_special_fields():
    with pytest.raises(KeyError) as info:
        m._raise_zud_error(5, -5)
    assert type(info.value.args[0]) is int and str(info.value) == "-5"

    with pytest.raises(KeyError) as info:
        m._raise_zud_error(8)
    assert str(info.value) == "'" + LIBRAQM + "'"

    with pytest.raises(FileNotFoundError) as info:
        m._raise_zud_error(21, 2)
    e = info.value
    assert e.args[0].endswith(" (os error 2)")
    assert (e.errno, e.strerror, e.filename) == (None, None, None)

    with pytest.raises(UnicodeEncodeError) as info:
        m._raise_zud_error(13, ("msg", "ascii", "x\u00e9y", 1, 2, "ordinal not in range(128)"))
    u = info.value
    assert (u.encoding, u.object, u.start, u.end, u.reason) == (
        "ascii", "x\u00e9y", 1, 2, "ordinal not in range(128)")


@pytest.mark.parametrize("call", [
    lambda: m._log("info", 5, "x"),
    lambda: m._log_from_threads(5, "x", 1, 1, True),
    lambda: m._with_hold(m.Image(), 5, lambda: None),
    lambda: m._hold_released(m.Image(), 5, m.Image()),
    lambda: m._raise_zud_error(10, 5),
    lambda: m._raise_zud_error(18, 5),
    lambda: m._convert(5),
])
def test_test_hooks_report_a_non_str_argument_as_type_error(call):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
