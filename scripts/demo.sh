#!/usr/bin/env bash
# A broadcast on this machine alone: a dummy JACK server playing a test tone,
# a local Icecast2 on 127.0.0.1, and ravlyn streaming the tone to it.
#
#   bash scripts/demo.sh [vorbis|mp3|opus|flac|aac|shoutcast] [--for SECONDS]
#
# vorbis (the default) uses examples/icecast2-vorbis.cfg, mp3, opus, flac and
# aac their examples/icecast2-*.cfg, shoutcast uses examples/shoutcast-mp3.cfg
# (the local Icecast2 plays the Shoutcast server on port + 1). The demo runs in the
# foreground until Ctrl-C (or for SECONDS) and then stops, by PID, every
# process it started. Nothing listens beyond the loopback interface.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
example=vorbis
seconds=0
while [ $# -gt 0 ]; do
  case "$1" in
    vorbis | mp3 | opus | flac | aac | shoutcast) example=$1 ;;
    --for) seconds=${2:?--for needs a number of seconds}; shift ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
  shift
done

case "$example" in
  vorbis) config=icecast2-vorbis.cfg mount=/live.ogg ;;
  mp3) config=icecast2-mp3.cfg mount=/live.mp3 ;;
  opus) config=icecast2-opus.cfg mount=/live.opus ;;
  flac) config=icecast2-flac.cfg mount=/live.oga ;;
  aac) config=icecast2-aac.cfg mount=/live.aac ;;
  shoutcast) config=shoutcast-mp3.cfg mount=/live.mp3 ;;
esac

say() { printf 'demo: %s\n' "$*"; }
# stop_pid, wait_until, port_taken, icecast_command
source "$root/scripts/processes.sh"

# --- Everything this script starts is listed here and stopped by PID ---------
pids=()          # in start order; stopped in reverse order
names=()
work=""
stopping=0

