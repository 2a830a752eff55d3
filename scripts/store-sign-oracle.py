#!/usr/bin/env python3.11
# Signs object-store requests with botocore's object-store signer, as an independent check of the
# program's own signing. Reads a JSON list of requests on stdin (method, url, headers,
# access key id, secret, region, timestamp); prints one line per request: the signature
# and the SHA-256 of the canonical request.
import hashlib
import json
import sys

try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError as e:
    sys.exit(f"store-sign-oracle: botocore is missing ({e})")

for case in json.load(sys.stdin):
    creds = Credentials(case["keyId"], case["secret"], case.get("token") or None)
    auth = S3SigV4Auth(creds, "s3", case["region"])
    req = AWSRequest(method=case["method"], url=case["url"], headers=case["headers"])
    req.context["timestamp"] = case["timestamp"]
    canonical = auth.canonical_request(req)
    sts = auth.string_to_sign(req, canonical)
    print(auth.signature(sts, req), hashlib.sha256(canonical.encode()).hexdigest())
