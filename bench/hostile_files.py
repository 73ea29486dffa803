#!/usr/bin/env python3
"""Small hostile files through `rasterin info` and `rasterin convert` with
default flags: wall time, peak resident set (GNU time's maximum resident
size), exit status and the first message line of every run, as a table.

The files are written at run time into a temporary directory (none is
committed):
  description   a one-pixel TIFF with one 10 MB ImageDescription
  ascii70m      a one-pixel TIFF with seven 10 MB ASCII entries
  comments      a 8 x 8 grey JPEG behind 200 comment segments of 64 KB
  spp5794       a 6 KB LZW TIFF declaring 5794 samples per pixel (four
                BitsPerSample values)
  lzwbomb       20 pages of 16000 x 16000 RGB LZW of zeros (250 strips of
                64 rows, 3.3 KB of codes each, the pages sharing the strips),
                run with --time-limit 3
  chain100k     100,000 one-pixel pages
  chain65537    65,537 one-pixel pages (one more than a 16-bit count)

  python3 bench/hostile_files.py --build build [--only chain100k,...]
      [--keep DIR]

Needs python3, GNU time (/usr/bin/time) and the build's rasterin.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SHORT, LONG, ASCII = 3, 4, 2


def ifd_bytes(entries, at, next_offset):
    """One little-endian directory at file position `at`: entries are
    (tag, type, count, value bytes); values longer than 4 bytes follow the
    directory. Returns the directory and its out-of-line values."""
    entries = sorted(entries)
    head = struct.pack("<H", len(entries))
    extra = bytearray()
    extra_at = at + 2 + 12 * len(entries) + 4
    body = bytearray()
    for tag, typ, count, value in entries:
        if len(value) <= 4:
            body += struct.pack("<HHI", tag, typ, count) + value.ljust(4, b"\0")
        else:
            if (extra_at + len(extra)) % 2:
                extra += b"\0"
            body += struct.pack("<HHII", tag, typ, count, extra_at + len(extra))
            extra += value
    return head + bytes(body) + struct.pack("<I", next_offset) + bytes(extra)


def shorts(*v):
    return struct.pack("<%dH" % len(v), *v)


def longs(*v):
    return struct.pack("<%dI" % len(v), *v)


def grey_entries(width, height, data_at, data_len, compression=1, bits=(8,), samples=1):
    return [
        (256, LONG, 1, longs(width)),
        (257, LONG, 1, longs(height)),
        (258, SHORT, len(bits), shorts(*bits)),
        (259, SHORT, 1, shorts(compression)),
        (262, SHORT, 1, shorts(1)),
        (273, LONG, 1, longs(data_at)),
        (277, SHORT, 1, shorts(samples)),
        (278, LONG, 1, longs(height)),
        (279, LONG, 1, longs(data_len)),
    ]


def one_page(extra_entries, data, width=1, height=1, compression=1, bits=(8,), samples=1):
    """Header, pixel data at 8, one directory after it."""
    out = bytearray(b"II*\0") + longs(0)
    data_at = len(out)
    out += data
    if len(out) % 2:
        out += b"\0"
    ifd_at = len(out)
    struct.pack_into("<I", out, 4, ifd_at)
    entries = grey_entries(width, height, data_at, len(data), compression, bits, samples) + extra_entries
    out += ifd_bytes(entries, ifd_at, 0)
    return bytes(out)


def chain(pages):
    """`pages` one-pixel grey pages, each directory followed by the next."""
    out = bytearray(b"II*\0") + longs(8)
    for i in range(pages):
        ifd_at = len(out)
        # 9 entries: 2 + 108 + 4 bytes, then the pixel.
        data_at = ifd_at + 114
        next_at = data_at + 2 if i + 1 < pages else 0
        out += ifd_bytes(grey_entries(1, 1, data_at, 1), ifd_at, next_at)
        out += bytes([(i * 37) & 0xFF, 0])
    return bytes(out)


def shared_strip_bomb(side, rows, pages):
    """An RGB LZW page of `side` x `side` in strips of `rows` rows of zeros,
    each strip its own copy of the codes (a decoder may keep the last strip),
    `pages` times over the same strips."""
    strip = lzw_zeros(side * rows * 3)
    strips = (side + rows - 1) // rows
    out = bytearray(b"II*\0") + longs(0)
    offsets = []
    for _ in range(strips):
        offsets.append(len(out))
        out += strip
    if len(out) % 2:
        out += b"\0"
    struct.pack_into("<I", out, 4, len(out))
    for page in range(pages):
        ifd_at = len(out)
        directory = ifd_bytes(bomb_entries(side, rows, strips, offsets, len(strip)), ifd_at, 0)
        next_at = ifd_at + len(directory) if page + 1 < pages else 0
        out += ifd_bytes(bomb_entries(side, rows, strips, offsets, len(strip)), ifd_at, next_at)
    return bytes(out)


def bomb_entries(side, rows, strips, offsets, strip_bytes):
    return [
        (256, LONG, 1, longs(side)),
        (257, LONG, 1, longs(side)),
        (258, SHORT, 3, shorts(8, 8, 8)),
        (259, SHORT, 1, shorts(5)),
        (262, SHORT, 1, shorts(2)),
        (273, LONG, strips, longs(*offsets)),
        (277, SHORT, 1, shorts(3)),
        (278, LONG, 1, longs(rows)),
        (279, LONG, strips, longs(*([strip_bytes] * strips))),
    ]


class CodeWriter:
    """LZW codes, most significant bit first, widths as a TIFF LZW encoder
    uses them (9 bits after a clear, one more as the next free code passes
    511, 1023, 2047; a clear before the table reaches 4094)."""

    def __init__(self):
        self.acc = 0
        self.bits = 0
        self.out = bytearray()
        self.width = 9

    def put(self, code):
        self.acc = self.acc << self.width | code
        self.bits += self.width
        while self.bits >= 8:
            self.bits -= 8
            self.out.append(self.acc >> self.bits & 0xFF)
        self.acc &= (1 << self.bits) - 1

    def finish(self):
        if self.bits:
            self.out.append(self.acc << (8 - self.bits) & 0xFF)
        return bytes(self.out)


def lzw_zeros(count):
    """LZW codes of `count` zero bytes: after a clear the strings of zeros
    grow by one byte per code (literal 0, then 258 for two zeros, ...)."""
    w = CodeWriter()
    w.put(256)
    free = 258
    longest = 0  # longest run of zeros in the table
    while count > 0:
        take = min(count, longest if longest else 1)
        w.put(0 if take == 1 else 256 + take)
        count -= take
        if longest == 0:
            longest = 1
        if take == longest:
            longest += 1
        free += 1
        if free == 4094:
            w.put(256)
            w.width = 9
            free = 258
            longest = 0
        elif free > (1 << w.width) - 1:
            w.width += 1
    w.put(257)
    return w.finish()


def jpeg_with_comments(segments, size):
    """8 x 8 grey baseline JPEG of one flat block (DC category 0, then end of
    block) behind `segments` comment segments of `size` bytes each."""
    out = bytearray(b"\xFF\xD8")
    payload = b"c" * (size - 2)
    for _ in range(segments):
        out += b"\xFF\xFE" + struct.pack(">H", size) + payload
    out += b"\xFF\xDB" + struct.pack(">H", 67) + b"\x00" + bytes([1] * 64)
    out += b"\xFF\xC0" + struct.pack(">HBHHB", 11, 8, 8, 8, 1) + bytes([1, 0x11, 0])
    # One code of length 1 in each table: DC symbol 0, AC symbol 0 (end of block).
    for table in (0x00, 0x10):
        out += b"\xFF\xC4" + struct.pack(">H", 20) + bytes([table, 1] + [0] * 15 + [0])
    out += b"\xFF\xDA" + struct.pack(">H", 8) + bytes([1, 1, 0x00, 0, 63, 0])
    out += b"\x3F\xFF\xD9"  # "0" "0", padded with ones
    return bytes(out)


def build(name, path):
    mb10 = b"d" * (10 * 1024 * 1024 - 1) + b"\0"
    if name == "description":
        data = one_page([(270, ASCII, len(mb10), mb10)], b"\x80")
    elif name == "ascii70m":
        tags = [269, 270, 271, 272, 285, 305, 315]  # DocumentName ... Artist
        data = one_page([(t, ASCII, len(mb10), mb10) for t in tags], b"\x80")
    elif name == "comments":
        data = jpeg_with_comments(200, 65535)
    elif name == "spp5794":
        strip = lzw_zeros(40 * 5794)
        data = one_page([], strip, width=40, height=1, compression=5, bits=(8, 8, 8, 8), samples=5794)
    elif name == "lzwbomb":
        data = shared_strip_bomb(16000, 64, 20)
    elif name == "chain100k":
        data = chain(100000)
    elif name == "chain65537":
        data = chain(65537)
    else:
        raise SystemExit("unknown file " + name)
    with open(path, "wb") as f:
        f.write(data)


FILES = ["description", "ascii70m", "comments", "spp5794", "lzwbomb", "chain100k", "chain65537"]


def runs_for(name, src, work):
    limit = ["--time-limit", "3"] if name == "lzwbomb" else []
    out = os.path.join(work, name + ".png")
    runs = [
        ("info", ["info", src] + limit),
        ("info --json", ["info", "--json", src] + limit),
        ("convert", ["convert", src, out] + limit),
    ]
    if name.startswith("chain") or name == "lzwbomb":
        runs.append(("convert --all", ["convert", "--all", src, "-o", os.path.join(work, name + "-pages")] + limit))
    return runs


def measure(rasterin, args):
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-v", rasterin] + args, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, errors="replace")
    seconds = time.monotonic() - start
    rss = 0
    messages = []
    for line in p.stderr.splitlines():
        s = line.strip()
        if s.startswith("Maximum resident set size"):
            rss = int(s.split(":")[1])
        elif line.startswith("rasterin"):
            messages.append(line)
    # The time tool's own exit status is the program's.
    return seconds, rss / 1024.0, p.returncode, messages


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--only", default=",".join(FILES))
    ap.add_argument("--keep", help="write the files into this directory and keep them")
    args = ap.parse_args()
    rasterin = os.path.join(args.build, "bin", "rasterin")
    if not os.access(rasterin, os.X_OK):
        sys.exit("no " + rasterin + " (build first)")
    work = args.keep or tempfile.mkdtemp(prefix="rasterin-hostile-")
    os.makedirs(work, exist_ok=True)
    try:
        print("| file | size | run | seconds | peak RSS MB | exit | first message |")
        print("|---|---|---|---|---|---|---|")
        for name in args.only.split(","):
            src = os.path.join(work, name + (".jpg" if name == "comments" else ".tif"))
            if not os.path.exists(src):
                build(name, src)
            size = os.path.getsize(src)
            for label, run in runs_for(name, src, work):
                seconds, rss, code, messages = measure(rasterin, run)
                first = messages[0].replace(src, name).replace("|", "/") if messages else ""
                if len(first) > 110:
                    first = first[:107] + "..."
                more = " (+%d more)" % (len(messages) - 1) if len(messages) > 1 else ""
                print("| %s | %.1f MB | %s | %.2f | %.0f | %d | %s%s |" %
                      (name, size / 1e6, label, seconds, rss, code, first, more))
                sys.stdout.flush()
            pages = os.path.join(work, name + "-pages")
            if os.path.isdir(pages):
                shutil.rmtree(pages)
    finally:
        if not args.keep:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
