#!/usr/bin/env bash
# Off-air time per reconnect, as a listener hears it. For each codec: a dummy
# JACK server, the test tone, a private Icecast2 and ravlyn; then Icecast
# restarts with an outage shorter than AutomaticReconnectSecs, restarts with
# one longer than it, and admin killsource calls. A listener (offair_probe.py)
# keeps trying the mount and notes when audio reaches it.
#
# usage: bash bench/reconnect_bench.sh [events-per-kind=10]
#   BENCH_RAVLYN     the ravlyn binary (build/frontend/ravlyn); point it at a
#                    build of older code to compare
#   BENCH_TONE       the tone client (build/tests/ravlyn_test_tone)
#   BENCH_CODECS     codecs, space-separated ("OggVorbis MP3 Opus Ogg_FLAC AAC";
#                    "_" stands for a blank)
#   BENCH_DELAY      AutomaticReconnectSecs (2)
#   BENCH_SHORT      the shorter outage in seconds (1)
#   BENCH_LONG       the longer outage in seconds (4)
#   BENCH_OUT        output directory (a new /tmp/ravlyn-reconnect.XXXXXX); kept
#   BENCH_SUMMARIZE  an earlier run's output directory: only its summary again
#
# For each event: "accept" is when the server takes connections again (the
# restart) or the kill itself; "audio" is the first audio a listener got
# after it; "connected" is ravlyn's "SERVER: Connected" line (its console is
# stamped). Printed per codec and kind: median and max of connected - accept,
# audio - accept and audio - drop, and how many drops stayed within
# max(outage, delay) + 0.5 s.
# Codecs run one after another; every process is stopped by its PID.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
events=${1:-10}
ravlyn=${BENCH_RAVLYN:-$repo/build/frontend/ravlyn}
tone=${BENCH_TONE:-$repo/build/tests/ravlyn_test_tone}
codecs=${BENCH_CODECS:-OggVorbis MP3 Opus Ogg_FLAC AAC}
delay=${BENCH_DELAY:-2}
short_outage=${BENCH_SHORT:-1}
long_outage=${BENCH_LONG:-4}
out=${BENCH_OUT:-$(mktemp -d /tmp/ravlyn-reconnect.XXXXXX)}
mkdir -p "$out"

say() { printf 'reconnect-bench: %s\n' "$*" >&2; }
source "$repo/scripts/processes.sh"
now() { printf '%s' "$EPOCHREALTIME"; }

pids=()
names=()
started() { pids+=("$1"); names+=("$2"); }
forget() {
  local i
  for i in "${!pids[@]}"; do [ "${pids[$i]}" = "$1" ] && unset 'pids[i]' 'names[i]'; done
  pids=("${pids[@]}")
  names=("${names[@]}")
}
cleanup() {
  local status=$? i
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}" "${names[$i]}"; done
  exit "$status"
}
trap cleanup EXIT INT TERM
launch() { local log=$1; shift; setsid "$@" >"$log" 2>&1 </dev/null & }
fail() { say "$*"; exit 1; }

# Per kind of event: the outage is from the drop to the server accepting
# again (a kill: none); off air is from the drop to the first audio at the
# listener; the goal is max(outage, delay) + 0.5 s. Also from the server
# accepting to ravlyn's "Connected" line and to the listener's audio.
summarize() {  # codec events.csv
  awk -F, -v codec="$1" -v delay="$delay" 'NR > 1 && $5 != "nan" && $5 != "icecast-ended" && $6 != "nan" {
      k = $1; m = ++n[k]; outage = $4 - $3
      O[k, m] = outage; OFF[k, m] = $5 - $3; C[k, m] = $6 - $4; A[k, m] = $5 - $4; B[k, m] = $6 - $3
      goal = (outage > delay ? outage : delay) + 0.5
      if ($5 - $3 <= goal) ok[k]++
      if ($6 - $3 <= goal) okc[k]++
    }
    function median(M, k, m,   i, j, t, v) {
      for (i = 1; i <= m; i++) v[i] = M[k, i]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    function maxof(M, k, m,   i, x) { x = M[k, 1]; for (i = 2; i <= m; i++) if (M[k, i] > x) x = M[k, i]; return x }
    END {
      for (k in n) printf "%-9s %-5s n=%2d outage %.2f s; off air (drop->audio) median %.2f max %.2f; drop->connected median %.2f max %.2f; accept->connected median %.2f max %.2f; accept->audio median %.2f max %.2f; within max(outage,delay)+0.5: audio %d/%d, connected %d/%d\n",
        codec, k, n[k], median(O, k, n[k]), median(OFF, k, n[k]), maxof(OFF, k, n[k]), median(B, k, n[k]), maxof(B, k, n[k]),
        median(C, k, n[k]), maxof(C, k, n[k]), median(A, k, n[k]), maxof(A, k, n[k]), ok[k] + 0, n[k], okc[k] + 0, n[k]
    }' "$2" | sort
}

