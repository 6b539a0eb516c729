#!/usr/bin/env python3
"""Writes src/gastrel/autohint/style_table.h, the autohinter's script styles.

Five rows (latn, cyrl, grek, hani and hebr's blue strings) and a few fixed
strings are written out below as they stand. Every other row is derived from
the Unicode Character Database files of the Debian package unicode-data
(/usr/share/unicode): a style's ranges are the blocks its script owns, cut to
the script's own code points where the block belongs to another script; its
non-base ranges are the nonspacing and enclosing marks inside those ranges;
its blue strings are eight letters of the script spread evenly over its first
block, capitals and small letters apart for scripts that have case.

    scripts/gen_autohint_styles.py [UCD folder] > src/gastrel/autohint/style_table.h
"""
import os
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"

TOP, SUB_TOP, NEUTRAL, X_HEIGHT, LONG = 0x1, 0x2, 0x4, 0x8, 0x10
CAPITAL_BOTTOM, SMALL_BOTTOM = 0x20, 0x40

# (tag, name, Unicode script or None for the rows written out here)
STYLES = [
    ("adlm", "Adlam default style", "Adlam"),
    ("arab", "Arabic default style", "Arabic"),
    ("armn", "Armenian default style", "Armenian"),
    ("avst", "Avestan default style", "Avestan"),
    ("bamu", "Bamum default style", "Bamum"),
    ("beng", "Bengali default style", "Bengali"),
    ("buhd", "Buhid default style", "Buhid"),
    ("cakm", "Chakma default style", "Chakma"),
    ("cans", "Canadian Syllabics default style", "Canadian_Aboriginal"),
    ("cari", "Carian default style", "Carian"),
    ("cher", "Cherokee default style", "Cherokee"),
    ("copt", "Coptic default style", "Coptic"),
    ("cprt", "Cypriot default style", "Cypriot"),
    ("cyrl", "Cyrillic", None),
    ("deva", "Devanagari default style", "Devanagari"),
    ("dsrt", "Deseret default style", "Deseret"),
    ("ethi", "Ethiopic default style", "Ethiopic"),
    ("geor", "Georgian (Mkhedruli) default style", "Georgian"),
    ("geok", "Georgian (Khutsuri) default style", "Georgian"),
    ("glag", "Glagolitic default style", "Glagolitic"),
    ("goth", "Gothic default style", "Gothic"),
    ("grek", "Greek", None),
    ("gujr", "Gujarati default style", "Gujarati"),
    ("guru", "Gurmukhi default style", "Gurmukhi"),
    ("hebr", "Hebrew default style", "Hebrew"),
    ("kali", "Kayah Li default style", "Kayah_Li"),
    ("khmr", "Khmer default style", "Khmer"),
    ("khms", "Khmer Symbols default style", "Khmer"),
    ("knda", "Kannada default style", "Kannada"),
    ("lao", "Lao default style", "Lao"),
    ("latb", "Latin subscript", "<sub>"),
    ("latp", "Latin superscript", "<super>"),
    ("latn", "Latin", None),
    ("lisu", "Lisu default style", "Lisu"),
    ("mlym", "Malayalam default style", "Malayalam"),
    ("medf", "Medefaidrin default style", "Medefaidrin"),
    ("mong", "Mongolian default style", "Mongolian"),
    ("mymr", "Myanmar default style", "Myanmar"),
    ("nkoo", "N'Ko default style", "Nko"),
    ("olck", "Ol Chiki default style", "Ol_Chiki"),
    ("orkh", "Old Turkic default style", "Old_Turkic"),
    ("osge", "Osage default style", "Osage"),
    ("osma", "Osmanya default style", "Osmanya"),
    ("rohg", "Hanifi Rohingya default style", "Hanifi_Rohingya"),
    ("saur", "Saurashtra default style", "Saurashtra"),
    ("shaw", "Shavian default style", "Shavian"),
    ("sinh", "Sinhala default style", "Sinhala"),
    ("sund", "Sundanese default style", "Sundanese"),
    ("taml", "Tamil default style", "Tamil"),
    ("tavt", "Tai Viet default style", "Tai_Viet"),
    ("telu", "Telugu default style", "Telugu"),
    ("tfng", "Tifinagh default style", "Tifinagh"),
    ("thai", "Thai default style", "Thai"),
    ("vaii", "Vai default style", "Vai"),
    ("limb", "Limbu", "Limbu"),
    ("orya", "Oriya", "Oriya"),
    ("sylo", "Syloti Nagri", "Syloti_Nagri"),
    ("tibt", "Tibetan", "Tibetan"),
    ("hani", "CJKV ideographs default style", None),
]


