#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets that take structured input:
corpus/<target>/ beside this script, replacing what is there. The json_reader
and inbound_message seeds are written by hand and left alone.

Each seed is small and stands for one shape worth starting from; the fuzzer
finds the rest. Needs only Python and, for the git outputs, git itself.

    packages/toolbox-ops/fuzz/make_seeds.py
"""
import json
import os
import shutil
import struct
import subprocess
import tarfile
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def corpus(target, seeds):
    out = os.path.join(HERE, "corpus", target)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


# ---------------------------------------------------------------- bundles

def member(name, data=b"", mode=0o644, mtime=1700000000, kind=tarfile.REGTYPE, fmt=tarfile.GNU_FORMAT):
    info = tarfile.TarInfo(name)
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.mode = mode
    info.mtime = mtime
    info.type = kind
    if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
        info.linkname = data.decode()
        data = b""
    out = info.tobuf(fmt, "utf-8", "surrogateescape")
    if data:
        out += data + b"\0" * (-len(data) % 512)
    return out


def meta(single_file=False, deletions=(), entry_count=None, raw=None):
    text = raw if raw is not None else json.dumps(
        {"single_file": single_file, "deletions": list(deletions), "entry_count": entry_count},
        separators=(",", ":")).encode()
    return member(".zorv-sync/meta", text, mtime=0)


END = b"\0" * 1024


def bundle_seeds():
    return {
        "tree.tar": meta(entry_count=3) + member("a.txt", b"alpha\n") + member("dir/b.txt", b"beta\n", 0o600)
        + member("dir/sub/", kind=tarfile.DIRTYPE, mode=0o755) + END,
        # Names that lead out of the destination, directly or through the
        # links it holds (up -> ../outside, abs -> the same absolutely,
        # secret.txt -> ../outside/secret.txt).
        "escapes.tar": meta(entry_count=7) + member("../escape.txt", b"x") + member("/abs/secret.txt", b"x")
        + member("up/new.txt", b"x") + member("secret.txt", b"over the link")
        + member("abs/sub/inner.txt", b"x") + member("./dir/../../x", b"x") + member("up", b"replace the link") + END,
        "deletions.tar": meta(deletions=["keep.txt", "up/secret.txt", "../outside/secret.txt", "/etc/hostname",
                                         "abs/sub/inner.txt", "secret.txt", "dir", ""], entry_count=0) + END,
        "links.tar": meta(entry_count=3) + member("l", b"../outside", kind=tarfile.SYMTYPE)
        + member("h", b"keep.txt", kind=tarfile.LNKTYPE) + member("l/through.txt", b"x") + END,
        "long_name.tar": meta(entry_count=1) + member("d/" + "n" * 150 + "/\u00e9t\u00e9.txt", b"long\n") + END,
        "pax.tar": meta(entry_count=1) + member("p/" + "q" * 120 + ".txt", b"pax\n", fmt=tarfile.PAX_FORMAT) + END,
        "single.tar": meta(single_file=True, entry_count=1) + member("x/y/file.bin", b"\0\1\2", 0o4755) + END,
        "short.tar": meta(entry_count=3) + member("only.txt", b"one of three") + END,
        "cut.tar": (meta(entry_count=1) + member("cut.txt", b"z" * 700))[:512 * 3 + 100],
        "no_meta.tar": member("first.txt", b"no control member") + meta(entry_count=1) + END,
        "bad_meta.tar": meta(raw=b'{"single_file":false,"single_file":true}') + END,
        "no_count.tar": meta(raw=b'{"single_file":false} ') + member("n.txt", b"n", mtime=-5) + END,
    }


# ---------------------------------------------------------------- search

def grep_seed(switches, pattern, text):
    return bytes([switches]) + pattern.encode() + b"\0" + text


CONTENT, FILES, COUNT = 0, 1 << 1, 2 << 1
IGNORE_CASE, LARGE, SMALL_BUDGET = 1, 0x20, 0x40


def context(n):
    return n << 3


LINES = "alpha 12\nbeta\nfoo42 bar\n\ngamma foo7\ndelta\nepsilon\nfoo\n".encode()


def grep_seeds():
    return {
        "context.bin": grep_seed(CONTENT | context(2), r"foo\d+", LINES),
        "ignore_case.bin": grep_seed(IGNORE_CASE, "STRASSE|stra\u00dfe", "Stra\u00dfe\nSTRASSE\nstrasse\n".encode()),
        "word.bin": grep_seed(CONTENT, r"\bw\u00f6rd\b", "w\u00f6rd\nxw\u00f6rd\nw\u00f6rds \u00e9w\u00f6rd\n".encode()),
        "word_start.bin": grep_seed(CONTENT, r"\<on\>|\b{start}in", b"on upon\nin tin\n"),
        "count.bin": grep_seed(COUNT, "b", b"ab\nbb\n\xffb\nb\n"),
        "files.bin": grep_seed(FILES, "^$", b"x\n\ny\n"),
        "binary.bin": grep_seed(CONTENT | context(1), "needle", b"hay\nneedle\nhay\0needle\n"),
        "utf16.bin": grep_seed(CONTENT, "h.llo", b"\xff\xfe" + "hello\nw\u00f6rld\n".encode("utf-16-le")),
        "bom.bin": grep_seed(CONTENT, r"\Afirst", b"\xef\xbb\xbffirst\nsecond first\n"),
        "large.bin": grep_seed(LARGE | context(3), "z{3}$", b"a line of text\nzzz\n" + b"y" * 200 + b"zzz\n"),
        "budget.bin": grep_seed(SMALL_BUDGET | context(1), "e", LINES),
        "classes.bin": grep_seed(CONTENT, r"[\p{L}--[a-z]]+\s*\d", "Ab 1\n\u00c9 2\nab 3\n".encode()),
        "flags.bin": grep_seed(CONTENT, r"(?x) a \x20 b  # comment", b"a b\nab\n"),
        "no_final_newline.bin": grep_seed(CONTENT | context(1), "end", b"start\nmiddle\nthe end"),
        "not_characters.bin": grep_seed(CONTENT, r"^.$|[^a]b|\W\P{L}",
                                        b"\xed\xa0\x80\n\xf4\x90\x80\x80b\nx\xe0\x80\x80\xf0\x80\x80\x80\n\xed\x9f\xbf\n"),
        # At the nesting limit in groups and brackets, and past it.
        "deepest.bin": grep_seed(CONTENT, "(?:" * 124 + "(" + "[" * 125 + "a" + "]" * 125 + ")" + ")" * 124, b"a\nb\n"),
        "too_deep.bin": grep_seed(CONTENT, "(?:[a" * 300 + "]" * 300, b"a\n"),
    }


def ignore_seed(rules, *paths):
    return "\n".join(rules).encode() + b"".join(b"\0" + p for p in paths)


def ignore_seeds():
    paths = [b"src/a.c", b"node_modules/x/y.js", b"logs/app.log", b"build", b"build/out.bin", b".env",
             b"docs/readme.md", b"a/b/c/d.rs", b"\xff\xfe.log", "\u00e9t\u00e9/x.txt".encode()]
    return {
        "gitignore.bin": ignore_seed(["# comment", "*.log", "!keep.log", "/build/", "node_modules",
                                      "docs/**", "**/c/*.rs", "\\#literal", "trailing\\ ", "*.tar.gz"], *paths),
        "shortcuts.bin": ignore_seed(["**/name", "**/*.ext", "**/*suffix", "**/prefix*", "exact/path", "a/**/d.rs"],
                                     b"x/name", b"y.ext", b"z/my.suffix", b"prefix.q", b"exact/path", b"a/b/c/d.rs",
                                     b"line\nfeed/y.ext"),
        "classes.bin": ignore_seed(["[a-c]?", "[!x]*.md", "[^y]", "{src,lib}/*.c", "[", "[z-a]", "\u00e9[\u00e0-\u00ff]"],
                                   b"b1", b"readme.md", b"q", b"lib/m.c", "\u00e9\u00e8".encode()),
        "tree_globs.bin": ignore_seed(["build/*", "src", "**/x/**", "*.[ch]", "[!.]*", "?/?", "a**b", "**"],
                                      b"build/x/out.bin", b"lib/src/x.c", b"a/x/b", b"m.h", b".hidden", b"a/b"),
        # A wildcard for each character of a path.
        "many_stars.bin": ignore_seed(["*a" * 300, "a/**/" * 150 + "a"], b"a" * 300, b"a/" * 150 + b"a",
                                      b"a" * 299 + b"b"),
    }


# ---------------------------------------------------------------- url and manifest

def url_seed(gateway, leg, token, instance, count, manifest, meta_text):
    return b"\0".join([gateway, leg, token, instance, count, manifest, meta_text])


def url_seeds():
    manifest = b'{"rel":"a.txt","size":5,"mtime":1700000000}\n{"rel":"d/\\u00e9.txt","size":0,"mtime":0}\n'
    m = b'{"single_file":false,"deletions":["old.txt"],"entry_count":2}'
    return {
        "wss.bin": url_seed(b"wss://Gateway.Example.COM:443/socket?x#y", b"/api/blobs/b1", b"tok", b"inst-1",
                            b"+2048", manifest, m),
        "ports.bin": url_seed(b"ws://user:pw@127.0.0.1:8080/", b"/api/toolbox/../x%2F/./y#frag", b"t\tok", b"",
                              b"18446744073709551615", b"\n\n" + manifest, b'{"single_file":true}'),
        "ipv6.bin": url_seed(b"wss://[::ffff:1.2.3.4]:9000", b"//evil.example/p", b"line\nfeed", b"id",
                             b"18446744073709551616", b'{"rel":"x","size":-1,"mtime":0}\n', b'{"entry_count":null}'),
        "refused.bin": url_seed(b"http://0x7f.1/a\\b", b"https://evil.example/p", b"tok", b"id", b"1e6",
                                b' {"rel":"r","size":1,"mtime":2} \r\n', b'{"single_file":false,"x":1}'),
        "odd.bin": url_seed(b"foo://h\xc3\xa9/p q", b"/p?q", b"\xc3\xa9", b"\x7f", b"0", b"\xff",
                            b'{"single_file":false,"deletions":["\\u0000"]}'),
        "ipv4.bin": url_seed(b"  https://1.0x2.3:443/%7e?\xe2\x82\xac ", b"/a b", b"", b"i", b"+", b"", b""),
    }


# ---------------------------------------------------------------- git outputs

LOG_FORMAT = "%H%x00%P%x00%an%x00%ae%x00%aI%x00%cI%x00%s%x00%D"
INFO_FORMAT = "%H%x00%P%x00%an%x00%ae%x00%aI%x00%cI%x00%s%x00%B"
REFS_FORMAT = ("%(if)%(symref)%(then)%(else)%(if:equals=commit)%(objecttype)%(then)%(refname)%00%(objectname)%00"
               "%(creatordate:iso-strict)%(end)%(if:equals=commit)%(*objecttype)%(then)%(refname)%00%(*objectname)%00"
               "%(creatordate:iso-strict)%(end)%(end)")


def git_seeds():
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, GIT_AUTHOR_NAME="A U Thor", GIT_AUTHOR_EMAIL="a@example.com",
                   GIT_COMMITTER_NAME="C O Mitter", GIT_COMMITTER_EMAIL="c@example.com",
                   GIT_AUTHOR_DATE="2024-01-02T03:04:05+01:00", GIT_COMMITTER_DATE="2024-01-02T03:04:05+01:00",
                   GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")

        def git(*args, ok=(0,)):
            r = subprocess.run(["git", "-C", d, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if r.returncode not in ok:
                raise SystemExit("git " + " ".join(args) + " failed")
            return r.stdout

        def write(name, data):
            os.makedirs(os.path.dirname(os.path.join(d, name)) or d, exist_ok=True)
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)

        git("init", "-q", "-b", "main")
        write("a.txt", b"one\ntwo\nthree\n")
        write("old name.txt", b"".join(b"line %d\n" % i for i in range(20)))
        write("bin.dat", b"\0\1\2\3")
        git("add", "-A")
        git("commit", "-q", "-m", "first\n\nwith a body")
        git("tag", "-a", "v1", "-m", "tag")
        git("branch", "side")
        write("a.txt", b"one\n2\nthree\nfour\n")
        git("mv", "old name.txt", "new name.txt")
        write("bin.dat", b"\0\1\2\4")
        git("commit", "-q", "-am", "second \u00e9")
        git("checkout", "-q", "side")
        write("a.txt", b"uno\n")
        git("commit", "-q", "-am", "side change")
        git("checkout", "-q", "main")
        git("merge", "-q", "side", ok=(0, 1))
        write("untracked \u00e9.txt", b"u")
        write("a.txt", b"conflict resolved?\n")

        status = git("status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all")
        names = git("diff-tree", "-r", "-z", "-M", "--no-commit-id", "--name-status", "HEAD~1", "HEAD", ok=(0, 128))
        numstat = git("diff-tree", "-r", "--numstat", "-z", "-M", "HEAD~1", "HEAD", ok=(0, 128))
        combined = git("diff-tree", "-r", "--numstat", "--patch", "-z", "-M", "HEAD~1", "HEAD", ok=(0, 128))
        log = git("log", "-z", "--topo-order", "--decorate=full", "--format=" + LOG_FORMAT, "--all")
        info = git("log", "-z", "--no-walk=unsorted", "--format=" + INFO_FORMAT, "HEAD", "side")
        refs = git("for-each-ref", "--sort=-creatordate", "--format=" + REFS_FORMAT, "refs/heads", "refs/tags")
        tree = git("ls-tree", "-z", "HEAD", "--", "a.txt")
        head = git("rev-parse", "HEAD").strip()
        discovery = b"/repo/top\n/repo/top/.git\n"

    # Switch bytes: truncated and a page limit, then where to cut a prefix.
    whole, cut = bytes([2 * 3]), bytes([2 * 3 | 1])
    half = bytes([128])
    return {
        "status.bin": whole + half + status,
        "status_cut.bin": cut + half + status[: len(status) * 2 // 3],
        "name_status.bin": whole + half + names,
        "numstat.bin": whole + half + numstat,
        "combined.bin": whole + half + combined,
        "combined_cut.bin": cut + half + combined[: len(combined) * 3 // 4],
        "log.bin": whole + half + log,
        "commit_info.bin": whole + half + info,
        "commit_info_cut.bin": cut + half + info[:-5],
        "refs.bin": bytes([2]) + half + refs,
        "ls_tree.bin": whole + half + b"a.txt\n" + tree,
        "discovery.bin": whole + half + discovery,
        "cursor.bin": bytes([0x40]) + half + b"v2:" + head[:12] + b"," + head + b":50",
    }


# ---------------------------------------------------------------- images

def png(width, height, colour_type, depth, rows=None, extra=b"", interlace=0, idat=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    row_bytes = (width * samples * depth + 7) // 8
    if idat is None:
        if rows is None:
            rows = [bytes((x * 37 + y * 11) & 0xFF for x in range(row_bytes)) for y in range(height)]
        if interlace:
            # Adam7: the passes' sub-images one after another, each row
            # filtered with "none"; only byte-aligned layouts are made here.
            raw = b""
            for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                                   (1, 0, 2, 2), (0, 1, 1, 2)):
                cols = range(x0, width, dx)
                bpp = samples * depth // 8
                for y in range(y0, height, dy):
                    if cols:
                        raw += b"\0" + b"".join(rows[y][x * bpp:(x + 1) * bpp] for x in cols)
        else:
            raw = b"".join(b"\0" + r for r in rows)
        idat = zlib.compress(raw)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def jpeg(width, height, components, sampling=(1, 1), adobe=False):
    """A baseline JPEG whose every block is flat: one-code Huffman tables make
    each block two bits (DC difference 0, end of block)."""
    def seg(marker, data):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(data) + 2) + data

    out = b"\xff\xd8"
    if adobe:
        out += seg(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, 0))
    out += seg(0xDB, b"\x00" + bytes(range(1, 65)))
    comps = b""
    h, v = sampling
    for i in range(components):
        comps += bytes([i + 1, (h << 4 | v) if i == 0 else 0x11, 0])
    out += seg(0xC0, struct.pack(">BHHB", 8, height, width, components) + comps)
    one_code = b"\x01" + b"\0" * 15  # one code of length 1
    out += seg(0xC4, b"\x00" + one_code + b"\x00")  # DC table 0: category 0
    out += seg(0xC4, b"\x10" + one_code + b"\x00")  # AC table 0: end of block
    out += seg(0xDA, bytes([components]) + b"".join(bytes([i + 1, 0]) for i in range(components)) + b"\x00\x3f\x00")
    mcus = -(-width // (8 * h)) * -(-height // (8 * v))
    blocks = mcus * (h * v + components - 1)
    data = b"\0" * (2 * blocks // 8)
    if 2 * blocks % 8:
        data += bytes([(1 << (8 - 2 * blocks % 8)) - 1])  # padded with one bits
    return out + data + b"\xff\xd9"


def webp_lossless(width, height, argb=(0xFF, 0x20, 0x80, 0xE0), alpha_used=False):
    """A VP8L image of one colour: five one-symbol prefix codes, so the
    pixels take no bits at all."""
    bits = []

    def put(value, n):
        bits.extend((value >> i) & 1 for i in range(n))

    put(width - 1, 14)
    put(height - 1, 14)
    put(1 if alpha_used else 0, 1)
    put(0, 3)  # version
    put(0, 1)  # no transform
    put(0, 1)  # no colour cache
    put(0, 1)  # no meta prefix codes
    a, r, g, b = argb
    for symbol in (g, r, b, a):
        put(1, 1)  # simple code
        put(0, 1)  # one symbol
        put(1, 1)  # eight bits wide
        put(symbol, 8)
    put(1, 1)
    put(0, 1)
    put(0, 1)  # distance code: symbol 0, one bit wide
    put(0, 1)
    bits += [0] * (-len(bits) % 8)
    payload = b"\x2f" + bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8))
    return payload


def webp_lossless_groups(width, height, groups, palette=0):
    """A VP8L image whose pixels are spread over `groups` prefix-code groups
    by a group image, behind a palette transform when `palette` colours are
    given: each pixel eight bits of green. The small images of the header
    (palette, group image) are literals of eight bits of green and of red."""
    bits = []

    def put(value, n):
        bits.extend((value >> i) & 1 for i in range(n))

    def code(value, n):  # a prefix code, first bit first
        bits.extend((value >> i) & 1 for i in range(n - 1, -1, -1))

    def one_symbol(symbol):
        put(1, 1)
        put(0, 1)
        put(1, 1)
        put(symbol, 8)

    def byte_code(alphabet):  # symbols 0-255 of eight bits, the code being the symbol
        order = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8]
        put(0, 1)
        put(len(order) - 4, 4)
        for symbol in order:
            put(1 if symbol in (0, 8) else 0, 3)
        put(0, 1)
        for s in range(alphabet):
            code(1 if s < 256 else 0, 1)

    def byte_image(pixels):
        put(0, 1)  # no colour cache
        byte_code(280)
        byte_code(256)
        one_symbol(0)
        one_symbol(0)
        one_symbol(0)
        for p in pixels:
            code(p & 0xFF, 8)
            code(p >> 8 & 0xFF, 8)

    def sub(size, b):
        return (size + (1 << b) - 1) >> b

    put(0x2F, 8)
    put(width - 1, 14)
    put(height - 1, 14)
    put(0, 1)
    put(0, 3)
    packed = width
    if palette:
        put(1, 1)
        put(3, 2)  # colour indexing
        put(palette - 1, 8)
        byte_image([0] + [1] * (palette - 1))
        packed = sub(width, 0 if palette > 16 else 1 if palette > 4 else 2 if palette > 2 else 3)
    put(0, 1)  # no more transforms
    put(0, 1)  # no colour cache
    put(1, 1)  # a group image of 4 x 4 tiles
    put(0, 3)
    byte_image([p % groups for p in range(sub(packed, 2) * sub(height, 2))])
    for _ in range(groups):
        byte_code(280)
        for _ in range(4):
            one_symbol(0)
    for y in range(height):
        for x in range(packed):
            code((x * 7 + y * 3) % (palette or 256), 8)
    bits += [0] * (-len(bits) % 8)
    return bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8))


def riff(*chunks):
    body = b"WEBP"
    for kind, data in chunks:
        body += kind + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_animation(width, height):
    u24 = lambda v: struct.pack("<I", v)[:3]
    frame = riff(("VP8L".encode(), webp_lossless(width, height)))[12:]  # the VP8L chunk alone
    vp8x = bytes([0x02 | 0x10, 0, 0, 0]) + u24(width - 1) + u24(height - 1)
    anim = b"\0\0\0\0" + struct.pack("<H", 0)
    anmf = u24(0) + u24(0) + u24(width - 1) + u24(height - 1) + u24(100) + b"\0" + frame
    return riff((b"VP8X", vp8x), (b"ANIM", anim), (b"ANMF", anmf))


def image_seed(cap, budget, quality, data):
    return bytes([cap, budget, quality]) + data


def image_seeds():
    # Switches: pixel cap 16 (4) or 1000 (6); byte budget 512 (2), 64 (1) or
    # the file's size (6); JPEG quality 85.
    return {
        "grey.png": image_seed(4, 2, 84, png(40, 20, 0, 8)),
        "grey1.png": image_seed(6, 1, 84, png(19, 7, 0, 1)),
        "rgba16.png": image_seed(4, 6, 84, png(9, 9, 6, 16)),
        "palette_trns.png": image_seed(4, 2, 84, png(17, 5, 3, 8, rows=[bytes((x + y) % 16 for x in range(17)) for y in range(5)], extra=png_chunk(b"PLTE", bytes(range(48)))
                                                    + png_chunk(b"tRNS", b"\x00\x80"))),
        "interlaced.png": image_seed(4, 2, 49, png(13, 11, 2, 8, interlace=1)),
        "huge_header.png": image_seed(6, 6, 84, png(23000, 23000, 0, 8, idat=zlib.compress(b"\0" * 64))),
        "grey.jpg": image_seed(4, 1, 84, jpeg(24, 16, 1)),
        "ycc420.jpg": image_seed(4, 1, 24, jpeg(33, 17, 3, sampling=(2, 2))),
        "cmyk_adobe.jpg": image_seed(6, 1, 84, jpeg(16, 8, 4, adobe=True)),
        "huge_header.jpg": image_seed(6, 6, 84, jpeg(65500, 8000, 1)[:200]),
        "lossless.webp": image_seed(4, 1, 84, riff((b"VP8L", webp_lossless(30, 20)))),
        "alpha.webp": image_seed(6, 6, 84, riff((b"VP8L", webp_lossless(5, 3, alpha_used=True)))),
        "groups.webp": image_seed(4, 1, 84, riff((b"VP8L", webp_lossless_groups(24, 16, 12)))),
        "groups_palette.webp": image_seed(6, 1, 84, riff((b"VP8L", webp_lossless_groups(30, 12, 5, palette=4)))),
        "animated.webp": image_seed(4, 1, 84, webp_animation(20, 10)),
        "tiny.gif": image_seed(4, 1, 84, b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"),
        "bmp.bmp": image_seed(4, 1, 84, b"BM" + b"\0" * 52),
        "text.txt": image_seed(4, 1, 84, b"<svg xmlns='http://www.w3.org/2000/svg'/>"),
    }


def main():
    corpus("bundle_apply", bundle_seeds())
    corpus("regex_grep", grep_seeds())
    corpus("ignore_glob", ignore_seeds())
    corpus("url_manifest", url_seeds())
    corpus("git_parsers", git_seeds())
    corpus("image_prepare", image_seeds())


if __name__ == "__main__":
    main()
