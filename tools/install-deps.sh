#!/usr/bin/env bash
# Installs the Debian packages that building, testing, the demo and the benchmarks need, and
# only those that are missing; says which ones it installs. .ci/run and the README's first
# command both start with it, so a fresh machine needs nothing else.
set -euo pipefail

packages=(
  cmake make g++ pkg-config libgtest-dev  # build and tests
  clang libclang-rt-dev                   # fuzz targets and sanitizers
  iproute2 nftables util-linux            # network namespaces for the multicast tests and demo
  ncat                                    # sockcat's tests against netcat
  g++-mingw-w64-i686-posix googletest     # the 32-bit Windows build and its tests' GoogleTest
  wine wine32:i386                        # running that build's tests
  tshark wireshark-common tcpdump         # the Wireshark dissector's tests (text2pcap, mergecap)
  doxygen                                 # the API reference (the docs target)
  dpkg-dev                                # the Debian packages' dependencies (dpkg-shlibdeps)
  libbenchmark-dev libzmq3-dev libnng-dev # the benchmarks: micro-benchmarks, ZeroMQ and nng peers
  gnuplot-nox                             # the benchmarks' charts
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root to install these" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# wine32 is a package of the i386 architecture.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
