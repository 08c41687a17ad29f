#!/usr/bin/env bash
# Prints how many compile jobs the builds of the tests run at once: JOBS if
# set, otherwise the processors this process may run on (nproc), fewer where
# a cgroup's CPU quota allows fewer. At least 1.
set -euo pipefail
if [ -n "${JOBS:-}" ]; then
  echo "$JOBS"
  exit 0
fi
jobs=$(nproc 2> /dev/null || echo 1)
if [ -r /sys/fs/cgroup/cpu.max ]; then
  read -r quota period < /sys/fs/cgroup/cpu.max || true
  if [ "${quota:-max}" != max ] && [ "${period:-0}" -gt 0 ]; then
    allowed=$(((quota + period - 1) / period))
    [ "$allowed" -lt "$jobs" ] && jobs=$allowed
  fi
fi
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
