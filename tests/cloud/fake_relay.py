#!/usr/bin/env python3
"""A scriptable HTTPS cloud relay for tests, on 127.0.0.1 only.

Makes a CA and a server certificate for 127.0.0.1/localhost with the openssl command-line tool,
serves the relay's two requests over HTTPS, and takes instructions on a plain-HTTP control port.
Prints "ready <https-port> <control-port> <ca-file>" once both listen, and exits when its standard
input closes (so it never outlives the test that started it).

Control requests:
  POST /create-reply     body: the body answered to POST /api/room
  POST /poll-replies     body: JSON array of answers to polls, one per poll, in order; the last
                         one is repeated once the others are used up. An answer is a body (a
                         string, sent with 200 OK) or {"status": "429 Too Many Requests",
                         "headers": [["Retry-After", "7"]], "body": "..."}
  POST /mode             body: normal | stall | reset | stream | huge | hold
                         (hold: every poll waits until /release answers it)
  POST /release          body: {"request": N, "body": "..."}: answers the held N-th request
  POST /poll-delay       body: milliseconds every poll reply waits (its body is taken at arrival)
  GET  /stats            {"requests": n, "connections": n} (connections = completed handshakes)
  GET  /request?i=N      the N-th request received, byte for byte
  POST /clear            forgets the recorded requests and the counters
"""

import json
import os
import shutil
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_certificates import make_certificates  # noqa: E402

MAX_HEAD = 65536
IDLE_LIMIT_S = 120
STREAM_LIMIT_S = 30
STREAM_LIMIT_BYTES = 256 * 1024 * 1024


class Relay:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.connections = 0
        self.create_reply = b'{"room":"AB12CD"}'
        self.poll_replies = [answer('{"state":{"seq":0,"slide":0,"blackout":false}}')]
        self.mode = "normal"
        self.poll_delay_s = 0.0
        self.releases = {}  # request index -> body, for requests held in "hold" mode
        self.released = threading.Condition(self.lock)

    def next_poll_reply(self):
        with self.lock:
            if len(self.poll_replies) > 1:
                return self.poll_replies.pop(0)
            return self.poll_replies[0]


def answer(item):
    """(status line, extra headers, body bytes) of one /poll-replies item."""
    if isinstance(item, str):
        return ("200 OK", [], item.encode())
    return (item.get("status", "200 OK"), [tuple(pair) for pair in item.get("headers", [])],
            item.get("body", "").encode())


relay = Relay()


def read_request(conn, buffered):
    """Returns (raw bytes, method, target, leftover) or None when the peer closed."""
    data = buffered
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return None
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ")
    if len(parts) != 3:
        return None
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    raw = head + b"\r\n\r\n" + rest[:length]
    return raw, parts[0].decode("latin-1"), parts[1].decode("latin-1"), rest[length:]


def reply(conn, body, status="200 OK", headers=()):
    extra = "".join(f"{name}: {value}\r\n" for name, value in headers)
    head = (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nCache-Control: public, max-age=3600\r\n"
            'ETag: "room-state"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n'
            f"{extra}Connection: keep-alive\r\n\r\n")
    conn.sendall(head.encode("latin-1") + body)


def wait_for_release(index):
    """The body /release gave for the held request `index`, or None after IDLE_LIMIT_S."""
    with relay.released:
        relay.released.wait_for(lambda: index in relay.releases, timeout=IDLE_LIMIT_S)
        return relay.releases.pop(index, None)


def hold_until_closed(conn):
    conn.settimeout(IDLE_LIMIT_S)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def stream_endlessly(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
    chunk = b" " * 65536
    sent = 0
    started = time.monotonic()
    try:
        while sent < STREAM_LIMIT_BYTES and time.monotonic() - started < STREAM_LIMIT_S:
            conn.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass


def serve_connection(raw_sock, context):
    try:
        raw_sock.settimeout(IDLE_LIMIT_S)
        conn = context.wrap_socket(raw_sock, server_side=True)
    except (OSError, ssl.SSLError):
        raw_sock.close()
        return
    with relay.lock:
        relay.connections += 1
    buffered = b""
    try:
        while True:
            request = read_request(conn, buffered)
            if request is None:
                break
            raw, method, target, buffered = request
            with relay.lock:
                relay.requests.append(raw)
                index = len(relay.requests) - 1
                mode = relay.mode
                delay = relay.poll_delay_s
            if mode == "stall":
                hold_until_closed(conn)
                break
            if mode == "reset":
                raw_sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                break
            if mode == "stream":
                stream_endlessly(conn)
                break
            if mode == "huge":
                reply(conn, b'{"state":{"seq":1},"pad":"' + b"x" * (2 * 1024 * 1024) + b'"}')
                continue
            path = urlsplit(target).path
            if method == "POST" and path == "/api/room":
                with relay.lock:
                    body = relay.create_reply
                reply(conn, body)
            elif method == "GET" and path == "/api/room" and mode == "hold":
                body = wait_for_release(index)
                if body is None:
                    break
                reply(conn, body)
            elif method == "GET" and path == "/api/room":
                status, headers, body = relay.next_poll_reply()
                time.sleep(delay)
                reply(conn, body, status, headers)
            else:
                reply(conn, b'{"error":"not found"}', "404 Not Found")
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def serve_https(listener, context):
    while True:
        raw_sock, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(raw_sock, context), daemon=True).start()


class Control(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body, content_type="application/json"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        with relay.lock:
            if url.path == "/stats":
                body = json.dumps({"requests": len(relay.requests),
                                   "connections": relay.connections}).encode()
                self.answer(body)
                return
            if url.path == "/request":
                index = int(parse_qs(url.query)["i"][0])
                body = relay.requests[index] if index < len(relay.requests) else b""
                self.answer(body, "application/octet-stream")
                return
        self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with relay.lock:
            if self.path == "/create-reply":
                relay.create_reply = body
            elif self.path == "/poll-replies":
                replies = [answer(item) for item in json.loads(body)]
                relay.poll_replies = replies or relay.poll_replies
            elif self.path == "/mode":
                relay.mode = body.decode()
            elif self.path == "/release":
                released = json.loads(body)
                relay.releases[int(released["request"])] = released["body"].encode()
                relay.released.notify_all()
            elif self.path == "/poll-delay":
                relay.poll_delay_s = int(body) / 1000.0
            elif self.path == "/clear":
                relay.requests = []
                relay.connections = 0
            else:
                self.send_error(404)
                return
        self.answer(b"{}")


def main():
    folder = tempfile.mkdtemp(prefix="fake-relay-")

    def finish(*_):
        shutil.rmtree(folder, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    try:
        make_certificates(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"),
                                os.path.join(folder, "server.key"))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
        control.daemon_threads = True
    except Exception as error:  # noqa: BLE001 - reported to the test, then exit
        print(f"failed {error}", flush=True)
        finish()

    threading.Thread(target=serve_https, args=(listener, context), daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(f"ready {listener.getsockname()[1]} {control.server_address[1]} "
          f"{os.path.join(folder, 'ca.pem')}", flush=True)
    sys.stdin.buffer.read()
    finish()


if __name__ == "__main__":
    main()