# BENCH_SUMMARIZE=dir prints the summary of an earlier run's events again.
if [ -n "${BENCH_SUMMARIZE:-}" ]; then
  for f in "$BENCH_SUMMARIZE"/*/events.csv; do summarize "$(basename "$(dirname "$f")")" "$f"; done
  exit 0
fi
[ -x "$ravlyn" ] || fail "no ravlyn at $ravlyn"
[ -x "$tone" ] || fail "no tone client at $tone"

export JACK_DEFAULT_SERVER="ravlyn-rcb-$$"
export JACK_NO_START_SERVER=1
export JACK_NO_AUDIO_RESERVATION=1
launch "$out/jackd.log" jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 44100 -p 1024
started $! jackd
wait_until 15 jack_wait -s "$JACK_DEFAULT_SERVER" -n rcb-wait -w -t 2 || fail "jackd did not start"
launch "$out/tone.log" "$tone" tone 440 660 0.5
started $! tone
wait_until 15 bash -c 'jack_lsp | grep -qx tone:out_r' || fail "the tone client did not start"

ice_port=""
for ((p = 8600; p < 8800; p++)); do port_taken "$p" || { ice_port=$p; break; }; done
[ -n "$ice_port" ] || fail "no free port"
write_icecast_config benchpass
ice_pid=""
ice_starts=0

# Returns once the port takes connections; ice_up_at is that moment.
start_icecast() {
  local try i
  for try in 1 2 3 4 5; do
    ice_starts=$((ice_starts + 1))
    launch "$out/icecast.$ice_starts.log" "${icecast[@]}"
    ice_pid=$!
    started "$ice_pid" icecast2
    for ((i = 0; i < 500; i++)); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$ice_port") 2>/dev/null; then ice_up_at=$(now); return 0; fi
      sleep 0.01
    done
    stop_pid "$ice_pid" icecast2
    forget "$ice_pid"
    sleep 0.5
  done
  fail "Icecast2 did not start on port $ice_port"
}
stop_icecast() { stop_pid "$ice_pid" icecast2; forget "$ice_pid"; ice_pid=""; }

# The first AUDIO line of the probe after time $1 (waits up to 30 s); "" when
# none came, or Icecast itself ended meanwhile.
audio_after() {
  local since=$1 i t
  for ((i = 0; i < 3000; i++)); do
    t=$(awk -v s="$since" '$1 == "AUDIO" && $2 > s { print $2; exit }' "$probe_log")
    [ -n "$t" ] && { echo "$t"; return 0; }
    [ -z "$ice_pid" ] || kill -0 "$ice_pid" 2>/dev/null || break
    sleep 0.01
  done
  echo ""
}

run_codec() {  # codec with "_" for blanks
  local codec=${1//_/ } tag=$1 ext kind mount dir rv_pid probe_pid stamp_pid drop accept audio e k t
  case "$codec" in
    OggVorbis) ext=ogg; kind=ogg ;;
    "Ogg FLAC") ext=ogg; kind=ogg ;;
    Opus) ext=opus; kind=ogg ;;
    MP3) ext=mp3; kind=raw ;;
    AAC) ext=aac; kind=raw ;;
    *) fail "unknown codec $codec" ;;
  esac
  mount=/bench-$tag.$ext
  dir=$out/$tag
  mkdir -p "$dir"
  cat >"$dir/ravlyn.cfg" <<EOF
ServerType=Icecast2
Server=127.0.0.1
Port=$ice_port
ServerPassword=benchpass
ServerMountpoint=$mount
ServerPublic=0
Encode=$codec
OggQuality=4
BitrateNominal=128
LameCBRFlag=1
NumberChannels=2
Samplerate=44100
AutomaticReconnectSecs=$delay
LogFile=$dir/ravlyn
LogLevel=2
EOF
  # The console gets the wall clock in front of each line, to time the steps.
  mkfifo "$dir/console.fifo"
  (while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done <"$dir/console.fifo" >"$dir/console.txt") &
  stamp_pid=$!
  started "$stamp_pid" stamper
  (cd "$dir" && exec setsid "$ravlyn" -c "$dir/ravlyn.cfg" tone:out_l tone:out_r >"$dir/console.fifo" 2>&1 </dev/null) &
  rv_pid=$!
  started "$rv_pid" ravlyn
  probe_log=$dir/probe.txt
  : >"$probe_log"
  launch "$dir/probe.err" python3 "$repo/bench/offair_probe.py" "http://127.0.0.1:$ice_port$mount" "$kind" "$probe_log" "$ice_admin"
  probe_pid=$!
  started "$probe_pid" probe
  [ -n "$(audio_after 0)" ] || fail "$codec: no audio reached the listener"
  sleep 2
  echo "kind,outage_s,drop,accept,audio,connected" >"$dir/events.csv"
  for ((e = 0; e < events; e++)); do
    for k in short long kill; do
      drop=$(now)
      case $k in
        short) stop_icecast; sleep "$short_outage"; start_icecast; accept=$ice_up_at; t=$short_outage ;;
        long) stop_icecast; sleep "$long_outage"; start_icecast; accept=$ice_up_at; t=$long_outage ;;
        kill)
          curl -sf -u "admin:$ice_admin" "http://127.0.0.1:$ice_port/admin/killsource?mount=$mount" >/dev/null ||
            say "$codec: killsource refused"
          accept=$drop; t=0 ;;
      esac
      audio=$(audio_after "$accept")
      if [ -z "$audio" ] && ! kill -0 "$ice_pid" 2>/dev/null; then
        # Icecast crashed (not ravlyn's doing): the event is left out, said
        # so, and Icecast started afresh.
        say "$codec: Icecast ended during a $k event; left out"
        echo "$k,$t,$drop,$accept,icecast-ended,nan" >>"$dir/events.csv"
        forget "$ice_pid"
        start_icecast
        audio_after "$ice_up_at" >/dev/null
        sleep 1.5
        continue
      fi
      if [ -z "$audio" ]; then
        say "$codec: no audio after a $k drop"
        audio=nan
      fi
      # When ravlyn was back on the mount, by its stamped console.
      back=$(awk -v s="$accept" '$2 == "SERVER:" && $3 == "Connected" && $1 > s { print $1; exit }' "$dir/console.txt")
      echo "$k,$t,$drop,$accept,$audio,${back:-nan}" >>"$dir/events.csv"
      sleep 1.5
    done
  done
  stop_pid "$probe_pid" probe; forget "$probe_pid"
  kill -INT "$rv_pid" 2>/dev/null || true
  stop_pid "$rv_pid" ravlyn; forget "$rv_pid"
  stop_pid "$stamp_pid" stamper; forget "$stamp_pid"
  summarize "$codec" "$dir/events.csv" | tee -a "$out/summary.txt"
}

start_icecast
say "ravlyn $ravlyn, delay $delay s, outages $short_outage and $long_outage s, $events of each kind; output $out"
for c in $codecs; do run_codec "$c"; done
echo "summary: $out/summary.txt"
