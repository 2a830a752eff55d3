#!/usr/bin/env bash
# Starts or stops the loopback object-store servers of the tests, all HTTPS with a
# throw-away CA made here: moto checking signatures, moto checking nothing, and in front
# of the latter a proxy that re-signs every request with botocore (403 on a mismatch).
#   scripts/store-test-server.sh start DIR   prints DIR; DIR/env holds NAME=VALUE lines
#   scripts/store-test-server.sh stop DIR
# Every server listens on 127.0.0.1 only, on a port the kernel picks, and ends by itself
# within three hours (long enough for all three test builds on a slow machine).
set -euo pipefail
cmd=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)
py=python3.11
lifetime=10800
case $cmd in
  start)
    command -v openssl >/dev/null || { echo "store-test-server: openssl is missing" >&2; exit 1; }
    command -v $py >/dev/null || { echo "store-test-server: $py is missing" >&2; exit 1; }
    $py -c "import moto, moto.server, werkzeug, boto3, botocore, flask" 2>/dev/null ||
      { echo "store-test-server: $py lacks moto, boto3, botocore or Flask" >&2; exit 1; }
    mkdir -p "$dir"
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=nv test CA" \
      -keyout ca.key -out ca.pem >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=s3.localhost" -keyout server.key -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=DNS:s3.localhost,DNS:s3-eu-west-1.localhost,DNS:s3-us-west-2.localhost,DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext \
      -out server.pem >/dev/null 2>&1
    # Each server binds a port the kernel picks and prints it on its first line (a port
    # chosen here and bound later could be taken in between). The wait is for that line,
    # with a deadline long enough for a loaded machine's slow imports, and ends at once,
    # with the server's log, if the server died first.
    waitport() {  # NAME PID PORTFILE LOG
      local deadline=$((SECONDS + 300))
      until [ -s "$3" ] && [ "$(wc -l <"$3")" -ge 1 ]; do
        if ! kill -0 "$2" 2>/dev/null; then
          echo "store-test-server: the $1 ended before it listened:" >&2
          cat "$4" >&2
          exit 1
        fi
        if [ $SECONDS -ge $deadline ]; then
          echo "store-test-server: the $1 did not listen within 300 s" >&2
          exit 1
        fi
        sleep 0.1
      done
      read -r port <"$3"
    }
    # The set-up's five calls pass before signatures are checked.
    INITIAL_NO_AUTH_ACTION_COUNT=5 setsid timeout $lifetime $py "$here/store-test-fakes.py" moto --cert server.pem \
      --key server.key --lifetime $lifetime >moto-auth.port 2>moto-auth.log &
    authpid=$!
    echo $authpid >pids
    setsid timeout $lifetime $py "$here/store-test-fakes.py" moto --cert server.pem --key server.key \
      --lifetime $lifetime >moto-open.port 2>moto-open.log &
    openpid=$!
    echo $openpid >>pids
    waitport "authenticating moto" $authpid moto-auth.port moto-auth.log
    auth=$port
    waitport "open moto" $openpid moto-open.port moto-open.log
    open=$port
    : >env
    $py "$here/store-test-fakes.py" setup --port "$auth" --ca ca.pem --bucket nvbucket --out env
    $py "$here/store-test-fakes.py" setup --port "$open" --ca ca.pem --bucket nvbucket --out open.env
    # The proxy knows the same key pairs as authenticated moto.
    setsid timeout $lifetime $py "$here/store-test-fakes.py" proxy --cert server.pem --key server.key \
      --ca ca.pem --upstream "$open" --lifetime $lifetime --pairs-file env >proxy.port 2>proxy.log &
    proxypid=$!
    echo $proxypid >>pids
    waitport proxy $proxypid proxy.port proxy.log
    proxy=$port
    {
      echo "CA=$dir/ca.pem"
      echo "CERT=$dir/server.pem"
      echo "CERTKEY=$dir/server.key"
      echo "AUTH=localhost:$auth"
      echo "OPEN=localhost:$proxy"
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
