#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL server on a unix socket for the tests.
#   scripts/pg-test-server.sh start DIR   prints the libpq connection string
#   scripts/pg-test-server.sh stop DIR
set -euo pipefail
cmd=$1 dir=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] || { echo "PostgreSQL server binaries not found" >&2; exit 1; }
run() { if [ "$(id -u)" -eq 0 ]; then su postgres -s /bin/sh -c "$*"; else sh -c "$*"; fi; }
case $cmd in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    run "'$bin/initdb' -D '$dir/data' -U postgres -A trust >'$dir/initdb.log' 2>&1"
    run "'$bin/pg_ctl' -D '$dir/data' -l '$dir/server.log' -w -o \"-k '$dir' -c listen_addresses='' -F\" start >/dev/null"
    echo "host=$dir user=postgres dbname=postgres"
    ;;
  stop)
    run "'$bin/pg_ctl' -D '$dir/data' -m immediate stop >/dev/null" || true
    ;;
esac
