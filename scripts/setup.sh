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

# The dependency checker asks apt-file which package ships a library this
# system lacks; without apt-file's data it can only say that it cannot tell.
# apt-file ends with 3 (no data) or 4 (none for these sources) then.
apt_file_empty() {
  local status=0
  apt-file search -l -- /nonexistent/quend-probe </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -eq 3 ] || [ "$status" -eq 4 ]
}
if [ "$(id -u)" -eq 0 ] && apt_file_empty; then
  echo "apt-file has no data: filling it once (apt-file update)"
  # A source that cannot be reached is apt's warning; whether the data came
  # is asked again.
  apt-file update </dev/null >/dev/null 2>&1 || true
  if apt_file_empty; then
    echo "apt-file could not be filled: the dependency checker cannot tell which package ships a library" \
         "this system lacks" >&2
  fi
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
