#!/bin/sh
# Runs a program with two development servers on loopback, started natively beside Wine: the
# program is told their ports and the CA file of the first, which it may trust; the second one's CA
# is never handed out.
#
#   with_devserver.sh DEVSERVER PROGRAM [ARGUMENTS...]
#
# Sets ZELVO_TEST_DEVSERVER_PORT, ZELVO_TEST_DEVSERVER_CA and ZELVO_TEST_UNTRUSTED_PORT. Without
# the devserver program, PROGRAM runs without them (its tests then say why they are skipped).
set -eu

devserver=$1
shift
if [ ! -x "$devserver" ]; then
  echo "with_devserver.sh: no development server at $devserver" >&2
  "$@"
  exit $?
fi

dir=$(mktemp -d)
cleanup() {
  pids=$(cat "$dir"/*.pid 2>/dev/null || true)
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  # Not children of this shell: wait (bounded) for them to go before their files do.
  for pid in $pids; do
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
      tries=$((tries + 1))
      sleep 0.1
    done
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# Starts one server for the name "localhost" and prints its port once it accepts connections.
start() {
  "$devserver" --port 0 --host localhost --ca-out "$dir/$1.pem" >"$dir/$1.out" 2>"$dir/$1.err" &
  echo $! >"$dir/$1.pid"
  tries=0
  while ! grep -q '"port"' "$dir/$1.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "with_devserver.sh: the development server did not start" >&2
      cat "$dir/$1.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$dir/$1.out" | head -n 1
}

# Each start() runs in a subshell: the servers' ids come back through their files.
trusted_port=$(start trusted)
untrusted_port=$(start untrusted)

ZELVO_TEST_DEVSERVER_PORT=$trusted_port
ZELVO_TEST_DEVSERVER_CA=$dir/trusted.pem
ZELVO_TEST_UNTRUSTED_PORT=$untrusted_port
export ZELVO_TEST_DEVSERVER_PORT ZELVO_TEST_DEVSERVER_CA ZELVO_TEST_UNTRUSTED_PORT

status=0
"$@" || status=$?
exit $status
