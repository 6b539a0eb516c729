"""Prints fontTools' normalised coordinates of every named instance and the
HVAR deltas of every (outer, inner) at a few weights, as 2.14 integers and
font units. Usage: fonttools_variations.py FONT"""
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib.models import normalizeLocation, piecewiseLinearMap
from fontTools.varLib.varStore import VarStoreInstancer


def normalized(font, location):
    axes = {a.axisTag: (a.minValue, a.defaultValue, a.maxValue) for a in font["fvar"].axes}
    loc = normalizeLocation(location, axes)
    if "avar" in font:
        maps = font["avar"].segments
        loc = {tag: piecewiseLinearMap(v, maps[tag]) if maps.get(tag) else v for tag, v in loc.items()}
    return [round(loc[a.axisTag] * 16384) for a in font["fvar"].axes]


def main():
    font = TTFont(sys.argv[1])
    fvar = font["fvar"]
    tags = [a.axisTag for a in fvar.axes]
    for k, inst in enumerate(fvar.instances, 1):
        print("instance %d %s" % (k, " ".join(str(v) for v in normalized(font, inst.coordinates))))
    store = font["HVAR"].table.VarStore
    for wght in (100, 650, 900):
        loc = {t: a.defaultValue for t, a in zip(tags, fvar.axes)}
        loc["wght"] = wght
        coords = normalized(font, loc)
        inst = VarStoreInstancer(store, fvar.axes, dict(zip(tags, [c / 16384 for c in coords])))
        for outer, data in enumerate(store.VarData):
            for inner in range(data.ItemCount):
                print("delta %d %d %d %d %s" % (wght, outer, inner, round(inst[(outer << 16) | inner]),
                                                " ".join(str(c) for c in coords)))


if __name__ == "__main__":
    main()
