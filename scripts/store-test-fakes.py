#!/usr/bin/env python3.11
# Loopback fakes for the object-store tests, all HTTPS with the test CA's certificate:
#   account  the cloud account service (salt and login), proofs checked with a pepper
#   store    canned listing pages, copy answers, stalls and redirects
#   proxy    re-signs every request as received with botocore, 403 on a mismatch (and,
#            with --max-skew, on a request signed that many seconds or more off the
#            clock), and forwards it to an object store that checks nothing; with
#            --fault-rate it also spoils a seeded choice of answers below --fault-prefix
#            and logs them; /__inject?kind=&method=&match=&from=&times= spoils the next
#            `times` requests of a method whose key (or listing prefix) holds `match`
#            (ranges from byte `from` on; times -1: every one): 503 (SlowDown), 500, cut
#            (the answer's body, or the upload, cut off half-way) or short (a ranged
#            answer whose body is half the range, announced so); /__injected counts them
#   moto     moto's object store and IAM (as moto_server serves them), on a port of its own
#   setup    creates the key pairs and the bucket in an authenticating moto
# Servers print their port on the first line of standard output, listen on 127.0.0.1
# only and end after --lifetime seconds. Nothing secret is ever printed.
import argparse
import hashlib
import http.client
import http.server
import json
import os
import random
import select
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse



def botocore_signer():
    try:
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
    except ImportError as e:
        sys.exit(f"store-test-fakes: botocore is missing ({e})")
    return S3SigV4Auth, AWSRequest, Credentials


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler, args):
    srv = Server(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.args = args
    print(srv.server_address[1], flush=True)
    threading.Timer(args.lifetime, srv.shutdown).start()
    srv.serve_forever()


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


# ---- account service ----

ACCOUNT = {"mode": "ok", "expires": 0, "ttl": 3600, "notoken": "", "prefix": "", "region": "us-east-1", "bucket": "",
           "creds": [], "next": 0, "salt": 0, "login": 0, "refused": 0, "query": "", "token": 0}
LOCK = threading.Lock()


class Account(Quiet):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        a = self.server.args
        if url.path == "/__control":
            with LOCK:
                for k in ("mode", "prefix", "region", "bucket", "notoken"):
                    if k in q:
                        ACCOUNT[k] = q[k]
                if "expires" in q:
                    ACCOUNT["expires"] = int(q["expires"])
                if "ttl" in q:
                    ACCOUNT["ttl"] = int(q["ttl"])
                if "creds" in q:
                    ACCOUNT["creds"] = [c.split(":", 1) for c in q["creds"].split(",") if c]
                    ACCOUNT["next"] = 0
                if "reset" in q:
                    ACCOUNT.update(salt=0, login=0, refused=0, query="")
            return self.reply(200, "ok")
        if url.path == "/__counts":
            with LOCK:
                return self.reply(200, json.dumps({k: ACCOUNT[k] for k in ("salt", "login", "refused", "query")}))
        if url.path != "/noctivagrant-api":
            return self.reply(404, "no")
        with LOCK:
            mode = ACCOUNT["mode"]
            if q.get("action") == "getsalt":
                ACCOUNT["salt"] += 1
                return self.reply(200, "<Salt>  %s  </Salt>" % a.salt)
            if q.get("action") != "login":
                return self.reply(400, "bad action")
            ACCOUNT["login"] += 1
            ACCOUNT["query"] = url.query
            if mode == "fail":
                return self.reply(500, "down")
            if mode == "badxml":
                return self.reply(200, "<Credentials><AccessKeyId>")
            if mode == "redirect":
                return self.reply(302, "", [("Location", "http://127.0.0.1:9/noctivagrant-api")])
            if mode == "stall":
                time.sleep(30)
                return
            parts = q.get("nonce", "").split(":")
            ok = len(parts) == 3 and parts[1] == a.salt and q.get("email") == a.email and q.get("uuid") == a.uuid
            if ok:
                d = hashlib.sha256(f"{a.pepper}:{parts[0]}:{a.email}".encode()).digest()
                ok = bytes(x ^ y for x, y in zip(d, bytes.fromhex(a.hash))).hex() == parts[2]
            if not ok or mode == "error":
                ACCOUNT["refused"] += 1
                return self.reply(200, "<Error><Code>Refused</Code><Message>login refused</Message></Error>")
            pair = ACCOUNT["creds"][ACCOUNT["next"] % len(ACCOUNT["creds"])] if ACCOUNT["creds"] else ["K", "S"]
            ACCOUNT["next"] += 1
            ACCOUNT["token"] += 1
            exp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ACCOUNT["expires"] or time.time() + ACCOUNT["ttl"]))
            # moto refuses tokens it did not issue itself.
            token = "" if ACCOUNT["notoken"] else "<SessionToken>token-%d</SessionToken>" % ACCOUNT["token"]
            body = ("<Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
                    "%s<Expiration>%s</Expiration><Region>%s</Region>"
                    "<Bucket>%s</Bucket>%s</Credentials>") % (
                pair[0], pair[1], token, exp, ACCOUNT["region"], ACCOUNT["bucket"],
                "<Prefix>%s</Prefix>" % ACCOUNT["prefix"] if ACCOUNT["prefix"] else "")
            return self.reply(200, body)


