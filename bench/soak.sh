#!/usr/bin/env bash
# Soak run of ravlyn as a broadcaster leaves it: hours of streaming, the
# server dropping the source now and then. Everything runs on loopback: a
# dummy JACK server, the test tone client, a private Icecast2 and an
# ASan+UBSan build of ravlyn that keeps an archive of every connection.
#
# usage: bash bench/soak.sh [minutes=30] [drop-every-seconds=120]
#   SOAK_CODEC       OggVorbis (default) or MP3
#   SOAK_BUILD       build directory (build-soak), brought up to date first;
#                    a new one is configured with -DRAVLYN_SANITIZE=address
#   SOAK_OUT         output directory (a new /tmp/ravlyn-soak.XXXXXX); kept
#   SOAK_SAMPLE      seconds between samples (10)
#   SOAK_RECONNECT   ravlyn's AutomaticReconnectSecs (2)
#   SOAK_ASAN_OPTIONS  ASAN_OPTIONS for ravlyn (detect_leaks=1:quarantine_size_mb=16)
#
# The drops alternate between the admin's killsource (the server stays up)
# and a full Icecast stop and start on the same port. Every SOAK_SAMPLE
# seconds samples.csv gets ravlyn's RSS, open descriptors, connection state
# and private memory; at the end ravlyn is stopped with SIGINT (it completes
# its archive and runs a leak check) and summary.txt is printed; Ctrl-C
# ends the soak early the same way. Every process started here is stopped by
# its PID, also on failure. The exit status is 1 when ravlyn ended or hung,
# an archive failed its check or a sanitizer reported a finding.
set -euo pipefail

usage() { sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
minutes=${1:-30}
drop_every=${2:-120}
[[ "$minutes" =~ ^[0-9]+$ && "$minutes" -gt 0 ]] || usage
[[ "$drop_every" =~ ^[0-9]+$ && "$drop_every" -gt 0 ]] || usage
[ $# -le 2 ] || usage
codec=${SOAK_CODEC:-OggVorbis}
case "$codec" in
  OggVorbis) ext=ogg ;;
  MP3) ext=mp3 ;;
  *) echo "soak: SOAK_CODEC is OggVorbis or MP3" >&2; exit 2 ;;
esac
build=${SOAK_BUILD:-$repo/build-soak}
sample_every=${SOAK_SAMPLE:-10}
reconnect_secs=${SOAK_RECONNECT:-2}
mount=/soak.$ext
# RSS slope is fitted after the start-up, when the encoder, the ring buffers
# and the sanitizer's quarantine have reached their working size.
settle_secs=120

say() { printf 'soak: %s\n' "$*"; }
# stop_pid, wait_until, port_taken, icecast_command, write_icecast_config
source "$repo/scripts/processes.sh"
now() { printf '%s' "$EPOCHREALTIME"; }

# --- Every process started here is listed and stopped by PID ----------------
pids=()
names=()
stopping=0

started() { pids+=("$1"); names+=("$2"); }

forget() {  # pid: drops a process that was stopped on purpose
  local i
  for i in "${!pids[@]}"; do
    [ "${pids[$i]}" = "$1" ] && unset 'pids[i]' 'names[i]'
  done
  pids=("${pids[@]}")
  names=("${names[@]}")
}

cleanup() {
  local status=$? i
  [ "$stopping" -eq 1 ] && return
  stopping=1
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}" "${names[$i]}"; done
  exit "$status"
}
# Ctrl-C during the soak itself ends it early with the usual stop and
# summary; before that (or during the stop) it just cleans up.
in_loop=0
interrupted=0
on_signal() {  # exit status
  if [ "$in_loop" -eq 1 ]; then interrupted=1; else exit "$1"; fi
}
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

# A session of its own keeps the terminal's Ctrl-C away from the children, so
# this script alone decides the order of stopping (ravlyn first). A
# background job of a non-interactive shell is no group leader, so setsid
# execs in place and $! is the program's own PID.
launch() {  # logfile program args...
  local log=$1
  shift
  setsid "$@" >"$log" 2>&1 </dev/null &
}

fail() {  # message [log files...]
  local msg=$1 f
  shift
  for f in "$@"; do [ -s "$f" ] && { echo "---- $f"; tail -n 20 "$f"; }; done
  echo "soak: $msg" >&2
  exit 1
}

