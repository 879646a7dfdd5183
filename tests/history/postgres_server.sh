#!/usr/bin/env bash
# A throw-away PostgreSQL server for the history tests:
#   postgres_server.sh start DIR    initdb into DIR/data, listening only on a Unix socket in DIR
#   postgres_server.sh stop DIR     stop it and remove DIR
# The server runs as an unprivileged user: as the caller, or as 'nobody'
# when the caller is root (PostgreSQL refuses to run as root). Clients
# connect as the database user 'coilfit' over the socket, which only the
# owner of DIR can reach.
set -euo pipefail

action=${1:?start or stop}
dir=${2:?directory}

bin=""
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$candidate/initdb" ]; then bin=$candidate; break; fi
done
if [ -z "$bin" ]; then
    echo "postgres_server: no PostgreSQL server (bash scripts/install-deps.sh database)" >&2
    exit 1
fi

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

stop() {
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
}

case "$action" in
    start)
        stop
        mkdir -p "$dir"
        chmod 700 "$dir"
        if [ "$(id -u)" -eq 0 ]; then
            chown nobody:nogroup "$dir"
            as_owner test -w "$dir" || { echo "postgres_server: nobody cannot reach $dir" >&2; exit 1; }
        fi
        as_owner "$bin/initdb" -D "$dir/data" -U coilfit --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
            { cat "$dir/initdb.log" >&2; exit 1; }
        # No TCP at all; fsync off, since the server lives only as long as the tests.
        if ! as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
            -o "-c listen_addresses='' -c unix_socket_directories=$dir -c fsync=off -c max_connections=60" \
            start >/dev/null; then
            cat "$dir/server.log" >&2
            exit 1
        fi
        echo "postgres_server: running in $dir"
        ;;
    stop)
        stop
        ;;
    *)
        echo "postgres_server: start or stop, not '$action'" >&2
        exit 2
        ;;
esac
