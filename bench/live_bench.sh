#!/usr/bin/env bash
# Live streaming figures for ravlyn: CPU seconds per second of audio and peak
# RSS for Ogg Vorbis and MP3, "ringbuffer full" counts at JACK periods of 64
# and 1024 frames, and the longest server stall that loses no audio with the
# default ring buffer. Everything runs on loopback: a dummy JACK server, the
# test tone client and a private Icecast2, all stopped by PID at the end.
#
# usage: bench/live_bench.sh [build-dir]
#   BENCH_SECONDS   seconds per measured run (60)
#   BENCH_STALLS    server stalls to try, in seconds ("1 2 4 8 16 32 64")
#   BENCH_PEER_STALLS  stalls of the non-reading peer ("2 4 8 12 16 24")
#   BENCH_ONLY      "stall" to run only the stall measurements
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
ravlyn=$build/frontend/ravlyn
tone=$build/tests/ravlyn_test_tone
seconds=${BENCH_SECONDS:-60}
stalls=${BENCH_STALLS:-1 2 4 8 16 32 64}
only=${BENCH_ONLY:-}
ringbuffer=491520

for bin in "$ravlyn" "$tone"; do
  [ -x "$bin" ] || { echo "missing $bin (build with tests enabled first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ravlyn-bench.XXXXXX)
chmod 777 "$work"

# Stops one of this script's own background children: SIGTERM, a deadline,
# then SIGKILL, and reaps it so its PID is never signalled again.
stop_pid() {
  local pid=$1
  if kill -0 "$pid" 2>/dev/null; then
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in $(jobs -pr); do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # wait_for <seconds> <command...>
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

jack_pid=""
tone_pid=""
start_jack() {  # start_jack <rate> <period>
  export JACK_DEFAULT_SERVER=ravlyn_bench_$$_$1_$2
  export JACK_NO_AUDIO_RESERVATION=1
  jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r "$1" -p "$2" >"$work/jackd.log" 2>&1 &
  jack_pid=$!
  jack_wait -w -t 10 -s "$JACK_DEFAULT_SERVER" >/dev/null 2>&1
  "$tone" tone 440 660 0.5 >"$work/tone.log" 2>&1 &
  tone_pid=$!
  wait_for 10 grep -q ready "$work/tone.log"
}

stop_jack() {
  stop_pid "$tone_pid"
  stop_pid "$jack_pid"
}

ice_pid=""
ice_port=""
start_icecast() {
  ice_port=$(free_port)
  cat >"$work/icecast.xml" <<EOF
<icecast>
  <hostname>127.0.0.1</hostname>
  <limits><sources>4</sources><source-timeout>10</source-timeout><queue-size>524288</queue-size></limits>
  <authentication><source-password>sourcepass</source-password>
    <admin-user>admin</admin-user><admin-password>adminpass</admin-password></authentication>
  <listen-socket><port>$ice_port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>$work</basedir><logdir>$work</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
EOF
  local run=()
  [ "$(id -u)" -eq 0 ] && run=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  "${run[@]}" icecast2 -c "$work/icecast.xml" >"$work/icecast.out" 2>&1 &
  ice_pid=$!
  wait_for 15 curl -sf "http://127.0.0.1:$ice_port/status-json.xsl"
}

write_config() {  # write_config <Encode> <file>
  cat >"$2" <<EOF
ServerType=Icecast2
Server=127.0.0.1
Port=$ice_port
ServerPassword=sourcepass
ServerMountpoint=/bench
ServerPublic=0
Encode=$1
BitrateNominal=128
LameCBRFlag=1
LameQuality=2
OggQuality=3
NumberChannels=2
Samplerate=44100
AutomaticReconnectSecs=2
LogFile=$work/ravlyn
EOF
}

rv_pid=""
start_ravlyn() {  # start_ravlyn <Encode> <name>
  write_config "$1" "$work/$2.cfg"
  "$ravlyn" -c "$work/$2.cfg" tone:out_l tone:out_r >"$work/$2.out" 2>"$work/$2.err" &
  rv_pid=$!
  wait_for 15 grep -q "SERVER: Connected" "$work/$2.out" || { echo "ravlyn did not connect:"; cat "$work/$2.out" "$work/$2.err"; exit 1; }
}

cpu_seconds() {  # user + system CPU of a live process
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / tck }' "/proc/$1/stat"
}

# Peak RSS, and how much of the current RSS is private memory rather than
# the JACK server's shared segments mapped into every client.
peak_rss_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }
anon_rss_kb() { awk '/^RssAnon/ { print $2 }' "/proc/$1/status"; }
shmem_rss_kb() { awk '/^RssShmem/ { print $2 }' "/proc/$1/status"; }

count_full() { grep -c "ringbuffer full" "$1" || true; }

echo "ravlyn live figures (${seconds} s per run, 44100 Hz, two channels)"
echo

