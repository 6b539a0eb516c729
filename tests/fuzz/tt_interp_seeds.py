"""Writes seeds for fuzz_tt_interp: DejaVu Sans' maxp limits, control
values, font program, control-value program and a few glyph programs, in
the harness's input layout. Run: python3 tests/fuzz/tt_interp_seeds.py"""
import pathlib
import struct

from fontTools.ttLib import TTFont

OUT = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "tt_interp"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def section(data):
    return struct.pack(">H", len(data)) + data


def main():
    font = TTFont(FONT)
    maxp, glyf = font["maxp"], font["glyf"]
    cvt = b"".join(struct.pack(">h", v) for v in font["cvt "].values)
    fpgm = font["fpgm"].program.getBytecode()
    prep = font["prep"].program.getBytecode()
    OUT.mkdir(parents=True, exist_ok=True)
    for mode, (name, ppem) in enumerate([("o", 16), ("a", 11), ("g", 24), ("W", 8)]):
        program = glyf[name].program.getBytecode() if hasattr(glyf[name], "program") else b""
        header = struct.pack(">BBHHHHHBB", mode, 0, maxp.maxStorage, maxp.maxFunctionDefs,
                             maxp.maxInstructionDefs, maxp.maxStackElements, maxp.maxTwilightPoints, ppem, 0)
        data = header + section(cvt) + section(fpgm) + section(prep) + section(program)
        (OUT / f"dejavu_{name}_{ppem}.bin").write_bytes(data)


if __name__ == "__main__":
    main()
