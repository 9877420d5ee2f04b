#!/usr/bin/python3
"""Virus data at real scale: one million file hashes and fifty thousand
content patterns, loaded by savi-sweep (our engine, through its interface)
and by clamscan (libclamav's own scanner) with the same signature lines, each
then scanning the same two small files. The data comes in several shapes,
since the cost of a load depends on it: file sizes spread wide or held in a
narrow range, short or long names, the hash section before the patterns or
after them. Whole processes, each run RUNS times per shape, the two programs
alternating; prints per shape the median wall time, peak resident memory
and processor time (user and system) of both and the ratios. Exits 1 when savi-sweep's peak is more than 5 % above
clamscan's on any shape: the load may hold nothing of the data's size beside
libclamav's own tables (wall times swing too much on a shared machine to be
held to a bound here).

  bench/scale_load.py BUILD_DIR [RUNS] [SHAPE...]
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HASHES = 1_000_000
PATTERNS = 50_000

# name: (file sizes of the hashes, signature names, hash section first)
SHAPES = {
    "wide-short-hdb-first": ((100, 100_000), "short", True),
    "narrow-long-ndb-first": ((4_096, 4_160), "long", False),
    "narrow-short-hdb-first": ((68, 72), "short", True),
    "wide-long-ndb-first": ((100, 10_000_000), "long", False),
}


def run(argv):
    """Wall seconds, peak resident KiB and processor seconds (user and
    system) of one process."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit("%s failed with %d" % (argv[0], code))
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def name(kind, family, i, rng):
    if kind == "short":
        return "S%s-%d" % (family, i)
    return "Scale.%s.Generic-Family-Long-Name-%07d-%08x" % (family, i, rng.getrandbits(32))


def write_data(root, build, shape):
    """The data as one IDE file and as clamscan's .hdb and .ndb, written a
    line at a time: this process stays small, since a child's peak resident
    memory counts what its parent held when it forked."""
    (low, high), names, hashes_first = SHAPES[shape]
    rng = random.Random(shape)
    engine = os.path.join(root, "engine")
    clamdb = os.path.join(root, "clamdb")
    os.makedirs(engine)
    os.makedirs(clamdb)
    shutil.copy(os.path.join(build, "engine", "savi.so"), engine)
    hdb = lambda i: "%032x:%d:%s\n" % (rng.getrandbits(128), rng.randrange(low, high), name(names, "Hash", i, rng))
    ndb = lambda i: "%s:0:*:%032x\n" % (name(names, "Pattern", i, rng), rng.getrandbits(128))
    sections = [("hdb", hdb, HASHES), ("ndb", ndb, PATTERNS)]
    if not hashes_first:
        sections.reverse()
    with open(os.path.join(engine, "scale.ide"), "w") as ide:
        ide.write("VEXGARD-IDE 1\nType: IDE\nReleased: %s\nVersion: scale\n\n" % time.strftime("%Y-%m-%d"))
        for fmt, line, count in sections:
            ide.write("[%s]\n" % fmt)
            with open(os.path.join(clamdb, "scale." + fmt), "w") as db:
                for i in range(count):
                    text = line(i)
                    ide.write(text)
                    db.write(text)
    return engine, clamdb, os.path.getsize(os.path.join(engine, "scale.ide"))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    shapes = sys.argv[3:] or list(SHAPES)
    worst_peak = 0.0
    print("%-24s %8s  %-30s %-30s %s" % ("shape", "data", "savi-sweep: wall, peak, cpu", "clamscan: wall, peak, cpu",
                                         "ratio wall / peak / cpu"))
    for shape in shapes:
        root = tempfile.mkdtemp(prefix="vexgard-scale-")
        try:
            engine, clamdb, size = write_data(root, build, shape)
            files = []
            for file_name, text in (("a.txt", "nothing to see\n"), ("b.html", "<html><body>hello</body></html>\n")):
                files.append(os.path.join(root, file_name))
                with open(files[-1], "w") as f:
                    f.write(text)
            ours = [os.path.join(build, "tools", "savi-sweep"), engine] + files
            theirs = ["clamscan", "--no-summary", "-d", clamdb] + files
            results = {"savi-sweep": [], "clamscan": []}
            for _ in range(runs):
                results["savi-sweep"].append(run(ours))
                results["clamscan"].append(run(theirs))
            median = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in results.items()}
            ours_m, theirs_m = median["savi-sweep"], median["clamscan"]
            print("%-24s %5.1f MB  %5.2f s %7.1f MiB %5.2f s   %5.2f s %7.1f MiB %5.2f s   %.2f / %.2f / %.2f" %
                  (shape, size / 1e6, ours_m[0], ours_m[1] / 1024, ours_m[2], theirs_m[0], theirs_m[1] / 1024,
                   theirs_m[2], ours_m[0] / theirs_m[0], ours_m[1] / theirs_m[1], ours_m[2] / theirs_m[2]),
                  flush=True)
            worst_peak = max(worst_peak, ours_m[1] / theirs_m[1])
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print("median of %d runs each; savi-sweep / clamscan" % runs)
    if worst_peak > 1.05:
        sys.exit("savi-sweep's peak memory is %.2f times clamscan's" % worst_peak)


if __name__ == "__main__":
    main()