start_icecast

if [ "$only" != stall ]; then
echo "== CPU and memory, JACK period 1024"
start_jack 44100 1024
for codec in OggVorbis MP3; do
  start_ravlyn "$codec" "cpu_$codec"
  cpu0=$(cpu_seconds "$rv_pid")
  sleep "$seconds"
  cpu1=$(cpu_seconds "$rv_pid")
  rss=$(peak_rss_kb "$rv_pid")
  awk -v c="$codec" -v a="$cpu0" -v b="$cpu1" -v s="$seconds" -v r="$rss" -v p="$(anon_rss_kb "$rv_pid")" \
    -v m="$(shmem_rss_kb "$rv_pid")" -v f="$(count_full "$work/cpu_$codec.out")" \
    'BEGIN { printf "%-10s CPU %.4f s per audio second, peak RSS %d KiB (now %d KiB private, %d KiB JACK shared memory), ringbuffer full %d\n", c, (b - a) / s, r, p, m, f }'
  stop_pid "$rv_pid"
done
stop_jack

echo
echo "== \"ringbuffer full\" lines by JACK period (Ogg Vorbis, goal 0)"
for period in 64 1024; do
  start_jack 44100 "$period"
  start_ravlyn OggVorbis "period_$period"
  sleep "$seconds"
  printf "period %4d frames: %d lines in %d s\n" "$period" "$(count_full "$work/period_$period.out")" "$seconds"
  stop_pid "$rv_pid"
  stop_jack
done
echo
fi

echo "== Server stall that loses no audio (Ogg Vorbis, default ring buffer)"
awk -v b="$ringbuffer" 'BEGIN {
  size = 1; while (size < b) size *= 2;          # JACK rounds up to a power of two
  frames = int((size - 1) / 4);                    # and keeps one byte free
  printf "ring buffer %d bytes -> %d usable, %d frames: %.2f s at 44100 Hz, %.2f s at 48000 Hz\n",
         b, size - 1, frames, frames / 44100, frames / 48000 }'
start_jack 44100 1024
start_ravlyn OggVorbis stall
longest=0
for stall in $stalls; do
  before=$(count_full "$work/stall.out")
  drops_before=$(grep -c "Disconnected from server" "$work/stall.out" || true)
  kill -STOP "$ice_pid"
  sleep "$stall"
  kill -CONT "$ice_pid"
  sleep 5
  lost=$(( $(count_full "$work/stall.out") - before ))
  drops=$(( $(grep -c "Disconnected from server" "$work/stall.out" || true) - drops_before ))
  printf "icecast stopped %2d s: %d periods dropped, %d disconnects\n" "$stall" "$lost" "$drops"
  if [ "$lost" -eq 0 ] && [ "$drops" -eq 0 ]; then longest=$stall; else break; fi
done
echo "longest Icecast stall without loss: ${longest} s (ring buffer plus the TCP buffers of both ends)"
stop_pid "$rv_pid"

# A peer that stops reading with a 4 KiB receive buffer leaves little but
# the ring buffer (and ravlyn's own send buffer) to bridge the stall.
stall_peer() {  # stall_peer <port> <stall seconds...>; reads, stalls, reads on
  python3 - "$@" <<'PY'
import socket, sys, time
port, stalls = int(sys.argv[1]), sys.argv[2:]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
srv.bind(("127.0.0.1", port)); srv.listen(1); srv.settimeout(30)
conn, _ = srv.accept(); conn.settimeout(15)
def drain(seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            if not conn.recv(65536): sys.exit(0)
        except socket.timeout:
            pass
drain(5)
for s in stalls:
    print("stall", s, flush=True); time.sleep(float(s)); print("resume", s, flush=True); drain(6)
PY
}
peer_port=$(free_port)
peer_stalls=${BENCH_PEER_STALLS:-2 4 8 12 16 24}
stall_peer "$peer_port" $peer_stalls >"$work/peer.log" 2>&1 &
peer_pid=$!
ice_port=$peer_port
start_ravlyn OggVorbis peer
for stall in $peer_stalls; do
  wait_for 30 grep -q "^stall $stall\$" "$work/peer.log" || break
  before=$(count_full "$work/peer.out")
  drops_before=$(grep -c "Disconnected from server" "$work/peer.out" || true)
  wait_for $((stall + 30)) grep -q "^resume $stall\$" "$work/peer.log" || break
  sleep 5
  drops=$(( $(grep -c "Disconnected from server" "$work/peer.out" || true) - drops_before ))
  printf "peer stopped reading %2d s: %d periods dropped, %d disconnects\n" "$stall" \
    "$(( $(count_full "$work/peer.out") - before ))" "$drops"
  [ "$drops" -eq 0 ] || break
done
stop_pid "$rv_pid"
stop_pid "$peer_pid"
stop_jack
