# Process, port and Icecast helpers shared by the demo, the soak and the reconnect scripts; sourced,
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

# Writes $out/icecast.xml: Icecast2 on 127.0.0.1:$ice_port taking the source
# password given, logging into $out/icecast, its admin password a fresh one in
# ice_admin; then sets `icecast` as icecast_command does.
write_icecast_config() {  # source-password
  ice_admin=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  mkdir -p "$out/icecast"
  cat >"$out/icecast.xml" <<EOF
<icecast>
  <hostname>127.0.0.1</hostname>
  <limits><clients>10</clients><sources>2</sources><source-timeout>10</source-timeout>
    <queue-size>524288</queue-size></limits>
  <authentication><source-password>$1</source-password>
    <admin-user>admin</admin-user><admin-password>$ice_admin</admin-password></authentication>
  <listen-socket><port>$ice_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$out/icecast</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
EOF
  chmod 644 "$out/icecast.xml"
  icecast_command "$out/icecast.xml" "$out/icecast"
}