cleanup() {
  local status=$?
  [ "$stopping" -eq 1 ] && return
  stopping=1
  trap - INT TERM EXIT
  if [ ${#pids[@]} -gt 0 ]; then
    say "stopping ${names[*]}"
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
      stop_pid "${pids[$i]}" "${names[$i]}"
    done
  fi
  [ -n "$work" ] && rm -rf "$work"
  say "stopped; nothing left running"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

started() {  # pid name
  pids+=("$1")
  names+=("$2")
}

# Runs a program in a session of its own, so that Ctrl-C in the terminal
# reaches only this script, and the order of stopping stays ours.
# A background job of a non-interactive shell is no group leader, so setsid
# execs in place and $! is the program's own PID.
launch() {  # logfile program args...
  local log=$1
  shift
  setsid "$@" >"$log" 2>&1 </dev/null &
}

show_log() {  # title file
  [ -s "$2" ] || return 0
  echo "---- $1 (last lines) ----"
  tail -n 15 "$2"
  echo "----"
}

pick_port_pair() {  # first p from 8000 on with p and p + 1 free
  local p
  for ((p = 8000; p < 8200; p += 2)); do
    if ! port_taken "$p" && ! port_taken $((p + 1)); then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# --- Set-up and build --------------------------------------------------------
say "installing what is missing (scripts/setup.sh)"
bash "$root/scripts/setup.sh"

build="$root/build-demo"
say "building ravlyn into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAVLYN_E2E=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ravlyn ravlyn_test_tone >/dev/null
ravlyn="$build/frontend/ravlyn"
tone="$build/tests/ravlyn_test_tone"
[ -x "$ravlyn" ] || { echo "demo: $ravlyn was not built" >&2; exit 1; }
[ -x "$tone" ] || { echo "demo: $tone was not built" >&2; exit 1; }

work=$(mktemp -d /tmp/ravlyn-demo.XXXXXX)
chmod 755 "$work"

# --- A dummy JACK server with a tone client ------------------------------------
export JACK_DEFAULT_SERVER="ravlyn-demo-$$"
export JACK_NO_START_SERVER=1
export JACK_NO_AUDIO_RESERVATION=1
say "starting a dummy JACK server '$JACK_DEFAULT_SERVER' at 44100 Hz"
launch "$work/jackd.txt" jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 44100 -p 1024
started $! jackd
jack_up() {  # asks under a fresh client name each time, while jackd runs
  local i
  for ((i = 0; i < 4; i++)); do
    kill -0 "${pids[0]}" 2>/dev/null || return 1
    jack_wait -s "$JACK_DEFAULT_SERVER" -n "demo-wait-$i" -w -t 5 >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
if ! jack_up; then
  show_log jackd "$work/jackd.txt"
  echo "demo: the JACK server did not start" >&2
  exit 1
fi

say "starting the tone client: 440 Hz on tone:out_l, 660 Hz on tone:out_r"
launch "$work/tone.txt" "$tone" tone 440 660 0.5
started $! tone
if ! wait_until 10 bash -c 'jack_lsp | grep -qx tone:out_r'; then
  show_log tone "$work/tone.txt"
  echo "demo: the tone client did not register its ports" >&2
  exit 1
fi

# --- A local Icecast2 on 127.0.0.1 ---------------------------------------------
port=$(pick_port_pair) || { echo "demo: no free pair of ports from 8000 to 8199" >&2; exit 1; }
mkdir -p "$work/icecast"
admin_password=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
cat >"$work/icecast.xml" <<EOF
<icecast>
  <location>ravlyn demo</location>
  <admin>root@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits>
    <clients>20</clients>
    <sources>4</sources>
    <source-timeout>10</source-timeout>
  </limits>
  <authentication>
    <source-password>hackme</source-password>
    <admin-user>admin</admin-user>
    <admin-password>$admin_password</admin-password>
  </authentication>
  <listen-socket>
    <port>$port</port>
    <bind-address>127.0.0.1</bind-address>
    <!-- Shoutcast sources are taken on port + 1 for this mount -->
    <shoutcast-mount>/live.mp3</shoutcast-mount>
  </listen-socket>
  <mount type="normal">
    <mount-name>/live.mp3</mount-name>
    <charset>UTF-8</charset>
  </mount>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$work/icecast</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security><chroot>0</chroot></security>
</icecast>
EOF
chmod 644 "$work/icecast.xml"

icecast_command "$work/icecast.xml" "$work/icecast"
say "starting Icecast2 on 127.0.0.1:$port (Shoutcast sources on $((port + 1)))"
launch "$work/icecast.txt" "${icecast[@]}"
started $! icecast2
if ! wait_until 10 curl -sf "http://127.0.0.1:$port/status-json.xsl"; then
  show_log icecast2 "$work/icecast.txt"
  show_log "icecast2 error.log" "$work/icecast/error.log"
  echo "demo: Icecast2 did not start" >&2
  exit 1
fi

# --- ravlyn -------------------------------------------------------------------
# The example as it stands, pointed at this Icecast's port, with a title file.
title="$work/title.txt"
echo "ravlyn demo - 440 Hz left, 660 Hz right" >"$title"
sed -e "s|^Port=.*|Port=$port|" -e "s|^ExternalFile=.*|ExternalFile=$title|" \
  "$root/examples/$config" >"$work/ravlyn.cfg"

url="http://127.0.0.1:$port$mount"
echo
say "streaming examples/$config"
say "listen:        $url"
say "   e.g.        ffmpeg -i $url -t 5 out.wav"
say "Icecast page:  http://127.0.0.1:$port/status.xsl"
say "change title:  echo 'Artist - Song' > $title"
if [ "$seconds" -gt 0 ]; then
  say "stops by itself after $seconds s (or press Ctrl-C)"
else
  say "stop:          press Ctrl-C"
fi
echo

# ravlyn runs in a session of its own too, so that Ctrl-C reaches only this
# script, which then stops ravlyn first (its archive is completed) and the
# servers after it. Its console lines go straight to the terminal.
(cd "$work" && exec setsid stdbuf -oL -eL "$ravlyn" -c "$work/ravlyn.cfg" tone:out_l tone:out_r) &
ravlyn_pid=$!
started "$ravlyn_pid" ravlyn

if [ "$seconds" -gt 0 ]; then
  for ((i = 0; i < seconds; i++)); do
    kill -0 "$ravlyn_pid" 2>/dev/null || break
    sleep 1
  done
  if kill -0 "$ravlyn_pid" 2>/dev/null; then
    exit 0
  fi
fi

status=0
wait "$ravlyn_pid" || status=$?
say "ravlyn ended with status $status"
show_log "ravlyn log" "$work/ravlyn.log"
show_log "icecast2 error.log" "$work/icecast/error.log"
exit 1
