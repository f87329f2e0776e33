# The local stand-ins of the content-management service and of a broker,
# the ones the tests use (tests/support/cms_mock.py, tests/support/fake_broker.js),
# both on 127.0.0.1: nothing leaves this machine. Sourced by run-demo.sh and
# run-app.sh from the checkout's root, after they set NAME (their name in
# what they print).
#
#   release_build TARGET...
#       installs the packages and builds the targets in build/release
#   start_stand_ins OUT ACCOUNT [SLICE_KEY]
#       starts the service on port 8000 (the developer port QUARLO_DEV=1
#       selects) with the account "user:key" ACCOUNT, and a broker on a free
#       port that keeps every slice it accepts, decrypted, under OUT/slices;
#       the service hands out that broker (and SLICE_KEY, when given). Their
#       output goes to OUT/service.out and OUT/broker.out. Returns 77 when
#       port 8000 is taken (nothing started), 1 when a stand-in did not start.
#       Both are stopped when the script ends, also on Ctrl-C.
#   configure_service PATH JSON
#       posts JSON to the service's control path /_mock/PATH ("config",
#       "default", "script": see cms_mock.py).
#   configure_profile JSON
#       the encoding profile the service hands out.
#   stop_stand_ins
#       stops both by their process ids (also safe when none runs).

SERVICE_PORT=8000
SERVICE_PID=""
BROKER_PID=""
BROKER_PORT=""
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3

stop_stand_ins() {
  # Each by its own process id; both exit on SIGTERM within a second.
  local pid
  for pid in $BROKER_PID $SERVICE_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  BROKER_PID=""
  SERVICE_PID=""
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The port a stand-in printed as "PORT <n>" in its output file, waiting up to 10 s.
printed_port() {
  local i
  for i in $(seq 100); do
    if grep -q '^PORT ' "$1" 2>/dev/null; then sed -n 's/^PORT //p;T;q' "$1"; return 0; fi
    sleep 0.1
  done
  return 1
}

configure_service() {
  curl -fsS -o /dev/null -X POST --data "$2" "http://127.0.0.1:$SERVICE_PORT/_mock/$1"
}

configure_profile() {
  # The service's profile is a JSON text inside its JSON reply.
  configure_service config "{\"profile\": $(printf '%s' "$1" | "$PYTHON" -c 'import json, sys; print(json.dumps(sys.stdin.read()))')}"
}

release_build() {
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUSK_BUILD_TESTS=ON -DVUSK_BUILD_BENCH=OFF
  cmake --build build/release -j "${JOBS:-$(nproc)}" --target "$@"
}

start_stand_ins() {
  local out=$1 account=$2 key=${3:-}
  if port_open "$SERVICE_PORT"; then
    echo "$NAME: port $SERVICE_PORT on 127.0.0.1 is in use; the stand-in service needs it" >&2
    return 77
  fi
  trap stop_stand_ins EXIT
  trap 'echo; echo "$NAME: interrupted" >&2; stop_stand_ins; exit 130' INT TERM
  mkdir -p "$out/slices"
  local encrypt=()
  [ -z "$key" ] || encrypt=(--encrypt "$key")
  # In sessions of their own, so that a Ctrl-C reaches only the program,
  # which then stops while both can still answer it; the caller stops them after.
  setsid "$PYTHON" tests/support/cms_mock.py --account "$account" --port "$SERVICE_PORT" >"$out/service.out" 2>&1 </dev/null &
  SERVICE_PID=$!
  setsid node tests/support/fake_broker.js --port 0 --out "$out/slices" ${encrypt[@]+"${encrypt[@]}"} >"$out/broker.out" 2>&1 </dev/null &
  BROKER_PID=$!
  printed_port "$out/service.out" >/dev/null || { echo "$NAME: the stand-in service did not start:" >&2; cat "$out/service.out" >&2; return 1; }
  BROKER_PORT=$(printed_port "$out/broker.out") || { echo "$NAME: the stand-in broker did not start:" >&2; cat "$out/broker.out" >&2; return 1; }
  # The service hands out this broker; the broker's id and slicing key are
  # the defaults both stand-ins share.
  local config
  config='{"brokers": [{"id": "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "hostname": "127.0.0.1", "broker_path": "127.0.0.1:'$BROKER_PORT'", "port": '$BROKER_PORT', "zone": "local"}]'
  [ -z "$key" ] || config+=', "encrypt": "'$key'"'
  configure_service config "$config}" || return 1
  echo "$NAME: stand-in service on 127.0.0.1:$SERVICE_PORT (pid $SERVICE_PID), broker on 127.0.0.1:$BROKER_PORT (pid $BROKER_PID)"
}
