"""Opening BDF fonts grows linearly: 6x13.bdf (made by pcf2bdf from the
xfonts-base font) against a BDF generated from it with ten times its glyphs
(each copy under new codes) and ten times its properties, all with distinct
names. The larger may take at most 12 times as long (best of 15 each)."""
import gzip
import os
import re
import subprocess
import sys
import tempfile

PCF = "/usr/share/fonts/X11/misc/6x13.pcf.gz"
RUNS = 15
COPIES = 10


def scaled(bdf):
    head, rest = bdf.split("STARTPROPERTIES", 1)
    props, rest = rest.split("ENDPROPERTIES\n", 1)
    lines = props.split("\n")[1:]
    lines = [ln for ln in lines if ln.strip()]
    more = [f"X_BENCH_{k}_{ln}" for k in range(1, COPIES) for ln in lines]
    header, glyphs = rest.split("STARTCHAR", 1)
    glyphs, _ = ("STARTCHAR" + glyphs).rsplit("ENDFONT", 1)
    count = glyphs.count("STARTCHAR")
    copies = []
    for k in range(COPIES):
        copies.append(re.sub(r"ENCODING (\d+)", lambda m: f"ENCODING {int(m.group(1)) + k * 65536}", glyphs))
    header = header.replace(f"CHARS {count}", f"CHARS {count * COPIES}")
    return (head + f"STARTPROPERTIES {len(lines) * COPIES}\n" + "\n".join(lines + more) + "\nENDPROPERTIES\n" +
            header + "".join(copies) + "ENDFONT\n")


def timed(driver, path):
    out = subprocess.run([driver, path, str(RUNS)], check=True, capture_output=True, text=True)
    seconds, glyphs = out.stdout.split()
    return float(seconds), int(glyphs)


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_bdf_open")
    with tempfile.TemporaryDirectory() as tmp:
        pcf = os.path.join(tmp, "6x13.pcf")
        with open(pcf, "wb") as f:
            f.write(gzip.open(PCF).read())
        small = os.path.join(tmp, "6x13.bdf")
        subprocess.run(["pcf2bdf", "-o", small, pcf], check=True)
        large = os.path.join(tmp, "6x13-x10.bdf")
        with open(small, encoding="utf-8") as f, open(large, "w", encoding="utf-8") as g:
            g.write(scaled(f.read()))
        t_small, n_small = timed(driver, small)
        t_large, n_large = timed(driver, large)
    ratio = t_large / t_small
    print(f"BDF open: 6x13.bdf ({n_small} glyphs) {t_small * 1000:.2f} ms, ten times the glyphs and properties "
          f"({n_large} glyphs) {t_large * 1000:.2f} ms, ratio {ratio:.2f} (target <= 12)")
    return 0 if ratio <= 12 else 1


if __name__ == "__main__":
    sys.exit(main())
