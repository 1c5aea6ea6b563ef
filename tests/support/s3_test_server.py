"""Loopback S3 server for the tests: moto, checking every request's Signature V4 strictly.

moto checks V4 signatures once /moto-api/reset-auth is 0, but it canonicalises path and query
from werkzeug's re-quoted URL ("%2F" -> "/", "%2B" -> "+"), so correctly signed requests with
such characters would fail. The request line as the client sent it is canonicalised the AWS way
instead (decode, then encode every byte but A-Z a-z 0-9 - _ . ~, "/" kept in the path).

Unsigned test controls under /kvo-test/ (never reach moto's checks):
  POST /kvo-test/bucket/B                     make bucket B
  POST /kvo-test/object/B?key=K               store the body as key K, without metadata
  POST /kvo-test/objects/B?prefix=P&count=N   store N empty keys P00000, P00001, ...
  GET  /kvo-test/uploads/B                    number of multipart uploads still open in B
  POST /kvo-test/faults/B                     JSON list of rules for requests to B (replaces)
  GET  /kvo-test/log/B                        "METHOD URI STATUS" of every request to B
A rule: {"method": "PUT", "contains": "text of the URI", "times": 1 (-1: always),
         "action": "status" | "reset" | "lost" | "endless" | "pass", "status": 500, "body": "..."}
"pass" carries the request out as usual, so that a rule before a broader one can spare it;
"reset" reads a megabyte of the body and drops the connection; "lost" carries the request out
and drops the connection instead of answering; "endless" answers a listing as truncated, always
with the same continuation token.

Usage: s3_test_server.py DIR  -> serves on a free loopback port and writes DIR/credentials
("endpoint=... access_key=... secret_key=... region=us-east-1") once it checks signatures.
       s3_test_server.py --spawner DIR  -> loads moto once (seconds of work), then listens on
DIR/spawn.sock: each connection sends a folder and gets the pid of a new server, forked with
nothing stored, that serves as above in that folder.
"""
import gc
import json
import os
import signal
import socket
import struct
import sys
import threading
import traceback
import urllib.request
from urllib.parse import parse_qs, quote, unquote

from moto.iam import access_control as ac

_orig = ac.IAMRequestBase._create_aws_request


def _enc(s, safe):
    return quote(unquote(s), safe=safe)


def _canonical(path_and_query):
    path, _, query = path_and_query.partition("?")
    path = "/".join(_enc(seg, "-_.~") for seg in path.split("/"))
    if not query:
        return path
    pairs = []
    for item in query.split("&"):
        key, _, val = item.partition("=")
        pairs.append(_enc(key, "-_.~") + "=" + _enc(val, "-_.~"))
    return path + "?" + "&".join(pairs)


def _create_aws_request(self):
    # From the request line as sent: the re-quoted URL would decode a literal "%41" twice.
    try:
        from flask import request
        self._path = request.environ.get("RAW_URI") or self._path
    except Exception:
        pass
    self._path = _canonical(self._path)
    return _orig(self)


ac.IAMRequestBase._create_aws_request = _create_aws_request

lock = threading.Lock()
faults = {}  # bucket -> list of rules
logs = {}  # bucket -> list of lines


def backend():
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends
    return s3_backends[DEFAULT_ACCOUNT_ID]["aws"]


def answer(start_response, status, body, content_type="text/plain"):
    data = body.encode() if isinstance(body, str) else body
    start_response(status, [("Content-Type", content_type), ("Content-Length", str(len(data)))])
    return [data]


def control(environ, start_response, parts, query):
    what, bucket = parts[0], parts[1]
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length else b""
    if what == "bucket":
        backend().create_bucket(bucket, "us-east-1")
    elif what == "object":
        backend().put_object(bucket, query["key"][0], body)
    elif what == "objects":
        for i in range(int(query["count"][0])):
            backend().put_object(bucket, "%s%05d" % (query.get("prefix", [""])[0], i), b"")
    elif what == "uploads":
        return answer(start_response, "200 OK", str(len(backend().get_bucket(bucket).multiparts)))
    elif what == "faults":
        with lock:
            faults[bucket] = json.loads(body or b"[]")
    elif what == "log":
        with lock:
            return answer(start_response, "200 OK", "".join(l + "\n" for l in logs.get(bucket, [])))
    else:
        return answer(start_response, "404 Not Found", "no such control")
    return answer(start_response, "200 OK", "")


def matching_rule(bucket, method, uri):
    with lock:
        for rule in faults.get(bucket, []):
            if rule.get("times", 1) == 0:
                continue
            if rule.get("method", method) != method or rule.get("contains", "") not in uri:
                continue
            if rule.get("times", 1) > 0:
                rule["times"] = rule.get("times", 1) - 1
            return dict(rule)
    return None


def reset_connection(environ):
    length = int(environ.get("CONTENT_LENGTH") or 0)
    environ["wsgi.input"].read(min(length, 1 << 20))
    sock = environ.get("werkzeug.socket")
    if sock is not None:
        # Linger 0 makes the close a reset. The server's file objects still refer to the socket:
        # detached, they fail instead of closing a descriptor that another connection reuses.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(sock.detach())
    raise ConnectionResetError("connection reset by the test server")


