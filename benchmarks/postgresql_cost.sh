#!/usr/bin/env bash
# Starts a private PostgreSQL 15 (initdb and pg_ctl as the postgres user when run as root), with
# TLS from a throw-away authority, and runs postgresql_cost against it.
#   benchmarks/postgresql_cost.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: postgresql_cost.sh BUILD_DIR [ROUNDS]}" && pwd)
B=/usr/lib/postgresql/15/bin
D=$(mktemp -d /tmp/pgbench.XXXXXX)
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() { as_pg $B/pg_ctl -D $D/data -w -m fast stop >/dev/null 2>&1 || true; rm -rf "$D"; }
trap cleanup EXIT
cd "$D"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench_CA \
  -keyout ca.key -out ca.crt 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -days 2 -copy_extensions copy \
  -out server.crt 2>/dev/null
mkdir sock
[ "$(id -u)" = 0 ] && chown -R postgres:postgres "$D"
chmod 600 server.key
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
as_pg $B/initdb -D $D/data -U postgres --auth=trust -E UTF8 --no-sync >initdb.log
cat >>data/postgresql.conf <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$D/sock'
ssl = on
ssl_cert_file = '$D/server.crt'
ssl_key_file = '$D/server.key'
CONF
as_pg $B/pg_ctl -D $D/data -l $D/pg.log -w -t 30 start >/dev/null
$B/psql -h $D/sock -p "$port" -U postgres -XAtq -c "CREATE DATABASE bench"
"$build/benchmarks/postgresql_cost" "$D/sock" "$port" "$D/ca.crt" "${2:-2000}"
