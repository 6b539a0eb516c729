#!/usr/bin/env python3
"""Prints what the face record of a Type 1 font must hold, in the form of
the handle API tests' record printer: the glyph count and the font box from
t1disasm's clear text, the names, the underline and the pitch from the
font's .afm. With "names" in its place, the glyph names in program order.
Usage: type1_face_record.py FONT (AFM | names)"""
import re
import subprocess
import sys


def afm_fields(path):
    fields = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("StartCharMetrics"):
                break
            key, _, value = line.rstrip("\n").partition(" ")
            fields[key] = value
    return fields


def ps_string(text, start):
    """The PostScript string whose opening parenthesis is at text[start]."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
        i += 1
    raise SystemExit("unterminated string")


def main():
    path = sys.argv[1]
    text = subprocess.run(["t1disasm", path], check=True, capture_output=True, text=True, errors="replace").stdout
    head, charstrings = text.split("/CharStrings", 1)
    names = re.findall(r"^/(\S+) \{", charstrings, flags=re.M)
    if sys.argv[2:] == ["names"]:
        print("\n".join(names))
        return
    glyphs = len(names)
    box = [int(v) for v in re.search(r"/FontBBox \{([^}]*)\}", head).group(1).split()]
    afm = afm_fields(sys.argv[2])
    if [int(v) for v in afm["FontBBox"].split()] != box:
        raise SystemExit("the .afm and the font disagree on the box")
    hexed = lambda s: s.encode("latin-1").hex()
    print("glyphs", glyphs)
    print("upem 1000")
    print("bbox", *box)
    # Ascender and descender are the box's top and bottom; the line gap
    # fills the height up to 1.2 em.
    print("metrics", box[3], box[1], 1200)
    # A FontInfo string runs to the parenthesis that balances its opening
    # one (a backslash escapes the next character); the .afm holds the text.
    for key, afm_key, label in (("version", "Version", "version"), ("Notice", "Notice", "notice"),
                                ("FullName", "FullName", "full"), ("FamilyName", "FamilyName", "family"),
                                ("Weight", "Weight", "weight")):
        value = ps_string(head, head.index("/%s (" % key) + len(key) + 2)
        if not afm[afm_key].startswith(value):
            raise SystemExit("the .afm and the font disagree on " + key)
        print("ps." + label, hexed(value))
    print("psname", afm["FontName"])
    print("underline", afm["UnderlinePosition"], afm["UnderlineThickness"])
    print("flags", 0xA11 | (4 if afm["IsFixedPitch"] == "true" else 0))


if __name__ == "__main__":
    main()
