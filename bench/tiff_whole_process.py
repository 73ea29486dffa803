#!/usr/bin/env python3
"""Whole-process TIFF decoding: `rasterin convert --orient none X.tif out.pam`
against libtiff decoding the same strips and writing the same PAM
(bench/tools/libtiff_to_pam), run alternately in one session.

Inputs are written at run time by bench/tools/make_bench_tiff (libtiff) into
a temporary directory and removed afterwards: a synthetic RGB photograph for
the sample compressions, a bilevel text page for CCITT, libtiff's usual
strips of about 8 KB unless --rows-per-strip says otherwise.

Tables:
  1. every compression at one size (default 12 MP);
  2. scaling with image size (1, 4, 12, 48 MP);
  3. scaling with page count (1 to 16 pages of 1 MP, every page written).
Each cell: median wall time in ms over --runs runs, with the spread
(max - min) / median, the median CPU time (user + system), and the peak
resident set (GNU time's maximum resident size). ratio = libtiff time /
rasterin time (above 1: rasterin is faster); the CPU ratio is the same for
CPU time, steadier on a loaded machine.
The two outputs are compared byte for byte once per case.

Every run writes new output files: the previous run's are removed before
it, outside the timing. With --replace every run writes over the previous
run's files instead, as a repeated conversion into the same place does; the
file system then also frees the old file's blocks and cached pages and, on
ext4, starts writing the new file out at the rename or close that replaces
it. Both tools pay that alike, and it is most of the spread from run to run.

  python3 bench/tiff_whole_process.py --build build [--runs 7] [--replace]
      [--kinds lzw,lzw-pred,...] [--sizes 1,4,12,48] [--pages 1,2,4,8,16]
      [--only compressions|sizes|pages] [--rows-per-strip N]

Needs python3 and the build's rasterin, make_bench_tiff and libtiff_to_pam.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KINDS = ["none", "lzw", "lzw-pred", "packbits", "deflate-pred", "g4"]
# Width x height of each size, 4:3 (bilevel pages the same pixel count).
SIZES = {1: (1152, 864), 4: (2304, 1728), 12: (4000, 3000), 48: (8000, 6000)}


# A process started from this one begins with this one's resident size as
# its peak (Linux keeps the peak across exec), so the peak is taken by GNU
# time, a small process that starts the program itself.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_once(argv):
    """Runs argv; returns (wall seconds, peak RSS in MB, CPU seconds)."""
    wrapped = [GNU_TIME, "-f", "@peak %M"] + argv if GNU_TIME else argv
    start = time.perf_counter()
    proc = subprocess.Popen(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), err))
    peak_kb = usage.ru_maxrss
    for line in err.splitlines():
        if line.startswith("@peak "):
            peak_kb = int(line.split()[1])
    return elapsed, peak_kb / 1024.0, usage.ru_utime + usage.ru_stime


def summary(samples):
    times = [t for t, _, _ in samples]
    med = statistics.median(times)
    spread = (max(times) - min(times)) / med if med > 0 else 0.0
    peak = max(m for _, m, _ in samples)
    cpu = statistics.median(c for _, _, c in samples)
    return med, spread, peak, cpu


def compare(a, b, runs, first_a, before_each=None):
    """Alternates a and b (their order flipped every round); returns both
    sample lists. before_each(argv), when given, runs untimed before every
    run."""
    sa, sb = [], []

    def timed(argv):
        if before_each:
            before_each(argv)
        return run_once(argv)

    timed(a)  # warm the page cache and the binaries
    timed(b)
    for i in range(runs):
        if (i % 2 == 0) == first_a:
            sa.append(timed(a))
            sb.append(timed(b))
        else:
            sb.append(timed(b))
            sa.append(timed(a))
    return sa, sb


def same_files(paths_a, paths_b):
    # In pieces: this process stays small, as its size is where a child's
    # peak starts (the child begins as a copy of it).
    for pa, pb in zip(paths_a, paths_b):
        with open(pa, "rb") as fa, open(pb, "rb") as fb:
            while True:
                x, y = fa.read(1 << 20), fb.read(1 << 20)
                if x != y:
                    return False
                if not x:
                    break
    return True


class Bench:
    def __init__(self, args):
        self.args = args
        bindir = os.path.join(args.build, "bin")
        self.rasterin = os.path.join(bindir, "rasterin")
        self.maker = os.path.join(bindir, "make_bench_tiff")
        self.libtiff = os.path.join(bindir, "libtiff_to_pam")
        for p in (self.rasterin, self.maker, self.libtiff):
            if not os.access(p, os.X_OK):
                sys.exit("missing %s (build the project with benchmarks on)" % p)
        self.tmp = tempfile.mkdtemp(prefix="tiff_whole_process_")

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def make(self, kind, mp, pages=1):
        w, h = SIZES[mp]
        path = os.path.join(self.tmp, "%s_%dmp_%dp.tif" % (kind, mp, pages))
        if not os.path.exists(path):
            argv = [self.maker, path, str(w), str(h), kind, str(pages)]
            if self.args.rows_per_strip:
                argv.append(str(self.args.rows_per_strip))
            subprocess.check_call(argv)
        return path

    def case(self, kind, mp, pages, first_a):
        src = self.make(kind, mp, pages)
        many = pages > 1
        ours = os.path.join(self.tmp, "ours_%d.pam" if many else "ours.pam")
        theirs = os.path.join(self.tmp, "theirs_%d.pam" if many else "theirs.pam")
        a = [self.rasterin, "convert", src, ours, "--orient", "none"] + (["--all"] if many else [])
        b = [self.libtiff, src, theirs] + (["--all"] if many else [])
        outs_a = [ours % (p + 1) for p in range(pages)] if many else [ours]
        outs_b = [theirs % (p + 1) for p in range(pages)] if many else [theirs]

        def remove_outputs(argv):
            # Each run writes new files: the previous run's are removed
            # first, outside the timing (see --replace).
            for p in outs_a if argv is a else outs_b:
                if os.path.exists(p):
                    os.remove(p)

        sa, sb = compare(a, b, self.args.runs, first_a, None if self.args.replace else remove_outputs)
        same = same_files(outs_a, outs_b)
        for p in outs_a + outs_b:
            os.remove(p)
        return summary(sa), summary(sb), same, os.path.getsize(src)


def row(label, ours, theirs, same, size):
    (ma, spa, pa, ca), (mb, spb, pb, cb) = ours, theirs
    return "| %s | %.1f MB | %.1f ±%.0f%% | %.1f ±%.0f%% | **%.2f** | %.0f / %.0f | %.2f | %.0f | %.0f |%s" % (
        label, size / 1e6, ma * 1e3, spa * 100, mb * 1e3, spb * 100, mb / ma, ca * 1e3, cb * 1e3,
        cb / ca if ca > 0 else 0.0, pa, pb, "" if same else " OUTPUTS DIFFER")


HEADER = ("| case | file | rasterin ms | libtiff ms | ratio | CPU ms (rasterin / libtiff) | CPU ratio "
          "| rasterin peak MB | libtiff peak MB |\n"
          "|---|---|---|---|---|---|---|---|---|")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--size", type=int, default=12, help="MP of table 1")
    ap.add_argument("--sizes", default="1,4,12,48")
    ap.add_argument("--size-kinds", default="lzw-pred,none", help="compressions of table 2")
    ap.add_argument("--pages", default="1,2,4,8,16")
    ap.add_argument("--page-kind", default="lzw-pred")
    ap.add_argument("--only", choices=["compressions", "sizes", "pages"])
    ap.add_argument("--rows-per-strip", type=int, default=0)
    ap.add_argument("--replace", action="store_true",
                    help="let every run replace the previous run's output files instead of writing new ones")
    args = ap.parse_args()
    bench = Bench(args)
    flip = True
    _, floor, _ = run_once(["true"])
    print("(peak RSS of `true` started the same way: %.1f MB)" % floor)
    print("(outputs: %s)" % ("every run replaces the previous run's files" if args.replace else
                             "every run writes new files; the previous run's are removed untimed"))
    try:
        if args.only in (None, "compressions"):
            print("\n### Compressions, %d MP, %d runs each, alternating\n" % (args.size, args.runs))
            print(HEADER)
            for kind in args.kinds.split(","):
                flip = not flip
                print(row(kind, *bench.case(kind, args.size, 1, flip)), flush=True)
        if args.only in (None, "sizes"):
            print("\n### Image size\n")
            print(HEADER)
            for kind in args.size_kinds.split(","):
                for mp in [int(s) for s in args.sizes.split(",")]:
                    flip = not flip
                    print(row("%s %d MP" % (kind, mp), *bench.case(kind, mp, 1, flip)), flush=True)
        if args.only in (None, "pages"):
            print("\n### Page count (1 MP pages, --all)\n")
            print(HEADER)
            for n in [int(s) for s in args.pages.split(",")]:
                flip = not flip
                print(row("%s x%d" % (args.page_kind, n), *bench.case(args.page_kind, 1, n, flip)), flush=True)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
