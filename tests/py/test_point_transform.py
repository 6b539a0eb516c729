import math
import threading

import pytest

import _core_parallel as m

T = m.ImagePointTransform


def fields(t):
    assert type(t) is T
    return (t.scale, t.offset)


@pytest.mark.parametrize("expr,expected", [
    (lambda: T(1, 0) * 2 + 10, (2.0, 10.0)),
    (lambda: 10 - T(2, 3), (-2.0, 7.0)),
    (lambda: T(2, 3) - 1, (2.0, 2.0)),
    (lambda: 2 * T(2, 3), (4.0, 6.0)),
    (lambda: 1.5 + T(2, 3), (2.0, 4.5)),
    (lambda: T(2, 4) / 2, (1.0, 2.0)),
    (lambda: T(2, 3) + T(1, 1), (3.0, 4.0)),
    (lambda: T(2, 3) - T(1, 1), (1.0, 2.0)),
    (lambda: T(1, 0) + True, (1.0, 1.0)),
    (lambda: -T(2, 3), (-2.0, -3.0)),
    (lambda: T(2, 3), (2.0, 3.0)),
    (lambda: T(scale=2, offset=3.5), (2.0, 3.5)),
])
def test_arithmetic(expr, expected):
    assert fields(expr()) == expected


def test_nan_divisor_gives_nan_fields():
    t = T(1, 2) / float("nan")
    assert math.isnan(t.scale) and math.isnan(t.offset)


class Sub(T):
    pass


def test_results_are_of_the_base_class():
    s = Sub(1, 2)
    assert type(s) is Sub
    assert type(s + 1) is T and type(-s) is T and type(3 * s) is T


@pytest.mark.parametrize("expr,exc,msg", [
    (lambda: T(1, 0) / 0, ZeroDivisionError, "float division by zero"),
    (lambda: T(1, 0) / -0.0, ZeroDivisionError, "float division by zero"),
    (lambda: T(1, 0) * T(1, 0), TypeError, "cannot multiply two point transforms"),
    (lambda: T(1, 0) / T(1, 0), TypeError, "cannot divide by a point transform"),
    (lambda: T(1, 0) + "1", TypeError, "point transform operands must be numeric"),
    (lambda: "1" - T(1, 0), TypeError, "point transform operands must be numeric"),
    (lambda: T(1, 0) * None, TypeError, "point transform operands must be numeric"),
])
def test_arithmetic_errors(expr, exc, msg):
    with pytest.raises(exc) as info:
        expr()
    assert type(info.value) is exc and str(info.value) == msg


def test_number_divided_by_transform_is_unsupported():
    with pytest.raises(TypeError, match="unsupported operand type"):
        1 / T(2, 4)


@pytest.mark.parametrize("args,kwargs,fragment", [
    (("x", 1), {}, "ImagePointTransform() argument 'scale': must be real number, not str"),
    ((1, []), {}, "ImagePointTransform() argument 'offset': must be real number, not list"),
])
def test_constructor_conversion_errors(args, kwargs, fragment):
    with pytest.raises(TypeError) as info:
        T(*args, **kwargs)
    assert str(info.value) == fragment


# Argument matching words its errors, and picks which one to report, as the
# host's own keyword parser does: checked against host functions of the same
# shape, (iterable, r) both required and (iterable, r=None).
CALL_SHAPES = [
    ((1, 2, 3), {}),
    ((1, 2), {"x": 1}),
    ((1,), {"x": 1}),
    ((), {"x": 1, "y": 2, "z": 3}),
    ((), {"r": 1, "x": 2}),
    ((1,), {"iterable": 2}),
    ((1,), {"iterable": 2, "r": 3}),
    ((), {}),
    ((1,), {"r": 2, "iterable": 3}),
]


