#!/usr/bin/env bash
# Set-up, build, then one whole check of this machine with the stand-in driver.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sudo password is the driver's alone. What a process started with
# stays readable in /proc/PID/environ by every process of the user for as
# long as it runs, so this shell starts again without it, the password
# waiting in a pipe that only the driver's environment empties; the
# set-up and the build see neither.
if [ -n "${QUEND_SUDO_PASSWORD-}" ]; then
  exec 3<<<"$QUEND_SUDO_PASSWORD"
  unset QUEND_SUDO_PASSWORD
  QUEND_SUDO_PASSWORD_FD=3 exec "$BASH" scripts/check.sh "$@"
fi
bash scripts/setup.sh 3<&-
if [ "${QUEND_SUDO_PASSWORD_FD-}" = 3 ]; then
  unset QUEND_SUDO_PASSWORD_FD
  IFS= read -r QUEND_SUDO_PASSWORD <&3
  exec 3<&-
  export QUEND_SUDO_PASSWORD
fi
PYTHONPATH=build/python exec /usr/bin/python3 driver/check.py "$@"