# ---- canned store ----

STORE = {"requests": []}


class Store(Quiet):
    def answer(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        a = self.server.args
        if url.path == "/__log":
            with LOCK:
                return self.reply(200, json.dumps(STORE["requests"]))
        with LOCK:
            STORE["requests"].append({"method": self.command, "path": url.path, "query": url.query})
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if url.path.startswith("/stall"):
            time.sleep(30)
            return
        if url.path.startswith("/redirect"):
            return self.reply(302, "", [("Location", "http://127.0.0.1:9/x")])
        if self.command == "PUT" and "x-amz-copy-source" in self.headers:
            name = "copy.xml"
        elif self.command == "GET" and url.path == "/":
            name = "page-%s.xml" % (q.get("continuation-token") or q.get("prefix", "").strip("/").replace("/", "_")
                                    or "first")
        else:
            name = os.path.basename(url.path) or "none"
        path = os.path.join(a.pages, name)
        if not os.path.isfile(path):
            return self.reply(404, "<Error><Code>NoSuchKey</Code></Error>")
        with open(path, "rb") as f:
            return self.reply(200, f.read(), [("Content-Type", "application/xml")])

    do_GET = do_PUT = do_HEAD = do_DELETE = answer


# ---- verifying proxy ----

FAULTS = {"log": [], "eligible": 0, "listings": 0}
INJECT = {"rule": None, "done": 0}


def injected_fault(method, path, query, headers):
    """The fault an /__inject rule asks for this request, or "" (under the lock)."""
    rule = INJECT["rule"]
    if not rule or rule["times"] == 0 or method != rule["method"]:
        return ""
    listing = method == "GET" and "list-type=2" in query
    if rule["match"] == "list":
        if not listing:
            return ""
    else:
        key = urllib.parse.unquote(path[1:])
        if listing or rule["match"] not in key:
            return ""
        rng = headers.get("Range", "")
        first = int(rng[6:].split("-")[0]) if rng.startswith("bytes=") else 0
        if first < rule["from"]:
            return ""
    if rule["times"] > 0:
        rule["times"] -= 1
    INJECT["done"] += 1
    return rule["kind"]
# Which spoiled answers suit which request.
FAULT_KINDS = {"range": ["short", "whole", "drop", "stall", "500"], "head": ["500", "huge"], "put": ["500", "drop"]}


def choose_fault(a, method, path, query, headers):
    """The fault for this request, or "" (decided under the lock, in arrival order)."""
    key = urllib.parse.unquote(path[1:])
    with LOCK:
        if method == "GET" and "list-type=2" in query:
            FAULTS["listings"] += 1
            # The first listing fails once: the program's one retry must follow.
            return "500" if a.fault_rate > 0 and FAULTS["listings"] == 1 else ""
        if not a.fault_rate or not key.startswith(a.fault_prefix):
            return ""
        if method == "GET" and headers.get("Range"):
            kinds = FAULT_KINDS["range"]
        elif method == "HEAD" and "/in/" in key:
            kinds = FAULT_KINDS["head"]
        elif method == "PUT" and key.endswith(".wav"):
            kinds = FAULT_KINDS["put"]
        else:
            return ""
        FAULTS["eligible"] += 1
    # Decided by the seed and the request alone, so that the same requests are spoiled
    # whatever order the program's threads send them in; a range by the 256 KiB piece it
    # starts in, as reads that seek may start their ranges anywhere in it.
    rng_text = headers.get("Range", "")
    piece = int(rng_text[6:].split("-")[0]) // 262144 if rng_text.startswith("bytes=") else -1
    rng = random.Random("%d|%s|%s|%d" % (a.fault_seed, method, key[len(a.fault_prefix):], piece))
    pick, kind = rng.random(), rng.choice(kinds)
    return kind if pick < a.fault_rate else ""


class Proxy(Quiet):
    def answer(self):
        a = self.server.args
        if self.path in ("/__faults", "/__listings", "/__injected"):
            with LOCK:
                if self.path == "/__injected":
                    return self.reply(200, str(INJECT["done"]))
                return self.reply(200, json.dumps(FAULTS["log"] if self.path == "/__faults" else FAULTS["listings"]))
        if self.path.startswith("/__inject?"):
            q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
            with LOCK:
                INJECT["rule"] = {"kind": q["kind"], "method": q["method"], "match": q["match"],
                                  "from": int(q.get("from", "0")), "times": int(q.get("times", "1"))}
                INJECT["done"] = 0
            return self.reply(200, "ok")
        url = urllib.parse.urlsplit(self.path)
        with LOCK:
            injected = injected_fault(self.command, url.path, url.query, self.headers)
        length = int(self.headers.get("Content-Length") or 0)
        if injected == "cut" and self.command == "PUT":
            # The upload stops half-way: the connection goes before the body is in.
            self.rfile.read(length // 2)
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        auth = self.headers.get("Authorization", "")
        try:
            fields = dict(p.split("=", 1) for p in auth.split(" ", 1)[1].split(","))
            key_id, date, region = fields["Credential"].split("/")[0:3]
            signed = fields["SignedHeaders"].split(";")
            secret = dict(a.pairs)[key_id]
        except Exception:
            return self.reply(403, "<Error><Code>AccessDenied</Code></Error>")
        S3SigV4Auth, AWSRequest, Credentials = SIGNER
        headers = {h: self.headers[h] for h in signed if self.headers.get(h) is not None}
        req = AWSRequest(method=self.command, url="https://" + self.headers["Host"] + self.path, headers=headers)
        req.context["timestamp"] = self.headers.get("x-amz-date", "")
        signer = S3SigV4Auth(Credentials(key_id, secret), "s3", region)
        canonical = signer.canonical_request(req)
        want = signer.signature(signer.string_to_sign(req, canonical), req)
        if want != fields.get("Signature") or hashlib.sha256(body).hexdigest() != self.headers.get(
                "x-amz-content-sha256"):
            return self.reply(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>")
        if a.max_skew > 0:
            # As a store that checks clocks does: a request signed far off now is refused.
            try:
                signed_at = time.mktime(time.strptime(self.headers.get("x-amz-date", ""), "%Y%m%dT%H%M%SZ"))
                skew = abs(signed_at - time.mktime(time.gmtime()))
            except ValueError:
                skew = a.max_skew
            if skew >= a.max_skew:
                return self.reply(403, "<Error><Code>RequestTimeTooSkewed</Code></Error>")
        if injected in ("503", "500"):
            code = "SlowDown" if injected == "503" else "InternalError"
            return self.reply(int(injected), "<Error><Code>%s</Code></Error>" % code)
        fault = choose_fault(a, self.command, url.path, url.query, self.headers)
        entry = {"method": self.command, "path": urllib.parse.unquote(url.path),
                 "range": self.headers.get("Range", ""), "fault": fault}
        if fault:
            with LOCK:
                FAULTS["log"].append(entry)
        if fault == "500" or (fault == "drop" and self.command == "PUT"):
            # A refused upload is never stored.
            if fault == "drop":
                self.close_connection = True
                return
            return self.reply(500, "<Error><Code>InternalError</Code></Error>")
        if fault in ("drop", "stall"):
            if fault == "stall":
                # Nothing is sent; how long the client waits before it hangs up is logged.
                start = time.monotonic()
                while time.monotonic() - start < a.stall:
                    readable, _, _ = select.select([self.connection], [], [], 0.05)
                    if readable:
                        try:
                            if not self.connection.recv(1):
                                break
                        except (OSError, ssl.SSLError):
                            break
                with LOCK:
                    entry["waited"] = round(time.monotonic() - start, 2)
            self.close_connection = True
            return
        conn = http.client.HTTPSConnection("127.0.0.1", a.upstream, context=self.server.client_ctx, timeout=30)
        fwd = {k: v for k, v in self.headers.items() if k.lower() not in ("content-length", "connection")}
        if fault == "whole":
            fwd.pop("Range", None)
            fwd.pop("range", None)
        fwd["Content-Length"] = str(len(body))
        conn.request(self.command, self.path, body=body, headers=fwd)
        r = conn.getresponse()
        data = r.read()
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection", "server", "date"):
                self.send_header(k, v)
        if self.command == "HEAD":
            size = "2147483648" if fault == "huge" else r.getheader("Content-Length") or "0"
            self.send_header("Content-Length", size)
            self.end_headers()
            return
        if injected == "short" and r.status == 206:
            # A ranged answer that says it is shorter than the range asked for.
            self.send_header("Content-Length", str(len(data) // 2))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if injected == "cut":
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if fault == "short":
            # Announced whole, cut off half-way.
            self.wfile.write(data[:len(data) // 2])
            self.close_connection = True
            return
        self.wfile.write(data)

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = answer


# ---- moto ----

def moto(args):
    """moto's server on a port the kernel picks as it binds: a port chosen first and bound
    later could be taken in between by any other process."""
    from moto.server import DomainDispatcherApplication, create_backend_app
    from werkzeug.serving import make_server
    app = DomainDispatcherApplication(create_backend_app)
    app.debug = True
    srv = make_server("127.0.0.1", 0, app, threaded=True, ssl_context=(args.cert, args.key))
    port = srv.server_address[1]
    # What moto_server sets: moto builds some answers' addresses from it.
    os.environ["MOTO_PORT"] = str(port)
    print(port, flush=True)
    threading.Timer(args.lifetime, srv.shutdown).start()
    srv.serve_forever()


# ---- moto set-up ----

def setup(args):
    import boto3
    kw = dict(endpoint_url=f"https://127.0.0.1:{args.port}", region_name="us-east-1", verify=args.ca,
              aws_access_key_id="setup", aws_secret_access_key="setup")
    iam = boto3.client("iam", **kw)
    iam.create_user(UserName="nvtest")
    iam.put_user_policy(UserName="nvtest", PolicyName="all", PolicyDocument=json.dumps(
        {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    keys = [iam.create_access_key(UserName="nvtest")["AccessKey"] for _ in range(2)]
    s3 = boto3.client("s3", **kw)
    s3.create_bucket(Bucket=args.bucket)
    with open(args.out, "a") as f:
        for i, k in enumerate(keys):
            sfx = "" if i == 0 else str(i + 1)
            f.write(f"KEYID{sfx}={k['AccessKeyId']}\nSECRET{sfx}={k['SecretAccessKey']}\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["account", "store", "proxy", "moto", "setup"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--lifetime", type=float, default=300)
    p.add_argument("--salt", default="salt-1")
    p.add_argument("--email", default="")
    p.add_argument("--uuid", default="")
    p.add_argument("--hash", default="00" * 32)
    p.add_argument("--pages", default=".")
    p.add_argument("--upstream", type=int, default=0)
    p.add_argument("--pairs-file", default="")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bucket", default="nvbucket")
    p.add_argument("--out", default="")
    p.add_argument("--fault-rate", type=float, default=0)
    p.add_argument("--fault-seed", type=int, default=1)
    p.add_argument("--fault-prefix", default="")
    p.add_argument("--stall", type=float, default=3)
    p.add_argument("--max-skew", type=float, default=0)
    a = p.parse_args()
    a.pepper = os.environ.get("NV_FAKE_PEPPER", "")
    # Key pairs from the set-up's NAME=VALUE file, never from the command line.
    a.pairs = []
    if a.pairs_file:
        v = dict(line.rstrip("\n").split("=", 1) for line in open(a.pairs_file) if "=" in line)
        a.pairs = [(v[k], v["SECRET" + k[5:]]) for k in v if k.startswith("KEYID")]
    if a.kind == "setup":
        return setup(a)
    if a.kind == "moto":
        return moto(a)
    handler = {"account": Account, "store": Store, "proxy": Proxy}[a.kind]
    srv_args = a
    if a.kind == "proxy":
        global SIGNER
        SIGNER = botocore_signer()
        ctx = ssl.create_default_context(cafile=a.ca)
        Server.client_ctx = ctx
    serve(handler, srv_args)


if __name__ == "__main__":
    main()