# --- Build -------------------------------------------------------------------
ensure_build() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    say "configuring an ASan+UBSan build in $build"
    cmake -S "$repo" -B "$build" -DRAVLYN_SANITIZE=address -DRAVLYN_E2E=OFF >"$out/build.log"
  fi
  if ! grep -q '^RAVLYN_SANITIZE:STRING=address$' "$build/CMakeCache.txt"; then
    say "warning: $build is no ASan build; memory findings will not be seen"
    asan_build=0
  fi
  say "building ravlyn and the tone client in $build"
  cmake --build "$build" -j 4 --target ravlyn ravlyn_test_tone >>"$out/build.log" 2>&1 ||
    fail "the build failed" "$out/build.log"
  ravlyn=$build/frontend/ravlyn
  tone=$build/tests/ravlyn_test_tone
}

# LeakSanitizer needs ptrace, which some containers forbid; it then fails
# every program, so the leak check is left out there (and said so).
asan_build=1
leak_check=1
check_lsan() {
  local probe=$out/lsan-probe
  [ "$asan_build" -eq 1 ] || { leak_check=0; return 0; }
  if ! printf 'int main(){return 0;}\n' | g++ -x c++ -fsanitize=address -o "$probe" - 2>/dev/null ||
    ! ASAN_OPTIONS=detect_leaks=1 "$probe" >/dev/null 2>&1; then
    leak_check=0
    say "LeakSanitizer cannot run here; the leak check is off"
  fi
  rm -f "$probe"
}

# --- Dummy JACK server and the tone client -----------------------------------
start_jack() {
  export JACK_DEFAULT_SERVER="ravlyn-soak-$$"
  export JACK_NO_START_SERVER=1
  export JACK_NO_AUDIO_RESERVATION=1
  launch "$out/jackd.log" jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 44100 -p 1024
  started $! jackd
  wait_until 15 jack_wait -s "$JACK_DEFAULT_SERVER" -n soak-wait -w -t 2 || fail "jackd did not start" "$out/jackd.log"
  launch "$out/tone.log" "$tone" tone 440 660 0.5
  started $! tone
  wait_until 15 bash -c 'jack_lsp | grep -qx tone:out_r' || fail "the tone client did not start" "$out/tone.log"
}

# --- Icecast2 on 127.0.0.1, restartable on the same port ---------------------
ice_pid=""
ice_port=""
ice_admin=""
ice_starts=0

pick_port() {
  local p
  for ((p = 8300; p < 8500; p++)); do
    port_taken "$p" || { echo "$p"; return 0; }
  done
  return 1
}

start_icecast() {
  local try
  ice_starts=$((ice_starts + 1))
  # The port was just left by the previous run: a few tries cover a slow release.
  for try in 1 2 3 4 5; do
    launch "$out/icecast.$ice_starts.log" "${icecast[@]}"
    ice_pid=$!
    started "$ice_pid" icecast2
    wait_until 10 curl -sf "http://127.0.0.1:$ice_port/status-json.xsl" && return 0
    stop_pid "$ice_pid" icecast2
    forget "$ice_pid"
    sleep 1
  done
  fail "Icecast2 did not start on port $ice_port" "$out/icecast.$ice_starts.log" "$out/icecast/error.log"
}

stop_icecast() {
  stop_pid "$ice_pid" icecast2
  forget "$ice_pid"
  ice_pid=""
}

# --- ravlyn --------------------------------------------------------------------
rv_pid=""
stamp_pid=""

write_ravlyn_config() {
  mkdir -p "$out/archive"
  cat >"$out/ravlyn.cfg" <<EOF
ServerType=Icecast2
Server=127.0.0.1
Port=$ice_port
ServerPassword=soakpass
ServerMountpoint=$mount
ServerName=ravlyn soak
ServerDescription=soak
ServerPublic=0
Encode=$codec
OggBitrateQualityFlag=Quality
OggQuality=4
BitrateNominal=128
LameCBRFlag=1
NumberChannels=2
Samplerate=44100
AutomaticReconnectSecs=$reconnect_secs
SaveDirectoryFlag=1
SaveDirectory=$out/archive
LogFile=$out/ravlyn
LogLevel=2
EOF
}

