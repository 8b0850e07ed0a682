# Process, port and Icecast helpers shared by the demo and the soak script; sourced,
# never run. The caller defines say() for its messages.

stop_pid() {  # pid name: SIGTERM, up to 5 s, then SIGKILL; reaps it
  local pid=$1 name=$2 i
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      say "$name ($pid) did not stop, killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

wait_until() {  # seconds command...: polls the command every 0.2 s
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# Something accepts connections on 127.0.0.1:port.
port_taken() { timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# The command that runs Icecast2 with `config`. Icecast refuses to run as
# root, so as root it runs as Icecast's own user (or nobody), who is given
# `logdir`. Sets the array `icecast`.
icecast_command() {  # config logdir
  icecast=(icecast2 -c "$1")
  [ "$(id -u)" -eq 0 ] || return 0
  local user=icecast2
  id "$user" >/dev/null 2>&1 || user=nobody
  chown "$user" "$2"
  icecast=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups "${icecast[@]}")
}