def cps(text):
    return [ord(c) for c in text]


def hexes(text):
    return [int(h, 16) for h in text.split()]


def ranges(text):
    out = []
    for item in text.replace(",", " ").split():
        a, _, b = item.partition("-")
        out.append((int(a, 16), int(b or a, 16)))
    return out


FIXED = {
    "latn": dict(
        blues=[(TOP, cps("THEZOCQS")), (CAPITAL_BOTTOM, cps("HEZLOCUS")), (TOP, cps("fijkdbh")),
               (TOP | X_HEIGHT, cps("uvxzoesc")), (SMALL_BOTTOM, cps("nrxzoesc")), (0, cps("pqgjy"))],
        ranges=ranges("0020-007F 00A0-00A9 00AB-00B1 00B4-00B8 00BB-00FF 0100-017F 0180-024F 0250-02AF "
                      "02B9-02DF 02E5-02FF 0300-036F 1AB0-1ABE 1D00-1D2B 1D6B-1D77 1D79-1D7F 1D80-1D9A "
                      "1DC0-1DFF 1E00-1EFF 2000-206F 20A0-20B8 20BA-20CF 2150-218F 2C60-2C7B 2C7E-2C7F "
                      "2E00-2E7F A720-A76F A771-A7F0 A7F2-A7F7 A7FA-A7FF AB30-AB5B AB60-AB68 AB6A-AB6F "
                      "FB00-FB06 1D400-1D7FF 1DF00-1DFFF"),
        nonbase=ranges("005E-0060 007E 00A8-00A9 00AE-00B0 00B4 00B8 00BC-00BE 02B9-02DF 02E5-02FF "
                       "0300-036F 1AB0-1AEB 1DC0-1DFF 2017 203E A788 A7F8-A7FA")),
    "cyrl": dict(
        blues=[(TOP, cps("БВЕПЗОСЭ")), (CAPITAL_BOTTOM, cps("БВЕШЗОСЭ")), (TOP | X_HEIGHT, cps("хпншезос")),
               (0, cps("хпншезос")), (0, cps("руф"))],
        ranges=ranges("0400-04FF 0500-052F 2DE0-2DFF A640-A69F 1C80-1C8F 1E030-1E08F"),
        nonbase=ranges("0483-0489 2DE0-2DFF A66F-A67F A69E-A69F")),
    "grek": dict(
        blues=[(TOP, cps("ΓΒΕΖΘΟΩ")), (CAPITAL_BOTTOM, cps("ΒΔΖΞΘΟ")), (TOP, cps("βθδζλξ")),
               (TOP | X_HEIGHT, cps("αειοπστω")), (0, cps("αειοπστω")), (0, cps("βγημρφχψ"))],
        ranges=ranges("0370-03FF 1F00-1FFF"),
        nonbase=ranges("037A 0384-0385 1FBD-1FC1 1FCD-1FCF 1FDD-1FDF 1FED-1FEF 1FFD-1FFE")),
    "hani": dict(
        blues=[(TOP, hexes("4ED6 4EEC 4F60 4F86 5011 5230 548C 5730 5BF9 5C0D 5C31 5E2D 6211 65F6 6642 6703 6765 "
                           "70BA 80FD 8230 8AAA 8BF4 8FD9 9019 9F4A 7C 519B 540C 5DF2 613F 65E2 661F 662F 666F 6C11 "
                           "7167 73B0 73FE 7406 7528 7F6E 8981 8ECD 90A3 914D 91CC 958B 96F7 9732 9762 987E")),
               (0, hexes("4E2A 4E3A 4EBA 4ED6 4EE5 4EEC 4F60 4F86 500B 5011 5230 548C 5927 5BF9 5C0D 5C31 6211 "
                         "65F6 6642 6709 6765 70BA 8981 8AAA 8BF4 7C 4E3B 4E9B 56E0 5B83 60F3 610F 7406 751F "
                         "7576 770B 7740 7F6E 8005 81EA 8457 88E1 8FC7 8FD8 8FDB 9032 904E 9053 9084 91CC 9762")),
               (SUB_TOP, hexes("4E9B 4EEC 4F60 4F86 5011 5230 548C 5730 5979 5C06 5C07 5C31 5E74 5F97 60C5 6700 "
                               "6837 6A23 7406 80FD 8AAA 8BF4 8FD9 9019 901A 7C 5373 5417 5427 542C 5462 54C1 "
                               "54CD 55CE 5E08 5E2B 6536 65AD 65B7 660E 773C 9593 95F4 9645 9648 9650 9664 9673 "
                               "968F 969B 96A8")),
               (SUB_TOP | NEUTRAL, hexes("4E8B 524D 5B78 5C06 5C07 60C5 60F3 6216 653F 65AF 65B0 6837 6A23 6C11 "
                                         "6C92 6CA1 7136 7279 73B0 73FE 7403 7B2C 7D93 8C01 8D77 7C 4F8B 5225 "
                                         "522B 5236 52A8 52D5 5417 55CE 589E 6307 660E 671D 671F 6784 7269 786E "
                                         "79CD 8ABF 8C03 8CBB 8D39 90A3 90FD 9593 95F4"))],
        ranges=ranges("1100-11FF 2E80-2EFF 2F00-2FDF 2FF0-2FFF 3000-303F 3040-309F 30A0-30FF 3100-312F "
                      "3130-318F 3190-319F 31A0-31BF 31C0-31EF 31F0-31FF 3300-33FF 3400-4DBF 4DC0-4DFF "
                      "4E00-9FFF A960-A97F AC00-D7AF D7B0-D7FF F900-FAFF FE10-FE1F FE30-FE4F FF00-FFEF "
                      "1AFF0-1AFFF 1B000-1B0FF 1B100-1B12F 1B130-1B16F 1D300-1D35F 20000-2A6DF 2A700-2B73F "
                      "2B740-2B81F 2B820-2CEAF 2CEB0-2EBEF 2EBF0-2EE5D 2F800-2FA1F 30000-3134A 31350-323AF "
                      "323B0-33479"),
        nonbase=ranges("302A-302F 3190-319F")),
}