# Console lines get the wall clock in front, so off-air gaps can be timed.
stamp_lines() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

start_ravlyn() {
  mkfifo "$out/console.fifo"
  stamp_lines <"$out/console.fifo" >"$out/ravlyn.out" &
  stamp_pid=$!
  started "$stamp_pid" stamper
  # A small quarantine: ASan keeps freed blocks (256 MB by default) before
  # reuse, which the encoder's per-block allocations would fill for many
  # minutes, hiding the RSS slope the soak is there to show. Leaks are
  # reported at SIGINT; UBSan findings abort as built.
  (cd "$out" && ASAN_OPTIONS=${SOAK_ASAN_OPTIONS:-detect_leaks=$leak_check:quarantine_size_mb=16} \
    UBSAN_OPTIONS=print_stacktrace=1 exec setsid "$ravlyn" -c "$out/ravlyn.cfg" tone:out_l tone:out_r \
    >"$out/console.fifo" 2>"$out/ravlyn.err" </dev/null) &
  rv_pid=$!
  started "$rv_pid" ravlyn
  wait_until 30 grep -q "SERVER: Connected" "$out/ravlyn.out" || fail "ravlyn did not connect" "$out/ravlyn.out" "$out/ravlyn.err"
}

# SIGINT is the broadcaster's Ctrl-C: the archive is completed, the leak
# check runs, and the process ends by itself. Leak checking a large heap
# takes a while under ASan, so the wait is generous.
stop_ravlyn() {
  local i
  kill -INT "$rv_pid" 2>/dev/null || true
  for ((i = 0; i < 600; i++)); do kill -0 "$rv_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$rv_pid" 2>/dev/null; then
    say "ravlyn did not end 60 s after SIGINT"
    rv_hung=1
    stop_pid "$rv_pid" ravlyn
    rv_status=killed
  else
    rv_status=0
    wait "$rv_pid" 2>/dev/null || rv_status=$?
  fi
  forget "$rv_pid"
  # The console pipe is closed now; the stamper ends on its own.
  for ((i = 0; i < 50; i++)); do kill -0 "$stamp_pid" 2>/dev/null || break; sleep 0.1; done
  stop_pid "$stamp_pid" stamper
  forget "$stamp_pid"
}

