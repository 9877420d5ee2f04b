#!/usr/bin/python3
"""Scans on two cores: a corpus of ordinary files taken from this machine
(documents, libraries, images, source files, java archives and zips made of
them), with one million file hashes and fifty thousand content patterns,
scanned by vexgard-scan (through Vexscan.so, one scanner object per thread)
with one thread and with two, by clamd with one scanning thread (clamdscan)
and with two (clamdscan --multiscan, MaxThreads 3: one thread hands out the
files), and hashed by sha256sum in one and two processes (what
the machine itself gains from a second core). Each program's start and data
load is measured on an empty folder and taken off, so the figures are the
scan alone. Runs alternate; prints the median per row and the speed-up of
two threads over one.

  bench/scale_scan.py BUILD_DIR [RUNS] [FILES]

VEXGARD_BENCH_KEEP=1 keeps the corpus and the machine root for a closer look;
RUNS 0 only makes them.
"""
import glob
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale_load  # noqa: E402  (the data at scale, shared with the load benchmark)

EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

# kind: (glob patterns, share of the corpus, largest size taken)
KINDS = {
    "document": (["/usr/share/doc/**/*"], 0.30, 4 << 20),
    "library": (["/usr/lib/x86_64-linux-gnu/*.so*", "/usr/lib/x86_64-linux-gnu/**/*.so"], 0.20, 16 << 20),
    "image": (["/usr/share/icons/**/*.png", "/usr/share/pixmaps/**/*", "/usr/share/**/*.jpg",
               "/usr/share/**/*.svg"], 0.20, 4 << 20),
    "source": (["/usr/lib/python3*/**/*.py"], 0.15, 1 << 20),
    "archive": (["/usr/share/**/*.jar"], 0.05, 16 << 20),
}


def pick(kind, count, rng):
    patterns, _, largest = KINDS[kind]
    found = set()
    for pattern in patterns:
        for path in glob.glob(pattern, recursive=True):
            if os.path.isfile(path) and not os.path.islink(path) and 0 < os.path.getsize(path) <= largest:
                found.add(path)
    found = sorted(found)
    rng.shuffle(found)
    return found[:count]


def make_corpus(folder, total, rng):
    """TOTAL files of the kinds above, a tenth of them zips of 3 to 8 of the
    others; every 50th zip carries the test file."""
    os.makedirs(folder)
    paths = []
    for kind, (_, share, _) in KINDS.items():
        for i, source in enumerate(pick(kind, int(total * share), rng)):
            target = os.path.join(folder, "%s-%05d-%s" % (kind, i, os.path.basename(source)))
            shutil.copyfile(source, target)
            paths.append(target)
    zips = total - len(paths)
    for i in range(zips):
        target = os.path.join(folder, "bundle-%05d.zip" % i)
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
            for member in rng.sample(paths, rng.randint(3, 8)):
                archive.write(member, os.path.basename(member))
            if i % 50 == 0:
                archive.writestr("payload.com", EICAR)
    return sorted(os.listdir(folder)), zips // 50 + (1 if zips % 50 else 0)


