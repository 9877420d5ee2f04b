#!/usr/bin/python3
"""A test update server: serves a folder over HTTP or HTTPS and misbehaves on
request, the way real servers and proxies do.

  update_server.py --root DIR --port-file FILE [--cert PEM --key PEM] [--log FILE]

Routes (anything else is a file under --root; a path ending in "/" serves
its index.xml, whatever the query):
  /status/CODE          answers CODE with a short body
  /redirect/N/PATH      302 to /redirect/N-1/PATH ... /PATH
  /loop                 302 to itself
  /gzip/PATH            the file gzip-encoded (Content-Encoding: gzip)
  /drop/PATH            announces the whole file, sends half, closes
  /html/PATH            200 with an HTML page instead of the file
  /to/URL               302 to URL (percent-encoded or not)
  /stall                sends 1 byte of a 1000-byte body, then nothing
POST and PUT (any path) read the whole body and answer 200 with "received N
bytes, md5 HEX"; they serve as an origin server's upload target.
The chosen port is written to --port-file; every request line is appended to
--log.
"""
import argparse
import gzip
import hashlib
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass  # requests are recorded once, by record()

    def record(self):
        if self.server.log_path:
            with self.server.log_lock, open(self.server.log_path, "a") as log:
                log.write("%s %s\n" % (self.command, self.path))

    def send_body(self, code, body, content_type="application/octet-stream", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def file_bytes(self, path):
        path = path.split("?", 1)[0]
        if path.endswith("/"):
            path += "index.xml"
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(self.server.root) + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def do_GET(self):
        self.record()
        path = self.path
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            return self.send_body(code, b"status %d\n" % code, "text/plain")
        if path.startswith("/redirect/"):
            parts = path.split("/", 3)
            n = int(parts[2])
            rest = "/" + (parts[3] if len(parts) > 3 else "")
            target = rest if n <= 1 else "/redirect/%d%s" % (n - 1, rest)
            return self.send_body(302, b"", "text/plain", [("Location", target)])
        if path.startswith("/to/"):
            # A redirect to any address: /to/http://host:port/path (the
            # address may come percent-encoded)
            target = urllib.parse.unquote(path[len("/to/"):])
            return self.send_body(302, b"", "text/plain", [("Location", target)])
        if path == "/loop":
            return self.send_body(302, b"", "text/plain", [("Location", "/loop")])
        if path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0")
            self.wfile.flush()
            time.sleep(30)
            return
        if path.startswith("/slow/"):
            # The file, 64 bytes every 50 ms: a download that takes its time.
            data = self.file_bytes(path[len("/slow"):])
            if data is None:
                return self.send_body(404, b"not found\n", "text/plain")
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for start in range(0, len(data), 64):
                    self.wfile.write(data[start:start + 64])
                    self.wfile.flush()
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        for prefix in ("/gzip/", "/drop/", "/html/"):
            if path.startswith(prefix):
                data = self.file_bytes(path[len(prefix) - 1:])
                if data is None:
                    return self.send_body(404, b"not found\n", "text/plain")
                if prefix == "/gzip/":
                    return self.send_body(200, gzip.compress(data), headers=[("Content-Encoding", "gzip")])
                if prefix == "/html/":
                    page = b"<html><body><h1>Access denied by policy</h1></body></html>\n"
                    return self.send_body(200, page, "text/html")
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
        data = self.file_bytes(path)
        if data is None:
            return self.send_body(404, b"not found\n", "text/plain")
        return self.send_body(200, data, "text/xml" if path.split("?")[0].endswith(("/", ".xml")) else
                              "application/octet-stream")


    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))
        data = bytearray()
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(data)
            data += self.rfile.read(size)
            self.rfile.readline()

    def do_POST(self):
        self.record()
        data = self.read_body()
        body = ("received %d bytes, md5 %s\n" % (len(data), hashlib.md5(data).hexdigest())).encode()
        return self.send_body(200, body, "text/plain")

    do_PUT = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