HEBREW_BLUES = [(TOP | LONG, hexes("05D1 05D3 05D4 05D7 05DA 05DB 05DD 05E1")),
                (0, hexes("05D1 05D8 05DB 05DD 05E1 05E6")),
                (0, hexes("05E7 05DA 05DF 05E3 05E5"))]

# Styles whose letters hang from a headline measure it with one neutral
# x-height string in place of the plain top string.
HEADLINE = {"beng", "deva", "guru"}
# Styles that share the latn strings.
LATIN_STRINGS = {"limb", "orya", "sylo", "tibt"}

# Characters of another script's block that a style's strings measure:
# Hanifi Rohingya joins its letters with the Arabic tatweel.
EXTRA_RANGES = {"rohg": [(0x0640, 0x0640)]}

# Standard characters (stem-width references) by tag.
STANDARD = {
    "adlm": "1E90C 1E92E", "arab": "0644 062D 0640", "armn": "057D 054D", "avst": "10B1A", "bamu": "A6C1 A6EF",
    "beng": "09E6 09EA", "buhd": "174B 174F", "cakm": "11124 11109 1111B", "cans": "144C 14DA",
    "cari": "102AB 102C9", "cher": "13A4 13C5 AB95", "copt": "2C9E 2C9F", "cprt": "10805 10823",
    "cyrl": "043E 041E", "deva": "0920 0935 091F", "dsrt": "10404 1042C", "ethi": "12D0",
    "geok": "10B6 10B1 2D19", "geor": "10D8 10D4 10D0 1CBF", "glag": "2C15 2C45", "goth": "10334 1033E 10343",
    "grek": "03BF 039F", "gujr": "0A9F 0AE6", "guru": "0A20 0A30 0A66", "hani": "7530 56D7", "hebr": "05DD",
    "kali": "A90D A900", "khmr": "17E0", "khms": "19E1 19EA", "knda": "0CE6 0CAC", "lao": "0ED0",
    "latb": "2092 2080", "latn": "006F 004F 0030", "latp": "1D52 1D3C 2070", "limb": "006F", "lisu": "A4F3",
    "medf": "16E61 16E5B 16E6F", "mlym": "0D20 0D31", "mong": "1842 182A", "mymr": "101D 1004 1002",
    "nkoo": "07CB 07C0", "olck": "1C5B", "orkh": "10C17", "orya": "006F", "osge": "104C2 104EA",
    "osma": "10486 104A0", "rohg": "10D30", "saur": "A89D A8D0", "shaw": "10474", "sinh": "0DA7", "sund": "1BB0",
    "sylo": "006F", "taml": "0BE6", "tavt": "AA92 AAAB", "telu": "0C66 0C67", "tfng": "2D54",
    "thai": "0E32 0E45 0E50", "tibt": "006F", "vaii": "A613 A59C A5B4",
}


