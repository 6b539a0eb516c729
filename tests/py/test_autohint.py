"""The autohinter's latin blue zones of DejaVu Sans through the test-only
hook, against the glyph extremes fontTools reads from the same font."""
import pathlib
import subprocess
import sys

import pytest

import _core_parallel as m

fontTools = pytest.importorskip("fontTools.ttLib")

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LATN = 32

# The latin blue strings: whether they measure tops, and which of their
# letters have round (overshooting) extremes.
STRINGS = [
    ("THEZOCQS", True, "OCQS"),
    ("HEZLOCUS", False, "OCUS"),
    ("fijkdbh", True, ""),
    ("uvxzoesc", True, "oesc"),
    ("nrxzoesc", False, "oesc"),
    ("pqgjy", False, "gj"),
]
FLAGS = [0x2, 0x20, 0x2, 0x12, 0x40, 0x0]


def expected_zones(font):
    glyf, cmap = font["glyf"], font.getBestCmap()
    zones = []
    for letters, top, rounds in STRINGS:
        heights = {"flat": [], "round": []}
        for ch in letters:
            coords, _, _ = glyf[cmap[ord(ch)]].getCoordinates(glyf)
            ys = [y for _, y in coords]
            heights["round" if ch in rounds else "flat"].append(max(ys) if top else min(ys))
        flats, rnds = sorted(heights["flat"]), sorted(heights["round"])
        ref = flats[len(flats) // 2] if flats else rnds[len(rnds) // 2]
        shoot = rnds[len(rnds) // 2] if rnds else ref
        zones.append([ref, shoot, top])
    # Neighbouring zones do not overlap: an outer bound stops at the next zone's inner bound.
    order = sorted(range(len(zones)), key=lambda i: zones[i][0] if zones[i][2] else zones[i][1])
    for a, b in zip(order, order[1:]):
        za, zb = zones[a], zones[b]
        lower_b = zb[0] if zb[2] else zb[1]
        upper = 1 if za[2] else 0
        if za[upper] > lower_b:
            za[upper] = lower_b
    return [(ref, shoot) for ref, shoot, _ in zones]


def test_dejavu_latin_zones_follow_glyph_extremes():
    with open(DEJAVU, "rb") as f:
        data = f.read()
    zones, widths, scales = m._autohint_metrics(data, LATN, 16.0)
    expected = expected_zones(fontTools.TTFont(DEJAVU))
    assert [(z[0], z[1]) for z in zones] == expected
    assert [z[4] & ~0x1 for z in zones] == FLAGS
    assert scales == (0x8000, 32882)
    assert all(w > 0 for w in widths)


def test_unknown_style_is_refused():
    with open(DEJAVU, "rb") as f:
        data = f.read()
    with pytest.raises(ValueError, match="no such style"):
        m._autohint_metrics(data, 59, 16.0)


def test_style_table_matches_its_generator():
    root = pathlib.Path(__file__).resolve().parents[2]
    if not pathlib.Path("/usr/share/unicode/Blocks.txt").exists():
        pytest.skip("Unicode data (Debian unicode-data) is missing")
    out = subprocess.run([sys.executable, str(root / "scripts" / "gen_autohint_styles.py")], check=True,
                         capture_output=True, text=True).stdout
    assert out == (root / "src" / "gastrel" / "autohint" / "style_table.h").read_text()
