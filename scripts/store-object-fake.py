#!/usr/bin/env python3.11
# A loopback object store for the streaming tests, HTTPS with the test CA's certificate:
# objects live in memory (PUT stores the body as received), ranged GETs are logged, and
# per object a fault can be asked for from a given offset on:
#   whole   the range is ignored: 200 and the whole object
#   short   the range's headers, 100 bytes of body
#   more    the range's Content-Range, ten bytes more than asked
#   drop    the range's headers, half the body, then the connection closes
#   shifted 206 naming a range one byte later than asked
#   stall   headers, then nothing
#   error   500 with an XML error document
# PUT /__answers with a JSON list of {kind, path, status, body} makes every request of
# that kind on that path answer with the status and the body as it stands (an HTML
# page, text, nothing, a cut document), until the next reset; kinds GET, HEAD, PUT,
# COPY (a PUT naming a copy source) and LIST (a listing, its prefix as the path). An
# entry with "size" also makes a sparse object of that size at the path.
# Control: /__log (JSON list of [method, path, range, query]), /__reset, /__mode?path=&mode=&from=,
# /__size?path=&size= (the size HEAD announces), /__sparse?path=&size= (an object of that
# many zero bytes, held as its size alone) and PUT /__segment?path=&at= (the body's bytes
# placed in a sparse object at that offset), /__listing?on=1 (until the next reset,
# GET / with list-type=2 lists the objects below its prefix, one level, with the
# delimiter "/"; otherwise a listing is a missing key). Prints its port on the first
# line, listens on 127.0.0.1 only and ends after --lifetime seconds. Signatures are not
# checked (a verifying proxy in front checks them).
import html
import argparse
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
OBJECTS = {}
SPARSE = {}  # path -> [size, [(offset, bytes), ...]]
LISTING = {"on": False}
MODES = {}
SIZES = {}
ANSWERS = {}
LOG = []


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def control(self, url):
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with LOCK:
            if url.path == "/__log":
                return self.send(200, json.dumps(LOG).encode())
            if url.path == "/__reset":
                LOG.clear()
                MODES.clear()
                SIZES.clear()
                SPARSE.clear()
                ANSWERS.clear()
                LISTING["on"] = False
            elif url.path == "/__listing":
                LISTING["on"] = q.get("on") == "1"
            elif url.path == "/__sparse":
                SPARSE[q["path"]] = [int(q["size"]), []]
            elif url.path == "/__segment":
                SPARSE[q["path"]][1].append((int(q["at"]), body))
            elif url.path == "/__mode":
                MODES[q["path"]] = (q["mode"], int(q.get("from", "0")))
            elif url.path == "/__answers":
                for a in json.loads(body):
                    ANSWERS[(a["kind"], a["path"])] = (int(a["status"]), a["body"].encode())
                    if "size" in a:
                        SPARSE[a["path"]] = [int(a["size"]), []]
            elif url.path == "/__size":
                SIZES[q["path"]] = q["size"]
        return self.send(200, b"ok")

    def answer(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/__"):
            return self.control(url)
        path = urllib.parse.unquote(url.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rng = self.headers.get("Range", "")
        with LOCK:
            LOG.append([self.command, path, rng, url.query])
            data = OBJECTS.get(path)
            sparse = SPARSE.get(path)
            mode, start_from = MODES.get(path, ("", 0))
            announced = SIZES.get(path)
            if self.command == "GET" and path == "/" and "list-type=2" in url.query:
                q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
                canned = ANSWERS.get(("LIST", q.get("prefix", "")))
            else:
                kind = "COPY" if self.command == "PUT" and "x-amz-copy-source" in self.headers else self.command
                canned = ANSWERS.get((kind, path))
        if canned:
            return self.send(canned[0], canned[1])
        if self.command == "GET" and path == "/" and "list-type=2" in url.query and LISTING["on"]:
            return self.listing(url)
        if sparse is not None and self.command in ("GET", "HEAD"):
            return self.sparse(sparse, rng)
        if self.command == "PUT":
            with LOCK:
                OBJECTS[path] = body
            return self.send(200, b"", [("ETag", '"x"')])
        if self.command == "DELETE":
            with LOCK:
                OBJECTS.pop(path, None)
            return self.send(204)
        if data is None:
            return self.send(404, b"<Error><Code>NoSuchKey</Code></Error>")
        if self.command == "HEAD":
            return self.send(200, b"", length=announced or len(data))
        if not rng.startswith("bytes="):
            return self.send(200, data)
        first, last = (int(x) for x in rng[6:].split("-"))
        last = min(last, len(data) - 1)
        part = data[first:last + 1]
        cr = ("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        if not mode or first < start_from:
            return self.send(206, part, [cr])
        if mode == "whole":
            return self.send(200, data)
        if mode == "short":
            return self.send(206, part[:100], [cr])
        if mode == "more":
            return self.send(206, part + b"0123456789", [cr])
        if mode == "shifted":
            return self.send(206, data[first + 1:last + 2],
                             [("Content-Range", "bytes %d-%d/%d" % (first + 1, last + 1, len(data)))])
        if mode == "drop":
            self.send_response(206)
            self.send_header(*cr)
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.write(part[:len(part) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "stall":
            self.send_response(206)
            self.send_header(*cr)
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        return self.send(500, b"<Error><Code>InternalError</Code></Error>")

    def sparse(self, obj, rng):
        size, segments = obj
        if self.command == "HEAD":
            return self.send(200, b"", length=size)
        if not rng.startswith("bytes="):
            return self.send(416, b"<Error><Code>InvalidRange</Code></Error>")
        first, last = (int(x) for x in rng[6:].split("-"))
        last = min(last, size - 1)
        part = bytearray(last - first + 1)
        for at, data in segments:
            lo, hi = max(first, at), min(last + 1, at + len(data))
            if lo < hi:
                part[lo - first:hi - first] = data[lo - at:hi - at]
        return self.send(206, bytes(part), [("Content-Range", "bytes %d-%d/%d" % (first, last, size))])

    def listing(self, url):
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        prefix = q.get("prefix", "")
        with LOCK:
            sizes = {p[1:]: len(d) for p, d in OBJECTS.items()}
            sizes.update({p[1:]: o[0] for p, o in SPARSE.items()})
        contents, subs = [], set()
        for key in sorted(sizes):
            if not key.startswith(prefix):
                continue
            rest = key[len(prefix):]
            if "/" in rest:
                subs.add(prefix + rest[:rest.index("/") + 1])
                continue
            contents.append("<Contents><Key>%s</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
                            "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>" % (html.escape(key),
                                                                                              sizes[key]))
        body = ("<ListBucketResult><IsTruncated>false</IsTruncated>%s%s</ListBucketResult>" % (
            "".join(contents), "".join("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % html.escape(s)
                                       for s in sorted(subs))))
        return self.send(200, body.encode(), [("Content-Type", "application/xml")])

    do_GET = do_PUT = do_HEAD = do_DELETE = answer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--lifetime", type=float, default=100)
    a = p.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    threading.Timer(a.lifetime, srv.shutdown).start()
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