def read_ranges(name):
    out = []
    with open(os.path.join(UCD, name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            rng, value = (s.strip() for s in line.split(";", 1))
            a, _, b = rng.partition("..")
            out.append((int(a, 16), int(b or a, 16), value))
    return out


def read_unicode_data():
    cat, name, decomp = {}, {}, {}
    with open(os.path.join(UCD, "UnicodeData.txt"), encoding="utf-8") as f:
        first = None
        for line in f:
            fields = line.split(";")
            cp = int(fields[0], 16)
            if fields[1].endswith("First>"):
                first = cp
                continue
            span = range(first, cp + 1) if fields[1].endswith("Last>") else [cp]
            for c in span:
                cat[c] = fields[2]
                name[c] = fields[1]
                decomp[c] = fields[5]
    return cat, name, decomp


BLOCKS = [(a, b, n) for a, b, n in read_ranges("Blocks.txt")]
SCRIPT = {}
for a, b, s in read_ranges("Scripts.txt"):
    for c in range(a, b + 1):
        SCRIPT[c] = s
CAT, NAME, DECOMP = read_unicode_data()


def runs(codes):
    out = []
    for c in sorted(codes):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return [tuple(r) for r in out]


def block_owner(a, b):
    count = {}
    for c in range(a, b + 1):
        s = SCRIPT.get(c)
        if s and s not in ("Common", "Inherited", "Unknown"):
            count[s] = count.get(s, 0) + 1
    # A block shared between scripts belongs to none of them whole.
    return next(iter(count)) if len(count) == 1 else None


OWNER = [(a, b, n, block_owner(a, b)) for a, b, n in BLOCKS]


def script_ranges(tag, script):
    """Whole blocks the script owns, the script's own runs inside others."""
    out = []
    for a, b, n, owner in OWNER:
        if tag == "khmr" and n == "Khmer Symbols" or tag == "khms" and n != "Khmer Symbols":
            continue
        if tag in ("geor", "geok") and n == "Georgian":
            # The one Georgian block holds both alphabets: capitals
            # (Asomtavruli) below 10D0, Mkhedruli from it.
            own = [c for c in range(a, b + 1) if SCRIPT.get(c) == script and (c >= 0x10D0) == (tag == "geor")]
            out += runs(own)
            continue
        if tag == "geor" and n == "Georgian Supplement" or tag == "geok" and n == "Georgian Extended":
            continue
        if owner == script:
            out.append((a, b))
        else:
            out += runs(c for c in range(a, b + 1) if SCRIPT.get(c) == script)
    return out


def marked_ranges(tag, decomposition):
    """Sub- or superscript letters and digits of the Latin blocks."""
    latin_blocks = ("Latin", "Phonetic Extensions", "Superscripts and Subscripts", "Spacing Modifier Letters")
    codes = []
    for a, b, n, _ in OWNER:
        if not any(k in n for k in latin_blocks):
            continue
        for c in range(a, b + 1):
            if DECOMP.get(c, "").startswith(decomposition + " ") and SCRIPT.get(c) in ("Latin", "Common", "Greek"):
                codes.append(c)
    return runs(codes)


def inside(c, rs):
    return any(a <= c <= b for a, b in rs)


def nonbase_of(rs):
    return runs(c for a, b in rs for c in range(a, b + 1) if CAT.get(c) in ("Mn", "Me"))


def spread(codes, n=8):
    if len(codes) <= n:
        return list(codes)
    return [codes[i * len(codes) // n] for i in range(n)]


def letter_strings(tag, script, rs):
    first_block = [c for c in range(rs[0][0], rs[0][1] + 1)]
    if script.startswith("<"):
        pool = [c for a, b in rs for c in range(a, b + 1) if c in CAT]
        # Capitals above, digits below (no subscript capitals exist).
        big = [c for c in pool if ("CAPITAL" in NAME[c]) if tag == "latp"] or [c for c in pool if CAT[c] == "No"]
        small = [c for c in pool if "SMALL" in NAME[c] and "CAPITAL" not in NAME[c]]
    else:
        own = [c for c in first_block if SCRIPT.get(c) == script]
        big = [c for c in own if CAT.get(c) == "Lu"]
        small = [c for c in own if CAT.get(c) == "Ll"]
        if not big or not small:
            big, small = [c for c in own if CAT.get(c) in ("Lo", "Lu", "Ll")], []
        if not big:  # a block of symbols only
            big = [c for c in own if not CAT.get(c, "M").startswith("M")]
    out = []
    if big:
        letters = spread(big)
        out += [(TOP, letters), (0, letters)]
    if small:
        letters = spread(small)
        out += [(TOP | X_HEIGHT, letters), (0, letters)]
    return out


def build_rows():
    rows = []
    for tag, name, script in STYLES:
        if tag in FIXED:
            rows.append(dict(tag=tag, name=name, **FIXED[tag]))
            continue
        rs = marked_ranges(tag, script) if script.startswith("<") else script_ranges(tag, script)
        blues = letter_strings(tag, script, rs)
        rs = sorted(rs + EXTRA_RANGES.get(tag, []))
        if tag == "hebr":
            blues = HEBREW_BLUES
        elif tag in LATIN_STRINGS:
            blues = FIXED["latn"]["blues"]
        if tag in HEADLINE:
            blues[0] = (TOP | NEUTRAL | X_HEIGHT, blues[0][1])
        if tag in ("arab", "rohg"):
            blues = blues + [(NEUTRAL, [0x0640])]
        if tag == "khmr":
            blues = blues + [(SUB_TOP, [0x1780] * 4)]
        if tag == "mong":
            blues[0] = (blues[0][0], blues[0][1][:6] + [0x200D, 0x200D])
        rows.append(dict(tag=tag, name=name, blues=blues, ranges=rs, nonbase=nonbase_of(rs)))
    return rows


def check(rows):
    for r in rows:
        if r["tag"] in FIXED:
            continue
        for a, b in r["ranges"]:
            assert any(x <= a and b <= y for x, y, _ in BLOCKS), (r["tag"], hex(a), hex(b))
        if r["tag"] not in LATIN_STRINGS:
            for _, s in r["blues"]:
                for c in s:
                    assert c == 0x200D or inside(c, r["ranges"]), (r["tag"], hex(c))
        assert r["blues"], r["tag"]


def c_ranges(rs):
    return ", ".join(f"{{0x{a:X}, 0x{b:X}}}" for a, b in rs)


def emit(rows):
    w = sys.stdout.write
    w("// Generated by scripts/gen_autohint_styles.py from the Unicode Character\n"
      "// Database; edit the generator, not this file.\n"
      "#pragma once\n#include \"gastrel/autohint/style_types.h\"\n\n"
      "namespace gastrel::autohint::styles {\n\n")
    latn = next(i for i, r in enumerate(rows) if r["tag"] == "latn")
    for i, r in enumerate(rows):
        r["blues_name"] = f"BLUES_{latn}" if r["tag"] in LATIN_STRINGS else f"BLUES_{i}"
        if r["tag"] in LATIN_STRINGS:
            r["blues"] = []
        for j, (flags, s) in enumerate(r["blues"]):
            w(f"inline constexpr char32_t BLUE_{i}_{j}[] = {{{', '.join(f'0x{c:X}' for c in s)}}};\n")
        if r["blues"]:
            w(f"inline constexpr BlueStringDef BLUES_{i}[] = {{")
            w(", ".join(f"{{BLUE_{i}_{j}, 0x{flags:X}}}" for j, (flags, _) in enumerate(r["blues"])))
            w("};\n")
        w(f"inline constexpr CodeRange RANGES_{i}[] = {{{c_ranges(r['ranges'])}}};\n")
        if r["nonbase"]:
            w(f"inline constexpr CodeRange NONBASE_{i}[] = {{{c_ranges(r['nonbase'])}}};\n")
        std = [int(h, 16) for h in STANDARD[r["tag"]].split()]
        w(f"inline constexpr char32_t STANDARD_{i}[] = {{{', '.join(f'0x{c:X}' for c in std)}}};\n\n")
    w("}  // namespace gastrel::autohint::styles\n\nnamespace gastrel::autohint {\n\n"
      "inline constexpr StyleClass STYLE_CLASSES[STYLE_COUNT] = {\n")
    for i, r in enumerate(rows):
        nb = f"styles::NONBASE_{i}" if r["nonbase"] else "{}"
        name = r["name"].replace('"', '\\"')
        w(f'    {{"{name}", "{r["tag"]}", styles::{r["blues_name"]}, styles::RANGES_{i}, {nb}, styles::STANDARD_{i}}},\n')
    w("};\n\n}  // namespace gastrel::autohint\n")


rows = build_rows()
check(rows)
emit(rows)
