#!/usr/bin/env bash
# Installs what building and running the checker needs (Debian packages
# only), then builds every module into build/python. On a built tree it
# prints nothing: what it installs, what it builds and why it fails are
# shown in full.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pybind11-dev python3-dev
  python3-yaml python3-apt python3-pyelftools python3-click python3-pytest python3-pyflakes
  libmagic-dev file binutils dpkg-dev apt-utils util-linux
  chromium chromium-driver python3-selenium apt-file lsof default-jre-headless
  libglib2.0-bin procps gcc-multilib fonts-wqy-microhei bubblewrap
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}" </dev/null
fi

# Passes the build's output on from its first line that shows work or a
# failure, with everything held back before it (the configuration's output
# given as $1, then make's "Built target" lines for targets already up to
# date); a build with nothing to do passes nothing on.
show_from_work() {
  local held=() line
  [ -z "$1" ] || held+=("$1")
  while IFS= read -r line; do
    if [[ $line == *"] Built target "* ]]; then
      held+=("$line")
      continue
    fi
    printf '%s\n' "${held[@]}" "$line"
    exec cat
  done
}

if ! configured=$(cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1); then
  printf '%s\n' "$configured" >&2
  exit 1
fi
cmake --build build -j"$(nproc)" 2>&1 | show_from_work "$configured"
