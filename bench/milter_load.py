#!/usr/bin/python3
"""The mail gateway under load: a Postfix of the benchmark's own on loopback
ports receives mail from keep-alive SMTP clients (Python's smtplib) and
relays what it accepts to smtp-sink, in three set-ups that differ only in
the milter in front of it:

  none            Postfix alone, nothing scanned (the baseline)
  clamav-milter   clamav-milter with clamd (MaxThreads as many as clients)
  vexgard-milter  vexgard-milter with the engine Vexfetch published

Both scanners get the same signature lines (those of bench/icap_load.py).
The messages: small text mails and mails with 100 KB to 1 MB attachments,
every tenth attachment the test file. Each set-up runs SECONDS, then again
while new virus data is published halfway (Vexfetch's update; new database
files and clamd's RELOAD). Prints messages per second, time per message p50
and p99, how the messages ended (250, 550, 451, error), the resident memory
of the scanning processes, and Postfix's smtp-source throughput for 2 KB
text mails.

  bench/milter_load.py BUILD_DIR [SECONDS] [CLIENTS]

Needs root (Postfix starts as root); the machine's own mail system is left
alone.
"""
import base64
import os
import random
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from icap_load import (EICAR, Machine, arguments, finish, free_port, measured, percentile,  # noqa: E402
                       run_clients, setups, wait_port, write_clamdb)

# The Postfix configuration the end-to-end test uses, filled in per set-up.
POSTFIX_TEMPLATES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                 "tests/gateway/milter/postfix")


