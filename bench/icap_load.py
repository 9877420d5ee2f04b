#!/usr/bin/python3
"""The web proxy under load: keep-alive clients fetch a corpus of 10 KB and
1 MB objects (some infected) through Squid, in three set-ups that differ
only in what scans the responses:

  squid       Squid alone, nothing scanned (the baseline)
  virus_scan  Squid + c-icap's virus_scan service with its libclamav module
  vexgard     Squid + c-icap + srv_vexgard.so with the engine Vexfetch published

Both scanners get the same signature lines (the test file, 100,000 file
hashes and 20,000 content patterns), and both c-icap set-ups run one child
with the same threads. Each set-up runs SECONDS, then again while new virus
data is published halfway (Vexfetch's update for vexgard; new database
files and c-icap's reload command for virus_scan). Prints requests per
second, the latency added to Squid alone at p50 and p99, the resident memory
of the c-icap child, and how the requests ended.

  bench/icap_load.py BUILD_DIR [SECONDS] [CLIENTS]

Needs root (Squid switches to its user; libclamav's database folder is
replaced in a mount namespace of c-icap's own, the machine's is untouched).
"""
import http.client
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
HASHES = 100_000
PATTERNS = 20_000
MARKER = b"VEXGARD-BENCH-RELOAD-MARKER"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("nothing listens on port %d" % port)


