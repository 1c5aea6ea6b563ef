#!/usr/bin/python3
"""Loopback HTTP server whose answers misbehave on purpose, for the web-store fault tests.

Modes (every request gets the same treatment):
  deep     a 207 whose XML nests 200,000 elements deep
  huge     a 207 that announces and streams 1 GB
  endless  a 207 multistatus of chunks that never ends
  reset    a TCP relay to --target that resets both connections once --after bytes of a
           request body (after its header) have passed
  answer   the status --status with the body --body (for the texts of failed requests)
  ranges-* a file of --after bytes offered in byte ranges under a strong ETag, whose ranged
           requests go wrong: ranges-changed answers 412 (another version), ranges-ignored the
           whole file with 200, ranges-misplaced a 206 of another range, ranges-cut a 206 that
           ends half-way, ranges-stalled a 206 that stops sending half-way and stays open
  cut-listing  a proxy to the WebDAV server at --target that answers a Depth 1 PROPFIND of the
           folder --path itself, in turns: --after of them with 500, then one with a 207 of the
           folder's own response and a second one for the same folder whose status 507 says
           the server cut the list short, and so on
  flaky-listing  the same proxy, whose listings of the folder between the 500s are the server's
           own
Prints "listening port=P" when ready; runs until killed.
"""
import argparse
import socket
import struct
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--mode", required=True,
                choices=["deep", "huge", "endless", "reset", "answer", "ranges-changed",
                         "ranges-ignored", "ranges-misplaced", "ranges-cut",
                         "ranges-stalled", "cut-listing", "flaky-listing"])
ap.add_argument("--target", type=int, default=0)
ap.add_argument("--after", type=int, default=1 << 20)
ap.add_argument("--status", type=int, default=500)
ap.add_argument("--body", default="")
ap.add_argument("--path", default="")
a = ap.parse_args()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def reset(conn):
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    except OSError:
        pass


def send_bytes(conn, start, count):
    block = bytes(i % 251 for i in range(251 * 256))
    at = start
    while at < start + count:
        offset = at % 251
        piece = block[offset: offset + min(start + count - at, len(block) - 251)]
        conn.sendall(piece)
        at += len(piece)


def ranges(conn, head):
    size = a.after
    ranged = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"range":
            first, _, last = value.strip()[len(b"bytes="):].partition(b"-")
            ranged = (int(first), int(last))
    common = (b"ETag: \"v1\"\r\nAccept-Ranges: bytes\r\n"
              b"Last-Modified: Sat, 01 Jan 2022 00:00:00 GMT\r\n")
    if ranged is None or a.mode == "ranges-ignored":
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + common + b"Content-Length: %d\r\n\r\n" % size)
        send_bytes(conn, 0, size)
    elif a.mode == "ranges-changed":
        conn.sendall(b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n")
    else:
        first, last = ranged
        if a.mode == "ranges-misplaced":
            first, last = 0, last - first
        count = last - first + 1
        conn.sendall(b"HTTP/1.1 206 Partial Content\r\n" + common +
                     b"Content-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                     % (first, last, size, count))
        send_bytes(conn, first, count if a.mode == "ranges-misplaced" else count // 2)
        if a.mode == "ranges-stalled":
            time.sleep(600)


def answer(conn):
    head, _ = read_head(conn)
    if head is None:
        return
    if a.mode.startswith("ranges-"):
        ranges(conn, head)
        return
    if a.mode == "answer":
        body = a.body.encode()
        conn.sendall(b"HTTP/1.1 %d Refused\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (a.status, len(body))
                     + body)
    elif a.mode == "deep":
        depth = 200000
        body = b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">' + b"<a>" * depth + \
            b"</a>" * depth + b"</D:multistatus>"
        conn.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif a.mode == "huge":
        size = 1 << 30
        conn.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                     b"Content-Length: %d\r\n\r\n" % size)
        block = b" " * (1 << 20)
        for _ in range(size // len(block)):
            conn.sendall(block)
    else:
        conn.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        first = b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">'
        conn.sendall(b"%x\r\n%s\r\n" % (len(first), first))
        n = 0
        while True:
            part = b"".join(b"<D:response><D:href>/dav/f%d</D:href></D:response>" % (n + i)
                            for i in range(1000))
            n += 1000
            conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))


def read_request(conn):
    head, body = read_head(conn)
    if head is None:
        return None, b""
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


lock = threading.Lock()
listings = [0]


def cut_listing(conn):
    head, body = read_request(conn)
    if head is None:
        return
    lines = head.split(b"\r\n")
    method, target = lines[0].split(b" ")[:2]
    depth = b""
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"depth":
            depth = value.strip()
    folder = a.path.rstrip("/").encode()
    listing = method == b"PROPFIND" and depth == b"1" and target.rstrip(b"/") == folder
    if listing:
        with lock:
            listings[0] += 1
            refused = listings[0] % (a.after + 1) != 0
        if refused:
            conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            return
    if listing and a.mode == "cut-listing":
        href = folder + b"/"
        answer = (b'<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">'
                  b"<D:response><D:href>" + href + b"</D:href><D:propstat><D:prop>"
                  b"<D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                  b"<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                  b"<D:response><D:href>" + href + b"</D:href>"
                  b"<D:status>HTTP/1.1 507 Insufficient Storage</D:status>"
                  b"<D:error><D:number-of-matches-within-limits/></D:error>"
                  b"<D:responsedescription>Only part of the collection is listed"
                  b"</D:responsedescription></D:response></D:multistatus>")
        conn.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(answer) + answer)
        return
    # Everything else goes to the server, one request per connection.
    kept = [line for line in lines[1:]
            if line.partition(b":")[0].strip().lower() not in (b"connection", b"keep-alive")]
    upstream = socket.create_connection(("127.0.0.1", a.target))
    try:
        upstream.sendall(b"\r\n".join([lines[0]] + kept + [b"Connection: close"]) +
                         b"\r\n\r\n" + body)
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            conn.sendall(data)
    finally:
        upstream.close()


def relay(conn):
    upstream = socket.create_connection(("127.0.0.1", a.target))
    cut = threading.Event()

    def back():
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        finally:
            if not cut.is_set():
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

    threading.Thread(target=back, daemon=True).start()
    head, rest = read_head(conn)
    if head is None:
        upstream.close()
        return
    upstream.sendall(head + b"\r\n\r\n")
    passed = 0
    data = rest
    while True:
        if passed + len(data) >= a.after:
            upstream.sendall(data[: a.after - passed])
            cut.set()
            reset(upstream)
            reset(conn)
            return
        upstream.sendall(data)
        passed += len(data)
        data = conn.recv(65536)
        if not data:
            upstream.shutdown(socket.SHUT_WR)
            return


def serve(conn):
    try:
        if a.mode == "reset":
            relay(conn)
        elif a.mode in ("cut-listing", "flaky-listing"):
            cut_listing(conn)
        else:
            answer(conn)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print("listening port=%d" % listener.getsockname()[1], flush=True)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