# --- Samples and drops -----------------------------------------------------------
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
fd_count() { local f=("/proc/$1/fd"/*); echo "${#f[@]}"; }

# Connected while the last connection line of the console says so.
connected_now() {
  grep -E 'SERVER: (Connected|Disconnected|Disconnecting|Unable to connect)' "$out/ravlyn.out" |
    tail -n 1 | grep -q 'SERVER: Connected$' && echo 1 || echo 0
}

drops=0
drop_server() {  # alternates killsource and a full restart
  local t
  t=$(awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.1f", a - b }')
  drops=$((drops + 1))
  if ((drops % 2 == 1)); then
    echo "$t,killsource" >>"$out/drops.csv"
    curl -sf -u "admin:$ice_admin" "http://127.0.0.1:$ice_port/admin/killsource?mount=$mount" >/dev/null ||
      say "killsource was refused (the source was not on the mount)"
  else
    echo "$t,restart" >>"$out/drops.csv"
    stop_icecast
    start_icecast
  fi
}

soak_loop() {
  local end next_sample next_drop t quiet_end
  quiet_end=$((drop_every < 120 ? drop_every / 2 : 60))
  t0=$(now)
  end=$((SECONDS + minutes * 60))
  next_sample=$SECONDS
  next_drop=$((SECONDS + drop_every))
  # anon_kb is RssAnon: ravlyn's private memory, without the JACK server's
  # shared segments that VmRSS counts as they are touched.
  echo "time_s,rss_kb,fds,connected,anon_kb" >"$out/samples.csv"
  echo "time_s,kind" >"$out/drops.csv"
  in_loop=1
  while ((SECONDS < end && ! interrupted)); do
    if ! kill -0 "$rv_pid" 2>/dev/null; then
      rv_died=1
      say "ravlyn ended during the soak"
      break
    fi
    if ((SECONDS >= next_sample)); then
      t=$(awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.1f", a - b }')
      echo "$t,$(status_kb "$rv_pid" VmRSS),$(fd_count "$rv_pid"),$(connected_now),$(status_kb "$rv_pid" RssAnon)" \
        >>"$out/samples.csv"
      next_sample=$((next_sample + sample_every))
    fi
    # No drop near the end: the last connection gets time to settle.
    if ((SECONDS >= next_drop && SECONDS < end - quiet_end)); then
      drop_server
      next_drop=$((next_drop + drop_every))
    fi
    sleep 0.5
  done
  in_loop=0
}

# --- Summary -------------------------------------------------------------------
# Decoded seconds of one archive file: ffmpeg follows the Ogg chain (one
# logical stream per title and per encoder start) to its end.
decoded_secs() {
  local bytes
  bytes=$(ffmpeg -nostdin -hide_banner -v error -i "$1" -vn -ac 1 -ar 44100 -f s16le - 2>/dev/null | wc -c)
  awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 2 / 44100 }'
}

valid_archive() {  # file: oggz-validate for Ogg; a clean ffmpeg decode for MP3
  if [ "$ext" = ogg ]; then
    oggz-validate "$1" >/dev/null 2>&1
  else
    [ -z "$(ffmpeg -nostdin -hide_banner -v error -i "$1" -f null - 2>&1)" ]
  fi
}

summarize() {
  local files=() f valid=0 decoded=0 d
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$out/archive" -type f -print0 | sort -z)
  : >"$out/archives.csv"
  echo "file,bytes,decoded_s,valid" >"$out/archives.csv"
  for f in "${files[@]}"; do
    d=$(decoded_secs "$f")
    if valid_archive "$f"; then v=1; valid=$((valid + 1)); else v=0; fi
    printf '"%s",%s,%s,%s\n' "$(basename "$f")" "$(stat -c %s "$f")" "$d" "$v" >>"$out/archives.csv"
    decoded=$(awk -v a="$decoded" -v b="$d" 'BEGIN { printf "%.2f", a + b }')
  done

  {
    echo "ravlyn soak: ${minutes} min, a drop every ${drop_every} s, $codec, reconnect delay ${reconnect_secs} s"
    echo "output: $out"
    [ "$interrupted" -eq 0 ] || awk -v a="$t_stop" -v b="$t0" 'BEGIN { printf "interrupted after %.0f s\n", a - b }'
    awk -F, -v settle="$settle_secs" 'NR > 1 {
        n++; t = $1; r = $2; f = $3; a = $5
        if (n == 1) { rs = r; fs = f; rmin = r; rmax = r; fmax = f; as = a }
        if (r < rmin) rmin = r; if (r > rmax) rmax = r; if (f > fmax) fmax = f
        re = r; fe = f; ae = a
        if (t >= settle) { m++; sx += t; sy += r; sxx += t * t; sxy += t * r; sa += a; sxa += t * a }
        on += $4
      }
      END {
        d = m * sxx - sx * sx
        slope = (m > 1 && d > 0) ? (m * sxy - sx * sy) / d * 3600 : 0
        aslope = (m > 1 && d > 0) ? (m * sxa - sx * sa) / d * 3600 : 0
        printf "RSS kB: start %d, end %d, min %d, max %d; slope %.0f kB/h after %d s (%d samples)\n",
               rs, re, rmin, rmax, slope, settle, m
        printf "private (RssAnon) kB: start %d, end %d; slope %.0f kB/h after %d s\n", as, ae, aslope, settle
        printf "descriptors: start %d, end %d, max %d\n", fs, fe, fmax
        printf "samples: %d, connected in %d\n", n, on
      }' "$out/samples.csv"
    # Connection times from the stamped console. A drop shows as
    # "Disconnecting" (the failed send), "Disconnected from server" once the
    # teardown is done, then "Connected" again: the stream is off air from
    # the first to the last, and the time connected ends at "Disconnecting".
    local first air conns discs gaps teardown gap_mean gap_max reconnects
    read -r first air conns discs gaps teardown gap_mean gap_max < <(awk -v stop="$t_stop" '
      / SERVER: Connected$/ {
        c++; if (c == 1) first = $1
        if (off) { n++; g = $1 - off; sum += g; if (g > max) max = g; off = 0 }
        if (!on) on = $1
        leaving = 0
      }
      / SERVER: Disconnecting$/ { if (on) { air += $1 - on; on = 0 }; leaving = $1 }
      / SERVER: Disconnected from server$/ {
        d++; if (!leaving) leaving = $1
        if (!off) { off = leaving; td += $1 - leaving }
        if (on) { air += $1 - on; on = 0 }
      }
      END {
        if (on) air += stop - on
        printf "%s %.2f %d %d %d %.2f %.2f %.2f\n", first ? first : stop, air, c, d, n,
               d ? td / d : 0, n ? sum / n : 0, max
      }' "$out/ravlyn.out")
    reconnects=$((conns > 0 ? conns - 1 : 0))
    echo "connections: $conns (reconnects $reconnects), \"Disconnected from server\" $discs"
    echo "off air per reconnect (\"Disconnecting\" to \"Connected\"): mean $gap_mean s, max $gap_max s over $gaps gaps;" \
      "of it the teardown to \"Disconnected from server\": mean $teardown s"
    awk -v first="$first" -v stop="$t_stop" -v air="$air" 'BEGIN {
        printf "on air: %.1f s from the first \"Connected\" to the stop, %.1f s of it connected\n", stop - first, air }'
    echo "drops made: $(($(wc -l <"$out/drops.csv") - 1)) ($(grep -c killsource "$out/drops.csv" || true) killsource, $(grep -c restart "$out/drops.csv" || true) restart)"
    echo "archive files: ${#files[@]}, valid $valid ($([ "$ext" = ogg ] && echo oggz-validate || echo ffmpeg decode))"
    awk -v dec="$decoded" -v first="$first" -v stop="$t_stop" -v air="$air" -v r="$reconnects" 'BEGIN {
        lost = (stop - first) - dec
        printf "audio decoded from the archives: %.1f s; lost %.1f s in all, %.2f s per reconnect\n",
               dec, lost, (r > 0 ? lost / r : lost)
        printf "audio missing while connected: %.1f s (connected time minus decoded)\n", air - dec }'
    echo "\"ringbuffer full\" lines: $(grep -c 'ringbuffer full' "$out/ravlyn.out" || true)"
    local findings
    findings=$(grep -cE 'ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: [A-Za-z]*Sanitizer' "$out/ravlyn.err" || true)
    echo "sanitizer findings in ravlyn's stderr: $findings (leak check at the stop: $([ "$leak_check" -eq 1 ] && echo on || echo off))"
    grep -E '^SUMMARY: ' "$out/ravlyn.err" | sort | uniq -c | head -n 10 || true
    echo "ravlyn: exit status $rv_status after SIGINT$([ "$rv_hung" -eq 1 ] && echo ', needed SIGTERM/SIGKILL')$([ "$rv_died" -eq 1 ] && echo ', ENDED DURING THE SOAK')"
  } | tee "$out/summary.txt"
}

# --- Main ------------------------------------------------------------------------
out=${SOAK_OUT:-$(mktemp -d /tmp/ravlyn-soak.XXXXXX)}
mkdir -p "$out"
chmod 755 "$out"
rv_hung=0
rv_died=0
rv_status=""
for tool in jackd jack_wait jack_lsp icecast2 curl ffmpeg oggz-validate; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/setup.sh installs it)"
done
ensure_build
check_lsan
say "output in $out"
start_jack
ice_port=$(pick_port) || fail "no free port from 8300 to 8499"
write_icecast_config soakpass
start_icecast
say "Icecast2 on 127.0.0.1:$ice_port, mount $mount"
write_ravlyn_config
start_ravlyn
say "ravlyn ($rv_pid) streaming; ${minutes} min, a drop every ${drop_every} s, samples every ${sample_every} s"
soak_loop
t_stop=$(now)
say "stopping ravlyn with SIGINT"
stop_ravlyn
summarize
[ "$interrupted" -eq 0 ] || exit 130
# A soak that lost ravlyn, an archive or found a memory fault has failed.
if [ "$rv_died" -eq 1 ] || [ "$rv_hung" -eq 1 ] || grep -q ',0$' "$out/archives.csv" ||
  grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$out/ravlyn.err"; then
  say "FAILED (see $out)"
  exit 1
fi
