import math

import pytest

import _core_parallel as m

pytestmark = pytest.mark.skipif(not hasattr(m, "_info_to_python"),
                                reason="module built without test hooks")

STAT_KEYS = ["count", "sum", "sum2", "mean", "median", "rms", "var", "stddev", "extrema"]
I64_MAX, I64_MIN = 2**63 - 1, -2**63


@pytest.mark.parametrize("kind, payload, expected", [
    (0, -1, -1),
    (0, I64_MIN, I64_MIN),
    (1, 2.5, 2.5),
    (2, "x\u00e9", "x\u00e9"),
    (2, "", ""),
    (3, b"\x00\xff", b"\x00\xff"),
    (4, [], []),
    (4, [I64_MAX, -2], [I64_MAX, -2]),
    (5, [1.5, -0.0], [1.5, -0.0]),
    (6, [], ()),
    (6, [3, 1, 2], (3, 1, 2)),
    (7, [], {}),
    (7, [("a", 6, [1])], {"a": (1,)}),
])
def test_info_value_kinds(kind, payload, expected):
    got = m._info_value_to_python(kind, payload)
    assert type(got) is type(expected)
    assert got == expected
    if isinstance(got, (list, tuple)):
        assert [type(x) for x in got] == [type(x) for x in expected]


def test_info_nested_order():
    got = m._info_to_python([("k1", 0, -1), ("k2", 2, "x"), ("k3", 7, [("a", 5, [1.5])])])
    assert got == {"k1": -1, "k2": "x", "k3": {"a": [1.5]}}
    assert list(got) == ["k1", "k2", "k3"]
    assert type(got["k3"]["a"][0]) is float


def test_info_repeated_key_keeps_first_position():
    got = m._info_to_python([("b", 0, 1), ("a", 0, 2), ("b", 2, "later"),
                             ("n", 7, [("x", 0, 1), ("y", 0, 2), ("x", 0, 3)])])
    assert list(got.items()) == [("b", "later"), ("a", 2), ("n", {"x": 3, "y": 2})]
    assert list(got["n"]) == ["x", "y"]


def test_info_deep_nesting_and_fresh_objects():
    inner = [("leaf", 4, [7])]
    for depth in range(20):
        inner = [(f"d{depth}", 7, inner)]
    got = m._info_to_python(inner)
    for depth in reversed(range(20)):
        assert list(got) == [f"d{depth}"]
        got = got[f"d{depth}"]
    assert got == {"leaf": [7]}
    # Each call builds new objects: changing one result leaves the next alone.
    a = m._info_to_python([("l", 4, [1])])
    a["l"].append(2)
    assert m._info_to_python([("l", 4, [1])]) == {"l": [1]}


def test_empty_info_gives_empty_dict():
    assert m._info_to_python([]) == {}


@pytest.mark.parametrize("kind, payload, expected", [
    (0, -5, -5),
    (1, 0.25, 0.25),
    (2, [], []),
    (2, [1, I64_MIN], [1, I64_MIN]),
    (3, [0.5], [0.5]),
    (4, (3, 9), (3, 9)),
    (5, [(0, 255), (-1, 1)], [(0, 255), (-1, 1)]),
    (5, [], []),
])
def test_stat_value_kinds(kind, payload, expected):
    # The same value in every position: the key order never depends on the kinds.
    got = m._stat_result_to_python([(kind, payload)] * 9)
    assert list(got) == STAT_KEYS
    for v in got.values():
        assert type(v) is type(expected) and v == expected
        if isinstance(v, list):
            assert [type(x) for x in v] == [type(x) for x in expected]


def test_stat_mixed_kinds_by_key():
    values = [(0, 1), (1, 2.0), (2, [3]), (3, [4.0]), (4, (5, 6)), (5, [(7, 8)]),
              (1, 9.0), (0, 10), (2, [])]
    got = m._stat_result_to_python(values)
    assert list(got.items()) == list(zip(STAT_KEYS, [1, 2.0, [3], [4.0], (5, 6), [(7, 8)],
                                                     9.0, 10, []]))


@pytest.mark.parametrize("release", [False, True])
def test_stat_from_bands(release):
    nan, inf = float("nan"), float("inf")
    bands = [
        [5, 35, 245, 7, 7, 7, 0, 0, 7, 7],
        [2.9, 1.5, 2.5, 0.5, -3.7, 1.0, 0.25, 0.5, 0, 255],
        [nan, nan, 0, 0, inf, 0, 0, 0, -inf, 1e300],
    ]
    got = m._stat_from_bands(bands, release)
    assert list(got) == STAT_KEYS
    assert got["count"] == [5, 2, 0]
    assert got["median"] == [7, -3, I64_MAX]
    assert got["extrema"] == [(7, 7), (0, 255), (I64_MIN, I64_MAX)]
    assert got["sum"][:2] == [35.0, 1.5] and math.isnan(got["sum"][2])
    assert got["sum2"] == [245.0, 2.5, 0.0]
    assert got["mean"] == [7.0, 0.5, 0.0]
    assert got["rms"] == [7.0, 1.0, 0.0]
    assert got["var"] == [0.0, 0.25, 0.0]
    assert got["stddev"] == [0.0, 0.5, 0.0]
    for key in ("count", "median"):
        assert all(type(x) is int for x in got[key])
    for key in ("sum", "sum2", "mean", "rms", "var", "stddev"):
        assert all(type(x) is float for x in got[key])


def test_stat_from_no_bands():
    assert m._stat_from_bands([], False) == {k: [] for k in STAT_KEYS}
