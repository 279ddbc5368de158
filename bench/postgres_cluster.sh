# A throw-away PostgreSQL cluster for the benchmarks, sourced by them: on a free loopback port, as
# `nobody` when run as root, SCRAM login over TCP, fsync on, a database `bench`. Needs $work (an
# empty directory, removed by the caller) and $pids (processes to end on exit); sets $pg_bin,
# $password and $port, $uri for the database, and psql_bench; stops the server on exit.
pg_bin=$(pg_config --bindir)
chmod 755 "$work"
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/pg/data/postmaster.pid" ] && as_server "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
as_server() {
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi
}

mkdir -p "$work/pg"
[ "$(id -u)" -eq 0 ] && chown nobody "$work/pg"
password=bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
echo "$password" > "$work/pg/password" && [ "$(id -u)" -eq 0 ] && chown nobody "$work/pg/password"
as_server "$pg_bin/initdb" --pgdata="$work/pg/data" --username=corvel --pwfile="$work/pg/password" \
  --auth-host=scram-sha-256 --auth-local=trust --no-instructions >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
as_server "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
  -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$work/pg" start >/dev/null
uri="postgresql://corvel:$password@127.0.0.1:$port/bench"
PGPASSWORD=$password "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel -d postgres -c 'CREATE DATABASE bench'
psql_bench() { PGPASSWORD=$password "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U corvel -d bench "$@"; }