def host_message(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("args,kwargs", CALL_SHAPES)
def test_argument_matching_follows_the_host(args, kwargs):
    import itertools
    ren = {"iterable": "scale", "r": "offset"}
    ours = host_message(T, args, {ren.get(k, k): v for k, v in kwargs.items()})
    host = host_message(itertools.combinations, args, kwargs)
    host = host.replace("combinations()", "ImagePointTransform()")
    host = host.replace("'iterable'", "'scale'").replace("'r'", "'offset'")
    assert ours == host


@pytest.mark.skipif(not hasattr(m, "_convert"), reason="module built without test hooks")
@pytest.mark.parametrize("args,kwargs", CALL_SHAPES)
def test_argument_matching_with_an_optional_parameter(args, kwargs):
    import itertools
    ren = {"iterable": "converter", "r": "value"}
    ours = host_message(m._convert, args, {ren.get(k, k): v for k, v in kwargs.items()})
    host = host_message(itertools.permutations, args, kwargs)
    host = host.replace("permutations()", "_convert()")
    host = host.replace("'iterable'", "'converter'").replace("'r'", "'value'")
    assert ours == host


class Frames:
    def __init__(self, last, error=EOFError, **attrs):
        self.calls = []
        self.last = last
        self.error = error
        self.__dict__.update(attrs)

    def seek(self, frame):
        self.calls.append(frame)
        if frame > self.last:
            raise self.error("past the end")


def test_iterator_yields_until_eof():
    f = Frames(1)
    it = m.Iterator(f)
    assert iter(it) is it
    assert list(it) == [f, f]
    assert f.calls == [0, 1, 2]
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.args == ("end of sequence",)
    assert f.calls[-1] == 2  # the index does not move past a failed seek


def test_iterator_eof_subclass_and_other_errors():
    class MyEOF(EOFError):
        pass
    g = Frames(0, MyEOF)
    assert list(m.Iterator(g)) == [g]
    f = Frames(0, ValueError)
    it = m.Iterator(f)
    assert next(it) is f
    with pytest.raises(ValueError, match="past the end"):
        next(it)
    with pytest.raises(ValueError):
        next(it)
    assert f.calls == [0, 1, 1]


@pytest.mark.parametrize("min_frame,start", [(None, 0), (1, 1), (True, 1), (2**32 - 1, 2**32 - 1)])
def test_iterator_start_frame(min_frame, start):
    f = Frames(10**10) if min_frame is None else Frames(10**10, _min_frame=min_frame)
    next(m.Iterator(f))
    assert f.calls == [start]


def test_iterator_saturates_at_the_last_frame():
    f = Frames(10**10, _min_frame=2**32 - 1)
    it = m.Iterator(f)
    next(it)
    next(it)
    assert f.calls == [2**32 - 1, 2**32 - 1]


@pytest.mark.parametrize("min_frame,exc", [(-1, OverflowError), (2**32, OverflowError),
                                           ("1", TypeError), (1.0, TypeError)])
def test_iterator_bad_start_frame(min_frame, exc):
    with pytest.raises(exc):
        m.Iterator(Frames(0, _min_frame=min_frame))


def test_iterator_needs_seek():
    with pytest.raises(AttributeError) as info:
        m.Iterator(object())
    assert str(info.value) == "im must have seek method"

    class Broken:
        @property
        def seek(self):
            raise KeyError("inner")
    with pytest.raises(KeyError):
        m.Iterator(Broken())


def test_iterator_reentry_is_refused():
    class Reenter:
        def seek(self, frame):
            next(self.it)
    r = Reenter()
    r.it = m.Iterator(r)
    with pytest.raises(RuntimeError) as info:
        next(r.it)
    assert str(info.value) == "Already borrowed"


def test_iterator_is_bound_to_its_thread():
    f = Frames(5)
    it = m.Iterator(f)
    errors = []

    def use():
        for op in (next, iter):
            try:
                op(it)
            except RuntimeError as e:
                errors.append(str(e))
    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(errors) == 2 and "thread" in errors[0]
    assert f.calls == []  # refused before touching im
    assert next(it) is f


def test_iter_during_next_is_refused():
    class Peek:
        def seek(self, frame):
            iter(self.it)
    p = Peek()
    p.it = m.Iterator(p)
    with pytest.raises(RuntimeError) as info:
        next(p.it)
    assert str(info.value) == "Already mutably borrowed"
