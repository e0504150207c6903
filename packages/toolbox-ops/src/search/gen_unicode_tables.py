#!/usr/bin/env python3
"""Writes unicode_tables.inc: the Unicode data behind the regex dialect.

The pattern dialect resolves \\p{...}, \\w, \\d, \\s and case-insensitive
matching itself (the engine underneath only knows ASCII classes and a few
property names), so it needs, as sorted inclusive code point ranges:
  - every General_Category value and group (gc), every Script (sc) and
    Script_Extensions (scx) value, Age (per version, oldest first: the
    lookup of "3.0" unions the rows up to 3.0), Grapheme_Cluster_Break, Word_Break, Sentence_Break;
  - the binary properties of PropList.txt and DerivedCoreProperties.txt,
    Bidi_Mirrored from UnicodeData.txt, and the emoji properties from the
    ICU library (libicuuc, loaded at generation time only; its Unicode
    version must be the directory's);
  - the simple case folding orbits (CaseFolding.txt, statuses C and S), as a
    successor per code point so that each orbit is a cycle.
Names are stored loosely normalised (lower case, without blanks, "_" and
"-"), the way patterns are looked up.

Data comes from a Unicode Character Database directory (default
/usr/share/unicode, Debian package `unicode-data`).

Usage: gen_unicode_tables.py [--ucd DIR] [--out FILE]
The build does not run this; rerun it by hand and commit the result.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

MAX_CP = 0x10FFFF


def norm(name):
    return re.sub(r"[\s_\-]", "", name).lower()


def parse_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [p.strip() for p in line.split(";")]


def cp_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def to_ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def merge(ranges):
    out = []
    for a, b in sorted(ranges):
        if out and a <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], b)
        else:
            out.append([a, b])
    return out


def complement(ranges):
    out, nxt = [], 0
    for a, b in ranges:
        if a > nxt:
            out.append([nxt, a - 1])
        nxt = b + 1
    if nxt <= MAX_CP:
        out.append([nxt, MAX_CP])
    return out


def ranges_by_value(path, field=1):
    acc = defaultdict(list)
    for parts in parse_lines(path):
        acc[parts[field]].append(cp_range(parts[0]))
    return {k: merge(v) for k, v in acc.items()}


def general_categories(ucd):
    cats = {}
    pending = None
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            cp, name, gc = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                pending = cp
                continue
            start = pending if pending is not None and name.endswith(", Last>") else cp
            pending = None
            for c in range(start, cp + 1):
                cats[c] = gc
    acc = defaultdict(list)
    for c, gc in cats.items():
        acc[gc].append(c)
    out = {gc: to_ranges(cps) for gc, cps in acc.items()}
    assigned = merge([r for v in out.values() for r in v])
    out["Cn"] = complement(assigned)
    return out


def bidi_mirrored(ucd):
    cps = []
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            if fields[9] == "Y":
                cps.append(int(fields[0], 16))
    return to_ranges(cps)


def version_of(ucd):
    with open(os.path.join(ucd, "ReadMe.txt"), encoding="utf-8") as f:
        m = re.search(r"Version (\d+\.\d+\.\d+) of the Unicode Standard", f.read())
    return m.group(1) if m else "unknown"


def emoji_properties(version):
    """The emoji properties, which the UCD directory lacks (emoji-data.txt),
    from the ICU library of this machine (Debian package libicu72), whose
    data must be of the same Unicode version."""
    import ctypes
    import ctypes.util
    lib = ctypes.util.find_library("icuuc")
    if lib is None:
        sys.exit("libicuuc not found: the emoji properties come from ICU")
    icu = ctypes.CDLL(lib)
    # ICU's C functions carry its major version: u_getUnicodeVersion_72.
    major = re.search(r"\.so\.(\d+)", lib)
    suffix = "_" + major.group(1) if major else ""
    def fn(name):
        return getattr(icu, name + suffix)
    uver = (ctypes.c_uint8 * 4)()
    fn("u_getUnicodeVersion")(uver)
    icu_version = "%d.%d.%d" % (uver[0], uver[1], uver[2])
    if icu_version != version:
        sys.exit(f"ICU has Unicode {icu_version}, the UCD directory {version}")
    get_set = fn("u_getBinaryPropertySet")
    get_set.restype = ctypes.c_void_p
    count = fn("uset_getItemCount")
    count.argtypes = [ctypes.c_void_p]
    item = fn("uset_getItem")
    item.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32),
                     ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int)]
    # UProperty values of uchar.h.
    props = {"Emoji": 57, "Emoji_Presentation": 58, "Emoji_Modifier": 59, "Emoji_Modifier_Base": 60,
             "Emoji_Component": 61, "Extended_Pictographic": 64}
    out = {}
    for name, which in props.items():
        err = ctypes.c_int(0)
        uset = get_set(which, ctypes.byref(err))
        if err.value > 0:
            sys.exit(f"ICU refused the property {name}")
        ranges = []
        for i in range(count(uset)):
            a, b = ctypes.c_int32(), ctypes.c_int32()
            item(uset, i, ctypes.byref(a), ctypes.byref(b), None, 0, ctypes.byref(err))
            ranges.append([a.value, b.value])
        out[name] = merge(ranges)
    return out


def value_aliases(ucd, prop):
    """(short, long, extra...) aliases per value of one property."""
    out = []
    for parts in parse_lines(os.path.join(ucd, "PropertyValueAliases.txt")):
        if parts[0] == prop:
            out.append(parts[1:])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "unicode_tables.inc"))
    args = ap.parse_args()
    ucd = args.ucd

    # (property, [names], ranges)
    entries = []

    gc = general_categories(ucd)
    groups = {"L": ["Lu", "Ll", "Lt", "Lm", "Lo"], "LC": ["Lu", "Ll", "Lt"], "M": ["Mn", "Mc", "Me"],
              "N": ["Nd", "Nl", "No"], "P": ["Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po"],
              "S": ["Sm", "Sc", "Sk", "So"], "Z": ["Zs", "Zl", "Zp"], "C": ["Cc", "Cf", "Cs", "Co", "Cn"]}
    for g, members in groups.items():
        gc[g] = merge([r for m in members for r in gc.get(m, [])])
    for aliases in value_aliases(ucd, "gc"):
        entries.append(("gc", aliases, gc.get(aliases[0], [])))

    scripts = ranges_by_value(os.path.join(ucd, "Scripts.txt"))
    scripts["Unknown"] = complement(merge([r for v in scripts.values() for r in v]))
    long_of = {}
    for aliases in value_aliases(ucd, "sc"):
        long_of[aliases[0]] = aliases[1]
        entries.append(("sc", aliases, scripts.get(aliases[1], [])))

    # Script_Extensions: the listed code points carry their list, the rest
    # their Script.
    scx_cps = defaultdict(set)
    listed = []
    for parts in parse_lines(os.path.join(ucd, "ScriptExtensions.txt")):
        a, b = cp_range(parts[0])
        listed.append([a, b])
        for short in parts[1].split():
            scx_cps[long_of[short]].update(range(a, b + 1))
    listed = merge(listed)
    unlisted = complement(listed)

    def intersect(x, y):
        out, i, j = [], 0, 0
        while i < len(x) and j < len(y):
            a, b = max(x[i][0], y[j][0]), min(x[i][1], y[j][1])
            if a <= b:
                out.append([a, b])
            if x[i][1] < y[j][1]:
                i += 1
            else:
                j += 1
        return out

    for aliases in value_aliases(ucd, "sc"):
        name = aliases[1]
        rs = intersect(scripts.get(name, []), unlisted) + to_ranges(scx_cps.get(name, ()))
        entries.append(("scx", aliases, merge(rs)))

    # Age rows hold what each version added, oldest first; a lookup unions
    # the rows up to the one named.
    ages = ranges_by_value(os.path.join(ucd, "DerivedAge.txt"))
    def vkey(v):
        return tuple(int(x) for x in v.split("."))
    for v in sorted(ages, key=vkey):
        names = [v, "V" + v.replace(".", "_")]
        entries.append(("age", names, ages[v]))

    for prop, fname in (("gcb", "GraphemeBreakProperty.txt"), ("wb", "WordBreakProperty.txt"),
                        ("sb", "SentenceBreakProperty.txt")):
        vals = ranges_by_value(os.path.join(ucd, "auxiliary", fname))
        for aliases in value_aliases(ucd, prop.upper()):
            rs = vals.get(aliases[1], vals.get(aliases[0]))
            if rs is None:
                if aliases[1] != "Other":
                    continue
                rs = complement(merge([r for v in vals.values() for r in v]))
            entries.append((prop, aliases, rs))

    binary = {}
    for fname in ("PropList.txt", "DerivedCoreProperties.txt"):
        for k, v in ranges_by_value(os.path.join(ucd, fname)).items():
            binary[k] = v
    binary["Bidi_Mirrored"] = bidi_mirrored(ucd)
    binary.update(emoji_properties(version_of(ucd)))
    prop_aliases = {}
    for parts in parse_lines(os.path.join(ucd, "PropertyAliases.txt")):
        prop_aliases[parts[1]] = parts
    for name, rs in sorted(binary.items()):
        entries.append(("bin", prop_aliases.get(name, [name]), rs))

    # \w, \d and \s as the dialect defines them.
    word = merge(binary["Alphabetic"] + gc["M"] + gc["Nd"] + gc["Pc"] + binary["Join_Control"])
    entries.append(("perl", ["word"], word))
    entries.append(("perl", ["digit"], gc["Nd"]))
    entries.append(("perl", ["space"], binary["White_Space"]))

    fold = defaultdict(set)
    for parts in parse_lines(os.path.join(ucd, "CaseFolding.txt")):
        if parts[1] in ("C", "S"):
            c, f = int(parts[0], 16), int(parts[2], 16)
            fold[f].add(c)
            fold[f].add(f)
    succ = {}
    for orbit in fold.values():
        members = sorted(orbit)
        for i, c in enumerate(members):
            succ[c] = members[(i + 1) % len(members)]

    with open(os.path.join(ucd, "ReadMe.txt"), encoding="utf-8") as f:
        m = re.search(r"Version (\d+\.\d+\.\d+) of the Unicode Standard", f.read())
    version = m.group(1) if m else "unknown"

    kinds = ["gc", "sc", "scx", "age", "gcb", "wb", "sb", "bin", "perl"]
    ranges = []
    rows = []
    for prop, names, rs in entries:
        first = len(ranges)
        ranges.extend(rs)
        seen = set()
        for n in names:
            key = norm(n)
            if key in seen:
                continue
            seen.add(key)
            rows.append((kinds.index(prop), key, first, len(rs)))

    with open(args.out, "w", encoding="utf-8") as out:
        out.write("// Generated by gen_unicode_tables.py; do not edit.\n")
        out.write(f"// Unicode data: UCD {version}.\n")
        out.write("// kUniRanges: inclusive code point ranges; kUniProps: (kind, normalised name,\n")
        out.write("// first range, range count); kUniFold: (code point, next in its simple case\n")
        out.write("// folding orbit), sorted by code point.\n")
        out.write("static const uint32_t kUniRanges[][2] = {\n")
        for i in range(0, len(ranges), 6):
            out.write("    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in ranges[i:i + 6]) + "\n")
        out.write("};\n")
        out.write("static const UniProp kUniProps[] = {\n")
        for kind, key, first, count in rows:
            out.write(f"    {{UniKind::{kinds[kind].capitalize()}, \"{key}\", {first}, {count}}},\n")
        out.write("};\n")
        out.write("static const uint32_t kUniFold[][2] = {\n")
        items = sorted(succ.items())
        for i in range(0, len(items), 6):
            out.write("    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in items[i:i + 6]) + "\n")
        out.write("};\n")


if __name__ == "__main__":
    main()
