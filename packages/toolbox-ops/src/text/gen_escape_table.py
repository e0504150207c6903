#!/usr/bin/env python3
"""Writes escape_table.inc: the code points debug_quote shows as \\u{hex}.

Peers already know the Rust `{:?}` rendering of a str from its error
messages, so the set matches it: a char is escaped when Rust does not count
it as printable (general category Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs, except
U+0020 SPACE) or when it has the Grapheme_Extend property.

Data comes from a Unicode Character Database directory (default
/usr/share/unicode, Debian package `unicode-data`):
  - general categories from UnicodeData.txt, else from Python's unicodedata;
  - Grapheme_Extend from DerivedCoreProperties.txt, else derived as
    Mn + Me + Other_Grapheme_Extend with the latter from PropList.txt.
The header of the output names the Unicode version of each source.

Usage: gen_escape_table.py [--ucd DIR] [--out FILE]
The build does not run this; rerun it by hand and commit the result.
"""

import argparse
import os
import re
import sys
import unicodedata

MAX_CP = 0x10FFFF
NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}


def file_version(path):
    """The version in a UCD file's first line, e.g. '# PropList-15.0.0.txt'."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def ucd_version(ucd):
    """UnicodeData.txt carries no version; the directory's ReadMe.txt does."""
    readme = os.path.join(ucd, "ReadMe.txt")
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            m = re.search(r"Version (\d+\.\d+\.\d+) of the Unicode Standard", f.read())
        if m:
            return m.group(1)
    return "unknown"


def categories_from_file(path):
    """General category per code point; unlisted code points are Cn."""
    cats = ["Cn"] * (MAX_CP + 1)
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    cats[c] = cat
                first = None
                continue
            cats[cp] = cat
    return cats


def categories_from_python():
    return [unicodedata.category(chr(c)) for c in range(MAX_CP + 1)]


def property_set(path, prop):
    """Code points listed with `prop` in a UCD property file."""
    out = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, name = (part.strip() for part in line.split(";")[:2])
            if name != prop:
                continue
            lo, _, hi = cps.partition("..")
            out.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return out


def ranges(flags):
    """Merged inclusive [lo, hi] runs of the code points whose flag is set."""
    out = []
    start = None
    for c, on in enumerate(flags):
        if on and start is None:
            start = c
        elif not on and start is not None:
            out.append((start, c - 1))
            start = None
    if start is not None:
        out.append((start, len(flags) - 1))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--out", default=os.path.join(here, "escape_table.inc"))
    args = ap.parse_args()

    unicode_data = os.path.join(args.ucd, "UnicodeData.txt")
    derived = os.path.join(args.ucd, "DerivedCoreProperties.txt")
    proplist = os.path.join(args.ucd, "PropList.txt")

    sources = []  # (what, Unicode version)
    if os.path.exists(unicode_data):
        cats = categories_from_file(unicode_data)
        sources.append(("UnicodeData.txt", ucd_version(args.ucd)))
    else:
        cats = categories_from_python()
        sources.append(("Python unicodedata", unicodedata.unidata_version))

    if os.path.exists(derived):
        extend = property_set(derived, "Grapheme_Extend")
        sources.append(("DerivedCoreProperties.txt", file_version(derived)))
    elif os.path.exists(proplist):
        # Grapheme_Extend is defined as Me + Mn + Other_Grapheme_Extend.
        extend = property_set(proplist, "Other_Grapheme_Extend")
        extend.update(c for c in range(MAX_CP + 1) if cats[c] in ("Mn", "Me"))
        sources.append(("PropList.txt", file_version(proplist)))
    else:
        sys.exit(f"{args.ucd}: no DerivedCoreProperties.txt or PropList.txt "
                 "for Grapheme_Extend (apt-get install unicode-data)")

    described = "; ".join(f"{what} {version}" for what, version in sources)
    if len({version for _, version in sources}) > 1:
        print(f"warning: mixed Unicode versions: {described}", file=sys.stderr)

    flags = [(cats[c] in NOT_PRINTABLE and c != 0x20) or c in extend
             for c in range(MAX_CP + 1)]
    table = ranges(flags)

    lines = [
        "// Generated by gen_escape_table.py; do not edit.",
        f"// Unicode data: {described}.",
        "// Inclusive, sorted, non-adjacent ranges of the code points that",
        "// debug_quote writes as \\u{hex} (after its own \\0 \\t \\r \\n escapes).",
        f"constexpr std::pair<char32_t, char32_t> kEscaped[{len(table)}] = {{",
    ]
    row = []
    for lo, hi in table:
        row.append(f"{{0x{lo:x}, 0x{hi:x}}},")
        if len(" ".join(row)) > 68:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{args.out}: {len(table)} ranges from {described}")


if __name__ == "__main__":
    main()
