#!/usr/bin/python3
"""Virus data at real scale: one million file hashes and fifty thousand
content patterns, loaded by savi-sweep (our engine, through its interface)
and by clamscan (libclamav's own scanner) with the same signature lines, each
then scanning the same two small files. Whole processes, each run RUNS times;
prints the median wall time and peak resident memory of both and the ratios.

  bench/scale_load.py BUILD_DIR [RUNS]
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


def run(argv):
    """Wall seconds and peak resident KiB of one process."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit("%s failed with %d" % (argv[0], code))
    return wall, usage.ru_maxrss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = random.Random(1710)
    root = tempfile.mkdtemp(prefix="vexgard-scale-")
    try:
        hdb = "".join("%032x:%d:Scale-Hash-%d\n" % (rng.getrandbits(128), rng.randrange(100, 100000), i)
                      for i in range(HASHES))
        ndb = "".join("Scale-Pattern-%d:0:*:%032x\n" % (i, rng.getrandbits(128)) for i in range(PATTERNS))
        engine = os.path.join(root, "engine")
        clamdb = os.path.join(root, "clamdb")
        os.makedirs(engine)
        os.makedirs(clamdb)
        shutil.copy(os.path.join(build, "engine", "savi.so"), engine)
        with open(os.path.join(engine, "scale.ide"), "w") as f:
            f.write("VEXGARD-IDE 1\nType: IDE\nReleased: %s\nVersion: scale\n\n[hdb]\n" % time.strftime("%Y-%m-%d"))
            f.write(hdb)
            f.write("[ndb]\n")
            f.write(ndb)
        with open(os.path.join(clamdb, "scale.hdb"), "w") as f:
            f.write(hdb)
        with open(os.path.join(clamdb, "scale.ndb"), "w") as f:
            f.write(ndb)
        del hdb, ndb
        files = []
        for name, text in (("a.txt", "nothing to see\n"), ("b.html", "<html><body>hello</body></html>\n")):
            files.append(os.path.join(root, name))
            with open(files[-1], "w") as f:
                f.write(text)

        ours = [os.path.join(build, "tools", "savi-sweep"), engine] + files
        theirs = ["clamscan", "--no-summary", "-d", clamdb] + files
        results = {"savi-sweep": [], "clamscan": []}
        for _ in range(runs):
            results["savi-sweep"].append(run(ours))
            results["clamscan"].append(run(theirs))
        median = {k: (statistics.median(w for w, _ in v), statistics.median(m for _, m in v)) for k, v in results.items()}
        for name, (wall, rss) in median.items():
            print("%-11s wall %6.2f s   peak %7.1f MiB" % (name, wall, rss / 1024))
        print("ratio      wall %6.2f     peak %7.2f   (savi-sweep / clamscan, median of %d runs)" %
              (median["savi-sweep"][0] / median["clamscan"][0], median["savi-sweep"][1] / median["clamscan"][1], runs))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
