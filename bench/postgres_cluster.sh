# Sourced by the PostgreSQL benches: a throw-away cluster on a free loopback port (as `nobody` when
# run as root), SCRAM login over TCP, fsync on. Sets `pg_bin`, `work` (a fresh directory),
# `pids` (add the processes to end on the way out), `password` and `port`, and a trap that ends
# them, stops the cluster and removes `work`.
pg_bin=$(pg_config --bindir)
work=$(mktemp -d)
chmod 755 "$work"
pids=""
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