def timed(argv, env=None):
    """Wall seconds and processor seconds (user, system) of one process."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit("%s failed with %d" % (argv[0], code))
    return wall, usage.ru_utime, usage.ru_stime


def install(root, build, engine):
    """A machine root where the engine folder is published, as Vexfetch leaves it."""
    env = dict(os.environ, VEXGARD_ROOT=root)
    vexreg = os.path.join(build, "tools", "vexreg")
    key = "HKLM\\SOFTWARE\\Quarrix\\Vexgard"
    os.makedirs(os.path.join(root, "opt", "vexgard", "Temp"))
    for name, value in (("InstallPath", os.path.join(root, "opt", "vexgard")), ("EnginePath", engine),
                        ("EngineHash", "scale")):
        subprocess.run([vexreg, "add", key, name, "REG_SZ", value], env=env, check=True, stdout=subprocess.DEVNULL)
    return env


class Clamd:
    def __init__(self, root, clamdb, threads):
        self.socket = os.path.join(root, "clamd.sock")
        self.conf = os.path.join(root, "clamd.conf")
        self.threads = threads
        with open(self.conf, "w") as conf:
            conf.write("LocalSocket %s\nDatabaseDirectory %s\nMaxThreads %d\nForeground yes\nLogFile %s\n"
                       "MaxScanSize 400M\nMaxFileSize 100M\n" % (self.socket, clamdb, threads + 1,
                                                                os.path.join(root, "clamd.log")))
        self.process = subprocess.Popen(["clamd", "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX) as probe:
                    probe.connect(self.socket)
                    return
            except OSError:
                time.sleep(0.2)
        sys.exit("clamd did not start")

    def scan(self, folder):
        # One thread hands out the files of a multiscan: two scanning threads need three.
        multi = ["--multiscan"] if self.threads > 1 else []
        return timed(["clamdscan", "-c", self.conf] + multi + ["--no-summary", "--infected", folder])

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 3900
    rng = random.Random(3900)
    root = tempfile.mkdtemp(prefix="vexgard-scale-scan-")
    clamds = []
    try:
        engine, clamdb, _ = scale_load.write_data(root, build, "wide-short-hdb-first")
        with open(os.path.join(engine, "scale.ide"), "a") as ide:
            ide.write("[ndb]\nScale-EICAR:0:*:%s\n" % EICAR.encode().hex())
        with open(os.path.join(clamdb, "eicar.ndb"), "w") as db:
            db.write("Scale-EICAR:0:*:%s\n" % EICAR.encode().hex())
        corpus = os.path.join(root, "corpus")
        names, infected = make_corpus(corpus, total, rng)
        empty = os.path.join(root, "empty")
        os.makedirs(empty)
        size = sum(os.path.getsize(os.path.join(corpus, n)) for n in names)
        print("corpus: %d files, %.0f MB, %d carry the test file; data: %d hashes, %d patterns" %
              (len(names), size / 1e6, infected, scale_load.HASHES, scale_load.PATTERNS), flush=True)
        env = install(root, build, engine)
        scan = os.path.join(build, "tools", "vexgard-scan")

        def scan_only(run):
            start = run(empty)
            whole = run(corpus)
            return tuple(w - s for w, s in zip(whole, start))

        def ours(threads):
            return lambda: scan_only(
                lambda folder: timed([scan, "--threads", str(threads), "--objects", str(threads), folder], env))

        def daemon(threads):
            # A daemon of its own per run: its cache of clean files starts empty, as ours does.
            def run():
                clamds.append(Clamd(root, clamdb, threads))
                try:
                    return scan_only(clamds[-1].scan)
                finally:
                    clamds.pop().stop()
            return run

        def hashed(processes):
            return lambda: scan_only(lambda folder: timed(
                ["sh", "-c", "find '%s' -type f -print0 | xargs -0 -P%d -n 64 sha256sum" % (folder, processes)]))

        rows = [("vexgard-scan, 1 thread", ours(1)), ("vexgard-scan, 2 threads", ours(2)),
                ("clamd, 1 thread (clamdscan)", daemon(1)), ("clamd, 2 threads (--multiscan)", daemon(2)),
                ("sha256sum, 1 process", hashed(1)), ("sha256sum, 2 processes", hashed(2))]
        results = {label: [] for label, _ in rows}
        for _ in range(runs):
            for label, run in rows:
                results[label].append(run())
        if runs == 0:
            return
        print("%-34s %10s %10s %10s %12s" % ("", "wall s", "user s", "system s", "files/s"))
        median = {}
        for label, _ in rows:
            median[label] = [statistics.median(r[i] for r in results[label]) for i in range(3)]
            wall, user, system = median[label]
            print("%-34s %10.2f %10.2f %10.2f %12.0f" % (label, wall, user, system, len(names) / wall))
        for one, two in (("vexgard-scan, 1 thread", "vexgard-scan, 2 threads"),
                         ("clamd, 1 thread (clamdscan)", "clamd, 2 threads (--multiscan)"),
                         ("sha256sum, 1 process", "sha256sum, 2 processes")):
            print("speed-up of two over one, %s: %.2fx" % (one.split(",")[0], median[one][0] / median[two][0]))
        print("median of %d runs; each row's start on an empty folder taken off" % runs)
    finally:
        for clamd in clamds:
            clamd.stop()
        if os.environ.get("VEXGARD_BENCH_KEEP") == "1":
            print("corpus and machine root kept in %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