def corpus():
    """(label, message bytes): 10 text mails, 10 with attachments of 100 KB
    to 1 MB, every tenth attachment infected."""
    rng = random.Random(25)
    messages = []
    for i in range(10):
        text = " ".join(rng.choice(["invoice", "meeting", "report", "the", "please", "attached"]) for _ in range(400))
        messages.append(("text", b"Subject: text %d\r\nFrom: a@example.test\r\nTo: b@example.test\r\n\r\n" % i +
                         text.encode() + b"\r\n"))
    for i in range(20):
        size = rng.randrange(100 * 1024, 1024 * 1024)
        payload = bytearray(rng.getrandbits(8) for _ in range(size))
        infected = i % 10 == 0
        if infected:
            payload[size // 2:size // 2 + len(EICAR)] = EICAR
        body = base64.encodebytes(bytes(payload)).replace(b"\n", b"\r\n")
        messages.append(("infected" if infected else "attachment",
                         b"Subject: attachment %d\r\nFrom: a@example.test\r\nTo: b@example.test\r\nMIME-Version: 1.0\r\n"
                         b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                         b"See the file.\r\n--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                         b"Content-Transfer-Encoding: base64\r\n\r\n" % i + body + b"\r\n--b--\r\n"))
    return messages


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as status:
                total += next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


class Stack:
    """Postfix with one milter (or none) and smtp-sink behind it."""

    def __init__(self, machine, kind, work, clients):
        self.machine, self.kind, self.work = machine, kind, work
        self.processes, self.scanners = [], []
        for folder in ("conf", "queue", "data"):
            os.makedirs(os.path.join(work, folder))
        shutil.chown(os.path.join(work, "data"), "postfix")
        sink_port = free_port()
        self.start(["smtp-sink", "-u", "nobody", "127.0.0.1:%d" % sink_port, "1000"], "sink")
        milter = ""
        if kind == "clamav-milter":
            self.clamdb = os.path.join(work, "clamdb")
            os.makedirs(self.clamdb)
            write_clamdb(self.clamdb, 1)
            self.clamd_socket = os.path.join(work, "clamd.sock")
            with open(os.path.join(work, "clamd.conf"), "w") as conf:
                conf.write("LocalSocket %s\nDatabaseDirectory %s\nMaxThreads %d\nForeground yes\nLogFile %s\n"
                           "StreamMaxLength 50M\n" % (self.clamd_socket, self.clamdb, clients,
                                                      os.path.join(work, "clamd.log")))
            self.scanners.append(self.start(["clamd", "-c", os.path.join(work, "clamd.conf")], "clamd"))
            for _ in range(1200):
                if os.path.exists(self.clamd_socket):
                    break
                time.sleep(0.1)
            port = free_port()
            with open(os.path.join(work, "clamav-milter.conf"), "w") as conf:
                conf.write("MilterSocket inet:%d@127.0.0.1\nClamdSocket unix:%s\nForeground yes\nUser root\n"
                           "OnInfected Reject\nOnFail Defer\nMaxFileSize 50M\nAddHeader Replace\nLogFile %s\n"
                           "PidFile %s\n" % (port, self.clamd_socket, os.path.join(work, "clamav-milter.log"),
                                             os.path.join(work, "clamav-milter.pid")))
            self.scanners.append(self.start(["clamav-milter", "-c", os.path.join(work, "clamav-milter.conf")],
                                            "clamav-milter"))
            wait_port(port, 300)
            milter = "inet:127.0.0.1:%d" % port
        elif kind == "vexgard-milter":
            port = free_port()
            self.scanners.append(self.start([os.path.join(machine.build, "gateway/milter/vexgard-milter"), "--socket",
                                             "inet:%d@127.0.0.1" % port, "--temp-folder", work, "--plugin",
                                             os.path.join(machine.build, "scanner/Vexscan.so"),
                                             "--max-size", "50M"], "vexgard-milter"))
            wait_port(port, 300)
            milter = "inet:127.0.0.1:%d" % port
        self.port = free_port()
        conf = os.path.join(work, "conf")
        with open(os.path.join(POSTFIX_TEMPLATES, "main.cf.in")) as template:
            main_cf = template.read().replace("@WORK@", work).replace("@SINK_PORT@", str(sink_port))
        with open(os.path.join(conf, "main.cf"), "w") as f:
            f.write(main_cf + "default_process_limit = %d\nsmtpd_milters = %s\n" % (clients * 2 + 10, milter))
        with open(os.path.join(POSTFIX_TEMPLATES, "master.cf.in")) as template, \
                open(os.path.join(conf, "master.cf"), "w") as f:
            f.write("127.0.0.1:%d inet n - n - - smtpd\n" % self.port + template.read())
        subprocess.run(["postfix", "-c", conf, "start"], check=True, stdout=subprocess.DEVNULL)
        wait_port(self.port, 60)

    def start(self, argv, name):
        log = open(os.path.join(self.work, name + ".out"), "w")
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=self.machine.env)
        self.processes.append(process)
        return process

    def scanner_rss_kib(self):
        return rss_kib(p.pid for p in self.scanners)

    def reload(self):
        if self.kind == "vexgard-milter":
            self.machine.publish(2)
        elif self.kind == "clamav-milter":
            write_clamdb(self.clamdb, 2)
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(self.clamd_socket)
                s.sendall(b"nRELOAD\n")
                s.recv(100)

    def stop(self):
        subprocess.run(["postfix", "-c", os.path.join(self.work, "conf"), "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for p in reversed(self.processes):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()


def load(stack, messages, seconds, clients):
    """Keep-alive SMTP clients for `seconds`: (times per message, outcome counts)."""
    end = time.monotonic() + seconds

    def client(n):
        rng = random.Random(n)
        connection = None
        mine, counts = [], {}
        while time.monotonic() < end:
            label, data = rng.choice(messages)
            start = time.monotonic()
            try:
                if connection is None:
                    connection = smtplib.SMTP("127.0.0.1", stack.port, timeout=300)
                connection.sendmail("a@example.test", ["b@example.test"], data)
                outcome = "250"
            except smtplib.SMTPResponseException as e:
                outcome = str(e.smtp_code)
                try:
                    connection.rset()
                except (smtplib.SMTPException, OSError):
                    connection = None
            except (smtplib.SMTPException, OSError):
                outcome = "error"
                connection = None
            mine.append(time.monotonic() - start)
            key = label + ":" + outcome
            counts[key] = counts.get(key, 0) + 1
        if connection is not None:
            try:
                connection.quit()
            except (smtplib.SMTPException, OSError):
                pass
        return mine, counts

    return run_clients(clients, client)


def smtp_source_rate(stack, clients, count=2000):
    """Messages per second of Postfix's smtp-source sending 2 KB text mails."""
    start = time.monotonic()
    subprocess.run(["smtp-source", "-c", "-s", str(clients), "-m", str(count), "-l", "2048", "-f", "a@example.test",
                    "-t", "b@example.test", "127.0.0.1:%d" % stack.port], check=True, stdout=subprocess.DEVNULL)
    return count / (time.monotonic() - start)


def main():
    build, seconds, clients = arguments("Postfix starts as root")
    root = tempfile.mkdtemp(prefix="vexgard-milter-bench-")
    machine = Machine(build, root)
    messages = corpus()
    try:
        kinds = os.environ.get("MILTER_BENCH_KINDS", "none clamav-milter vexgard-milter").split()
        for kind, reloading in setups(kinds, "none"):
            stack = Stack(machine, kind, os.path.join(root, "%s-%d" % (kind, reloading)), clients)
            try:
                times, outcomes = measured(stack, lambda t: load(stack, messages, t, clients), seconds, reloading)
                rss = stack.scanner_rss_kib()
                source = smtp_source_rate(stack, clients) if not reloading else 0
            finally:
                stack.stop()
            print("%-28s %6.1f msg/s  p50 %7.1f ms  p99 %7.1f ms  scanner RSS %7d KiB  smtp-source %6.1f msg/s  %s" %
                  (kind + (" + new data" if reloading else ""), len(times) / seconds, percentile(times, 50) * 1000,
                   percentile(times, 99) * 1000, rss, source, dict(sorted(outcomes.items()))), flush=True)
    finally:
        finish(machine, root, "MILTER_BENCH_KEEP")


if __name__ == "__main__":
    main()
