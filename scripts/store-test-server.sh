#!/usr/bin/env bash
# Starts or stops the loopback object-store servers of the tests, all HTTPS with a
# throw-away CA made here: moto checking signatures, moto checking nothing, and in front
# of the latter a proxy that re-signs every request with botocore (403 on a mismatch).
#   scripts/store-test-server.sh start DIR   prints DIR; DIR/env holds NAME=VALUE lines
#   scripts/store-test-server.sh stop DIR
# Every server listens on 127.0.0.1 only, on a free port, and ends by itself within
# three hours (long enough for all three test builds on a slow machine).
set -euo pipefail
cmd=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)
py=python3.11
lifetime=10800
case $cmd in
  start)
    command -v openssl >/dev/null || { echo "store-test-server: openssl is missing" >&2; exit 1; }
    command -v $py >/dev/null || { echo "store-test-server: $py is missing" >&2; exit 1; }
    $py -c "import moto, boto3, botocore, flask" 2>/dev/null ||
      { echo "store-test-server: $py lacks moto, boto3, botocore or Flask" >&2; exit 1; }
    command -v moto_server >/dev/null || { echo "store-test-server: moto_server is missing" >&2; exit 1; }
    mkdir -p "$dir"
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=nv test CA" \
      -keyout ca.key -out ca.pem >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=s3.localhost" -keyout server.key -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=DNS:s3.localhost,DNS:s3-eu-west-1.localhost,DNS:s3-us-west-2.localhost,DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext \
      -out server.pem >/dev/null 2>&1
    freeport() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
    waitport() {
      for _ in $(seq 100); do
        $py -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
        sleep 0.1
      done
      echo "store-test-server: nothing answers on port $1" >&2; exit 1
    }
    auth=$(freeport)
    # The set-up's five calls pass before signatures are checked.
    INITIAL_NO_AUTH_ACTION_COUNT=5 setsid timeout $lifetime moto_server -H 127.0.0.1 -p "$auth" \
      -c server.pem -k server.key >moto-auth.log 2>&1 &
    echo $! >pids
    open=$(freeport)
    setsid timeout $lifetime moto_server -H 127.0.0.1 -p "$open" -c server.pem -k server.key >moto-open.log 2>&1 &
    echo $! >>pids
    waitport "$auth"
    waitport "$open"
    : >env
    $py "$here/store-test-fakes.py" setup --port "$auth" --ca ca.pem --bucket nvbucket --out env
    $py "$here/store-test-fakes.py" setup --port "$open" --ca ca.pem --bucket nvbucket --out open.env
    # The proxy knows the same key pairs as authenticated moto.
    setsid timeout $lifetime $py "$here/store-test-fakes.py" proxy --cert server.pem --key server.key \
      --ca ca.pem --upstream "$open" --lifetime $lifetime --pairs-file env >proxy.port 2>proxy.log &
    echo $! >>pids
    for _ in $(seq 100); do [ -s proxy.port ] && break; sleep 0.1; done
    [ -s proxy.port ] || { echo "store-test-server: the proxy did not start" >&2; exit 1; }
    {
      echo "CA=$dir/ca.pem"
      echo "CERT=$dir/server.pem"
      echo "CERTKEY=$dir/server.key"
      echo "AUTH=localhost:$auth"
      echo "OPEN=localhost:$(head -n 1 proxy.port)"
      echo "MOTO_OPEN=$open"
      echo "BUCKET=nvbucket"
    } >>env
    echo "$dir"
    ;;
  stop)
    if [ -f "$dir/pids" ]; then
      while read -r pid; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done <"$dir/pids"
    fi
    ;;
esac
