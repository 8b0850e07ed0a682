#!/usr/bin/env bash
# Installs every build, test and demo dependency of ravlyn on a Debian machine.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config
  libjack-jackd2-dev jackd2
  libvorbis-dev libogg-dev libmp3lame-dev
  libflac-dev libopusenc-dev libopus-dev libavcodec-dev libavutil-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  icecast2 ffmpeg vorbis-tools oggz-tools curl
  libsamplerate0-dev libsoxr-dev libspeexdsp-dev
  clang libclang-rt-14-dev
  libsystemd-dev systemd jq
  libssl-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable realtime scheduling; the tests need no realtime.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