def endless_listing():
    return ('<?xml version="1.0" encoding="UTF-8"?><ListBucketResult>'
            "<Contents><Key>again</Key><Size>1</Size>"
            "<LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
            "<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>"
            "</ListBucketResult>")


class Faults:
    def __init__(self, app):
        self.app = app

    def __call__(self, environ, start_response):
        uri = environ.get("RAW_URI") or environ.get("PATH_INFO", "")
        path = uri.partition("?")[0]
        pieces = [p for p in path.split("/") if p]
        if pieces[:1] == ["kvo-test"] and len(pieces) == 3:
            return control(environ, start_response, pieces[1:],
                           parse_qs(uri.partition("?")[2], keep_blank_values=True))
        bucket = unquote(pieces[0]) if pieces else ""
        method = environ["REQUEST_METHOD"]
        status = []

        def noting(s, headers, exc_info=None):
            status.append(s.split(" ")[0])
            return start_response(s, headers, exc_info)

        try:
            rule = matching_rule(bucket, method, uri)
            if rule is None or rule["action"] == "pass":
                return self.app(environ, noting)
            if rule["action"] == "reset":
                status.append("reset")
                reset_connection(environ)
            if rule["action"] == "lost":
                status.append("lost")
                done = self.app(environ, lambda s, headers, exc_info=None: None)
                for _ in done:
                    pass
                if hasattr(done, "close"):
                    done.close()
                reset_connection(environ)
            if rule["action"] == "endless":
                return answer(noting, "200 OK", endless_listing(), "application/xml")
            length = int(environ.get("CONTENT_LENGTH") or 0)
            if length:
                environ["wsgi.input"].read(length)
            code = int(rule.get("status", 500))
            return answer(noting, "%d Fault" % code, rule.get("body", ""), "application/xml")
        finally:
            if bucket:
                with lock:
                    logs.setdefault(bucket, []).append(
                        "%s %s %s" % (method, uri, status[0] if status else "-"))


def application():
    from moto.server import DomainDispatcherApplication, create_backend_app
    return DomainDispatcherApplication(create_backend_app)


def serve(directory, app):
    from werkzeug.serving import make_server

    server = make_server("127.0.0.1", 0, Faults(app), threaded=True)
    endpoint = "http://127.0.0.1:%d" % server.port
    os.environ["MOTO_PORT"] = str(server.port)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    # The user is made in the server's own memory: a client library would take seconds to load.
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.iam.models import iam_backends
    iam = iam_backends[DEFAULT_ACCOUNT_ID]["global"]
    iam.create_user("us-east-1", "kvotest")
    iam.put_user_policy("kvotest", "all-s3", json.dumps(
        {"Version": "2012-10-17",
         "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
    created = iam.create_access_key("kvotest")
    # From now on every request must carry a valid signature of this key.
    urllib.request.urlopen(urllib.request.Request(
        endpoint + "/moto-api/reset-auth", data=b"0", method="POST",
        headers={"Content-Type": "text/plain"})).read()
    text = "endpoint=%s access_key=%s secret_key=%s region=us-east-1\n" % (
        endpoint, created.access_key_id, created.secret_access_key)
    with open(os.path.join(directory, "credentials.tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(directory, "credentials.tmp"), os.path.join(directory, "credentials"))
    threading.Event().wait()


def spawner(directory):
    # Made here, before any fork, so that each server starts at once: the modules, the
    # applications of the services the servers answer for and the empty backends (nothing is
    # stored before the fork; each server makes its own user).
    from moto.core.models import DEFAULT_ACCOUNT_ID
    from moto.iam.models import iam_backends
    from moto.s3.models import s3_backends
    from moto.server import create_backend_app
    from werkzeug.serving import make_server  # noqa: F401
    app = application()
    for service in ("s3", "iam", "moto_api"):
        app.app_instances[service] = create_backend_app(service)
    iam_backends[DEFAULT_ACCOUNT_ID]["global"]
    s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    # Out of the collector's sight: its passes in a server would write to, and so copy, every
    # page shared with this process.
    gc.freeze()

    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # no zombies: nobody waits for the servers
    path = os.path.join(directory, "spawn.sock")
    for stale in (path, path + ".tmp"):
        if os.path.exists(stale):
            os.unlink(stale)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".tmp")
    listener.listen(64)
    # Under its name only once it takes connections.
    os.rename(path + ".tmp", path)
    while True:
        conn, _ = listener.accept()
        asked = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            asked += chunk
        folder = asked.decode()
        pid = os.fork()
        if pid == 0:
            listener.close()
            conn.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            # Keys and upload ids of its own, not its siblings' copies of one sequence.
            from moto.moto_api._internal import mock_random
            mock_random.seed()
            log = os.open(os.path.join(folder, "s3.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(log, 1)
            os.dup2(log, 2)
            try:
                serve(folder, app)
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(1)
        conn.sendall(str(pid).encode())
        conn.close()


def main():
    if sys.argv[1] == "--spawner":
        spawner(sys.argv[2])
    else:
        serve(sys.argv[1], application())


if __name__ == "__main__":
    main()