def run(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


def signature_lines(version):
    """The same signatures for both scanners: (hdb lines, ndb lines)."""
    rng = random.Random(4711)
    hdb = ["%032x:%d:Bench.Hash-%06d" % (rng.getrandbits(128), rng.randrange(100, 100_000), i) for i in range(HASHES)]
    ndb = ["Bench.Pattern-%05d:0:*:%032x" % (i, rng.getrandbits(128)) for i in range(PATTERNS)]
    import hashlib
    hdb.append("%s:%d:EICAR-Test-File" % (hashlib.md5(EICAR).hexdigest(), len(EICAR)))
    ndb.append("EICAR-Test-File:0:*:%s" % EICAR.hex())
    if version > 1:
        ndb.append("Bench.Reload-Marker:0:*:%s" % MARKER.hex())
    return hdb, ndb


def write_ide(path, version):
    hdb, ndb = signature_lines(version)
    with open(path, "w") as f:
        f.write("VEXGARD-IDE 1\nType: IDE\nReleased: %s\nVersion: bench-%d\n\n" % (time.strftime("%Y-%m-%d"), version))
        f.write("[hdb]\n" + "\n".join(hdb) + "\n[ndb]\n" + "\n".join(ndb) + "\n")


def write_clamdb(folder, version):
    hdb, ndb = signature_lines(version)
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    with open(os.path.join(folder, "bench.hdb"), "w") as f:
        f.write("\n".join(hdb) + "\n")
    with open(os.path.join(folder, "bench.ndb"), "w") as f:
        f.write("\n".join(ndb) + "\n")


class Machine:
    """A machine root with Vexfetch, a private HTTPS update server and the
    origin server of the corpus."""

    def __init__(self, build, root):
        self.build, self.root = build, root
        self.env = dict(os.environ, VEXGARD_ROOT=root)
        self.processes = []
        os.chmod(root, 0o755)
        self.install = os.path.join(root, "opt/vexgard")
        os.makedirs(self.install)
        os.symlink(shutil.which("7za"), os.path.join(self.install, "7za"))
        shutil.copy(os.path.join(build, "sav32cli.zip"), self.install)
        run(["bash", os.path.join(SOURCE, "tests/support/make_test_ca.sh"), os.path.join(root, "ca")])
        os.makedirs(os.path.join(root, "etc/ssl/certs"))
        shutil.copy(os.path.join(root, "ca/ca.pem"), os.path.join(root, "etc/ssl/certs/bench-ca.pem"))
        self.update_port = self.serve(os.path.join(root, "www"), "update", https=True)
        key = "HKLM\\SOFTWARE\\Quarrix\\Vexgard"
        vexreg = os.path.join(build, "tools/vexreg")
        run([vexreg, "add", key, "InstallPath", "REG_SZ", self.install], env=self.env)
        run([vexreg, "add", key, "UpdateURL", "REG_SZ", "https://127.0.0.1:%d/vexfetch/" % self.update_port], env=self.env)
        run([vexreg, "add", key, "LastUpdate", "REG_DWORD", str(int(time.time()))], env=self.env)
        self.start([os.path.join(build, "updater/Vexfetch"), "-debug"], "vexfetch")
        for _ in range(600):
            if subprocess.run([os.path.join(build, "tools/vexctl"), "status"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        self.publish(1)

        self.files = os.path.join(root, "files")
        os.makedirs(self.files)
        rng = random.Random(1)
        self.corpus = []
        for size, count, infected in ((10 * 1024, 40, 4), (1024 * 1024, 10, 1)):
            for i in range(count):
                name = "%dk-%02d.bin" % (size // 1024, i)
                data = bytearray(rng.getrandbits(8) for _ in range(size))
                if i < infected:
                    data[size // 2:size // 2 + len(EICAR)] = EICAR
                with open(os.path.join(self.files, name), "wb") as f:
                    f.write(data)
                self.corpus.append(name)
        with open(os.path.join(self.files, "marked.bin"), "wb") as f:
            f.write(os.urandom(4096) + MARKER + os.urandom(4096))
        self.origin_port = self.serve(self.files, "origin")

    def serve(self, folder, name, https=False):
        os.makedirs(folder, exist_ok=True)
        port_file = os.path.join(self.root, name + ".port")
        argv = ["python3", os.path.join(SOURCE, "tests/support/update_server.py"), "--root", folder,
                "--port-file", port_file]
        if https:
            argv += ["--cert", os.path.join(self.root, "ca/server.pem"), "--key", os.path.join(self.root, "ca/server.key")]
        self.start(argv, name)
        for _ in range(100):
            if os.path.exists(port_file):
                return int(open(port_file).read())
            time.sleep(0.1)
        sys.exit("the %s server did not start" % name)

    def start(self, argv, name, env=None):
        log = open(os.path.join(self.root, name + ".log"), "w")
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env or self.env)
        self.processes.append(process)
        return process

    def publish(self, version):
        """Publishes data `version` beside the initial engine and waits for
        Vexfetch to deploy it."""
        build_dir = os.path.join(self.root, "build")
        os.makedirs(build_dir, exist_ok=True)
        ide = os.path.join(build_dir, "bench-%d.ide" % version)
        write_ide(ide, version)
        package = os.path.join(build_dir, "ides-%d.zip" % version)
        run([os.path.join(SOURCE, "tools/savi-package"), "ide", "--output", package, "--data", ide])
        run([os.path.join(SOURCE, "tools/vexgard-repository"), "--output", os.path.join(self.root, "www"), "--base-url",
             "https://127.0.0.1:%d" % self.update_port, "--engine", os.path.join(self.build, "sav32cli.zip"),
             "--engine-version", "0", "--ide", package, "--ide-version", "%d.0" % version])
        vexctl = os.path.join(self.build, "tools/vexctl")
        status = lambda: subprocess.run([vexctl, "status"], env=self.env, capture_output=True, text=True).stdout
        before = status()
        run([vexctl, "update"], env=self.env)
        for _ in range(1200):
            now = status()
            if now != before and ("Vexgard updated." in now or "Vexgard up-to-date." in now):
                return
            if "Error" in now:
                sys.exit("the update failed: " + now)
            time.sleep(0.1)
        sys.exit("the update did not finish")

    def stop(self):
        for p in reversed(self.processes):
            p.send_signal(2)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()


class Stack:
    """c-icap with one service (or none) and Squid in front of it."""

    def __init__(self, machine, kind, work):
        self.machine, self.kind, self.work = machine, kind, work
        self.icap = None
        os.makedirs(os.path.join(work, "squid"))
        shutil.chown(os.path.join(work, "squid"), "proxy")
        icap_lines = ""
        if kind != "squid":
            self.icap_port = free_port()
            os.makedirs(os.path.join(work, "icap/tmp"))
            self.ctl = os.path.join(work, "icap/c-icap.ctl")
            conf = os.path.join(work, "icap/c-icap.conf")
            with open(conf, "w") as f:
                f.write("PidFile %s/icap/c-icap.pid\nCommandsSocket %s\nPort 127.0.0.1:%d\n" % (work, self.ctl, self.icap_port))
                f.write("StartServers 1\nMaxServers 1\nThreadsPerChild 20\nMinSpareThreads 4\nMaxSpareThreads 20\n")
                f.write("MaxRequestsPerChild 0\nTmpDir %s/icap/tmp\nServerLog %s/icap/server.log\nDebugLevel 1\n" % (work, work))
                f.write("ModulesDir /usr/lib/x86_64-linux-gnu/c_icap\nServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n")
                if kind == "virus_scan":
                    f.write("Module common clamav_mod.so\nclamav_mod.TmpDir %s/icap/tmp\n" % work)
                    f.write("Service virus_scan virus_scan.so\nvirus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE\n")
                    f.write("virus_scan.MaxObjectSize 100M\nvirus_scan.DefaultEngine clamav\n")
                    f.write("TemplateDir /usr/share/c_icap/templates/\n")
                    service = "virus_scan"
                else:
                    f.write("Service vexgard %s/gateway/srv_vexgard.so\n" % machine.build)
                    f.write("vexgard.PluginPath %s/scanner/Vexscan.so\n" % machine.build)
                    f.write("vexgard.TemplateDir %s/gateway/icap/templates\n" % SOURCE)
                    service = "vexgard"
            argv = ["c-icap", "-N", "-f", conf]
            if kind == "virus_scan":
                # libclamav reads its compiled-in folder: ours replaces it in
                # a mount namespace of c-icap's own.
                self.clamdb = os.path.join(work, "clamdb")
                os.makedirs(self.clamdb)
                write_clamdb(self.clamdb, 1)
                argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /var/lib/clamav && exec "$@"', self.clamdb] + argv
            env = dict(machine.env)
            plugin = os.path.join(machine.build, "scanner/Vexscan.so")
            if kind == "vexgard" and "libasan" in subprocess.run(["ldd", plugin], capture_output=True, text=True).stdout:
                # A sanitizer build's plug-in needs its runtime before c-icap's code.
                runtime = lambda name: subprocess.run(["gcc", "-print-file-name=" + name], capture_output=True,
                                                      text=True).stdout.strip()
                env.update(LD_PRELOAD=runtime("libasan.so") + ":" + runtime("libubsan.so"), ASAN_OPTIONS="detect_leaks=0")
            self.icap = machine.start(argv, "icap-" + kind, env)
            wait_port(self.icap_port)
            icap_url = "icap://127.0.0.1:%d/%s" % (self.icap_port, service)
            icap_lines = ("icap_enable on\nicap_service_failure_limit -1\nicap_service scan_resp respmod_precache bypass=off %s\n"
                          "adaptation_access scan_resp allow all\n" % icap_url)
        self.proxy_port = free_port()
        with open(os.path.join(work, "squid/squid.conf"), "w") as f:
            f.write("http_port 127.0.0.1:%d\npid_filename %s/squid/squid.pid\ncache_effective_user proxy\n"
                    "cache deny all\ncache_mem 0\naccess_log none\ncache_log %s/squid/cache.log\n"
                    "pinger_enable off\nshutdown_lifetime 1 seconds\nhttp_access allow localhost\n"
                    "http_access deny all\n%s" % (self.proxy_port, work, work, icap_lines))
        self.squid_name = "vgbench%d" % self.proxy_port
        self.squid = machine.start(["squid", "-N", "-n", self.squid_name, "-f", os.path.join(work, "squid/squid.conf")],
                                   "squid-" + kind)
        wait_port(self.proxy_port)

    def child_rss_kib(self):
        if not self.icap:
            return 0
        main = self.icap.pid  # for virus_scan, unshare's sh became c-icap itself
        children = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    stat = open("/proc/%s/stat" % pid).read()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == main:
                    children.append(pid)
        rss = []
        for pid in children:
            for line in open("/proc/%s/status" % pid):
                if line.startswith("VmRSS:"):
                    rss.append(int(line.split()[1]))
        return max(rss) if rss else 0

    def reload(self):
        if self.kind == "vexgard":
            self.machine.publish(2)
        elif self.kind == "virus_scan":
            write_clamdb(self.clamdb, 2)
            # The reload command under the names the module's versions use;
            # one command a write.
            for command in ("clamav_mod:dbreload", "virus_scan:clamav_dbreload", "srv_clamav:dbreload"):
                with open(self.ctl, "w") as ctl:
                    ctl.write(command)
                time.sleep(0.5)

    def stop(self):
        for p in (self.squid, self.icap):
            if p:
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
        for name in os.listdir("/dev/shm"):
            if self.squid_name in name:
                os.unlink(os.path.join("/dev/shm", name))


def run_clients(clients, client):
    """Runs client(n) on `clients` threads at once; each returns (times,
    outcome counts). Answers all the times and the summed counts."""
    results = []
    lock = threading.Lock()

    def run(n):
        result = client(n)
        with lock:
            results.append(result)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times, outcomes = [], {}
    for mine, counts in results:
        times.extend(mine)
        for k, v in counts.items():
            outcomes[k] = outcomes.get(k, 0) + v
    return times, outcomes


def measured(stack, load, seconds, reloading):
    """A warm-up of 3 s, then `load(seconds)`; with `reloading`, new virus
    data is published halfway (stack.reload)."""
    load(3)
    timer = None
    if reloading:
        timer = threading.Timer(seconds / 2, stack.reload)
        timer.start()
    result = load(seconds)
    if timer:
        timer.join()
    return result


def load(stack, machine, seconds, clients):
    """Keep-alive clients for `seconds`: (latencies of the requests that
    ended, outcome counts)."""
    end = time.monotonic() + seconds

    def client(n):
        rng = random.Random(n)
        connection = None
        mine, counts = [], {}
        while time.monotonic() < end:
            name = rng.choice(machine.corpus)
            url = "http://127.0.0.1:%d/%s" % (machine.origin_port, name)
            start = time.monotonic()
            # A connection the proxy closed while idle is opened again once,
            # as a browser does; a transfer broken off counts as "cut".
            for attempt in (0, 1):
                fresh = connection is None
                try:
                    if fresh:
                        connection = http.client.HTTPConnection("127.0.0.1", stack.proxy_port, timeout=60)
                    connection.request("GET", url)
                    response = connection.getresponse()
                except (http.client.HTTPException, OSError):
                    connection.close()
                    connection = None
                    if fresh or attempt:
                        outcome = "error"
                        break
                    continue
                try:
                    response.read()
                    outcome = str(response.status)
                    if response.will_close:
                        connection.close()
                        connection = None
                except (http.client.HTTPException, OSError):
                    outcome = "cut"
                    connection.close()
                    connection = None
                break
            mine.append(time.monotonic() - start)
            counts[outcome] = counts.get(outcome, 0) + 1
        return mine, counts

    return run_clients(clients, client)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def arguments(why_root):
    """BUILD_DIR, SECONDS and CLIENTS from the command line; exits unless root."""
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    if os.geteuid() != 0:
        sys.exit("%s needs root (%s)" % (os.path.basename(sys.argv[0]), why_root))
    return build, seconds, clients


def setups(kinds, baseline):
    """Each run as (kind, reloading): every kind once steady and once while
    new data is published, the baseline only steady."""
    for kind in kinds:
        for reloading in (False, True):
            if not (kind == baseline and reloading):
                yield kind, reloading


def finish(machine, root, keep_variable):
    """Stops the machine; removes its root unless `keep_variable` is set."""
    machine.stop()
    if os.environ.get(keep_variable):
        print("kept", root)
    else:
        shutil.rmtree(root, ignore_errors=True)


def main():
    build, seconds, clients = arguments("Squid's user, c-icap's mount namespace")
    root = tempfile.mkdtemp(prefix="vexgard-icap-bench-")
    machine = Machine(build, root)
    rows = []
    baseline = None
    try:
        for kind, reloading in setups(os.environ.get("ICAP_BENCH_KINDS", "squid virus_scan vexgard").split(), "squid"):
            stack = Stack(machine, kind, os.path.join(root, "%s-%d" % (kind, reloading)))
            try:
                latencies, outcomes = measured(stack, lambda t: load(stack, machine, t, clients), seconds,
                                               reloading)
                rss = stack.child_rss_kib()
            finally:
                stack.stop()
            p50, p99 = percentile(latencies, 50), percentile(latencies, 99)
            if kind == "squid":
                baseline = (p50, p99)
            rows.append((kind + (" + new data" if reloading else ""), len(latencies) / seconds,
                         (p50 - baseline[0]) * 1000, (p99 - baseline[1]) * 1000, p50 * 1000, p99 * 1000, rss, outcomes))
            print("%-24s %7.1f req/s  added p50 %7.1f ms  p99 %8.1f ms  (p50 %.1f, p99 %.1f)  child RSS %6d KiB  %s" %
                  rows[-1], flush=True)
    finally:
        finish(machine, root, "ICAP_BENCH_KEEP")


if __name__ == "__main__":
    main()
