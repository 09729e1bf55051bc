#!/usr/bin/env bash
# The get_state round trip of the adapter while a heater cloud call hangs and
# while none does, and the adapter's peak RSS. Prints the figures; asserts
# nothing.
#
#   bench/cloud_lane.sh [ROUND_TRIPS] [OTHER_ADAX]     (default 300)
#
# Builds into build-bench (Release, benchmarks on; ADAX_BENCH_BUILD names an
# existing build directory instead, whose build type is kept). For this tree's adax, and
# then for OTHER_ADAX when given (an earlier build, to compare), it starts a
# mosquitto broker (TCP_NODELAY on), the hub fixture with every control call
# held by the fake heater cloud, and the adapter; logs a user in and waits for
# the first poll; measures ROUND_TRIPS get_state round trips ("idle"); sends a
# new target temperature, whose control call then hangs; measures again
# ("cloud call hangs"; an adapter that answers nothing then gets one probe of
# 3 s instead of ROUND_TRIPS lost requests); and reads peak RSS (VmHWM),
# RSS and the thread count.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="${ADAX_BENCH_BUILD:-$ROOT/build-bench}"
BIN="$BUILD/bench"
COUNT="${1:-300}"
OTHER="${2:-}"
ADAPTER_CMD="pt:j1/mt:cmd/rt:ad/rn:adax/ad:1"
THERMOSTAT_CMD="pt:j1/mt:cmd/rt:dev/rn:adax/ad:1/sv:thermostat/ad:4003"

TMP=$(mktemp -d /tmp/adax-cloud-lane.XXXXXX)
PIDS=()

stop_all() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null || true
  done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    wait "${PIDS[i]}" 2>/dev/null || true
  done
  PIDS=()
}
cleanup() {
  stop_all
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

die() {
  echo "cloud_lane: $*" >&2
  for f in "$TMP"/*.log; do
    [[ -s $f ]] || continue
    echo "---- $(basename "$f") (last lines) ----" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}

# wait_for FILE PATTERN SECONDS
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
field() { sed -n "s/.*$2=\([0-9]*\).*/\1/p" <<<"$1"; }

echo "building in $BUILD ..."
if [[ -f $BUILD/CMakeCache.txt ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DADAX_BUILD_BENCH=ON >"$TMP/cmake.log" 2>&1 || die "cmake configure failed"
else
  cmake -S "$ROOT" -B "$BUILD" -DADAX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >"$TMP/cmake.log" 2>&1 ||
    die "cmake configure failed"
fi
cmake --build "$BUILD" -j2 --target adax hub_fixture rtt_probe >>"$TMP/cmake.log" 2>&1 || die "build failed"
rm -f "$TMP/cmake.log"

# measure LABEL ADAX_BINARY
measure() {
  local label=$1 adax=$2
  rm -f "$TMP"/*.log "$TMP"/*.out
  local port
  port=$(free_port) || die "no free loopback port"
  cat >"$TMP/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
CONF
  /usr/sbin/mosquitto -c "$TMP/mosquitto.conf" >"$TMP/mosquitto.log" 2>&1 &
  PIDS+=($!)
  local deadline=$((SECONDS + 10))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    ((SECONDS < deadline)) || die "mosquitto did not come up on port $port"
    sleep 0.1
  done

  "$BIN/hub_fixture" --broker "tcp://127.0.0.1:$port" --hold-control "$TMP/work" >"$TMP/fixture.out" \
    2>"$TMP/fixture.log" &
  PIDS+=($!)
  wait_for "$TMP/fixture.out" '^READY' 30 || die "hub fixture did not come up"
  local broker cloud work info token
  broker=$(sed -n 's/^BROKER_URI=//p' "$TMP/fixture.out")
  cloud=$(sed -n 's/^CLOUD_URL=//p' "$TMP/fixture.out")
  work=$(sed -n 's/^WORK_DIR=//p' "$TMP/fixture.out")
  info=$(sed -n 's/^HUB_INFO=//p' "$TMP/fixture.out")
  token=$(sed -n 's/^OAUTH_TOKEN=//p' "$TMP/fixture.out")
  case "$broker" in tcp://127.0.0.1:*) ;; *) die "broker is not on loopback: $broker" ;; esac
  case "$cloud" in http://127.0.0.1:*) ;; *) die "cloud is not on loopback: $cloud" ;; esac

  ADAX_HUB_INFO_PATH="$info" ADAX_PARTNER_API_URL="$cloud" ADAX_HEATER_API_URL="$cloud" \
    ADAX_INTERNET_CHECK_HOST=localhost "$adax" -c "$work" >"$TMP/adax.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")

  local ok=0
  for _ in $(seq 1 15); do
    kill -0 "$pid" 2>/dev/null || die "adax exited"
    if "$BIN/rtt_probe" --send "$broker" "$ADAPTER_CMD" cmd.auth.set_tokens object \
      "{\"access_token\":\"$token\"}" 3 >"$TMP/login.out" 2>>"$TMP/login.log"; then
      grep -q '"AUTHENTICATED"' "$TMP/login.out" || die "login refused: $(cat "$TMP/login.out")"
      ok=1
      break
    fi
  done
  ((ok)) || die "no answer to the login"
  wait_for "$TMP/adax.log" '<poller> starting poller' 30 || die "no first poll"
  sleep 1

  local idle hang
  idle=$("$BIN/rtt_probe" "$broker" "$ADAPTER_CMD" "$COUNT") || die "idle round trips failed: $idle"

  # A new target: its control call hangs at the fake cloud from now on. The
  # command has no reply; the probe only sends it.
  "$BIN/rtt_probe" --send "$broker" "$THERMOSTAT_CMD" cmd.setpoint.set str_map \
    '{"type":"heat","temp":"22.5","unit":"C"}' 1 >/dev/null 2>&1 || true
  sleep 1
  if "$BIN/rtt_probe" --send "$broker" "$ADAPTER_CMD" cmd.app.get_state null null 3 >/dev/null 2>&1; then
    hang=$("$BIN/rtt_probe" "$broker" "$ADAPTER_CMD" "$COUNT") || die "round trips during the hang failed: $hang"
  else
    hang="no answer within 3 s"
  fi

  echo
  echo "== $label: $adax =="
  printf '%-20s %12s %12s\n' "get_state" "median" "95th pct"
  printf '%-20s %9s us %9s us   (%s)\n' "idle" "$(field "$idle" median_us)" "$(field "$idle" p95_us)" "$idle"
  if [[ $hang == rtt* ]]; then
    printf '%-20s %9s us %9s us   (%s)\n' "cloud call hangs" "$(field "$hang" median_us)" "$(field "$hang" p95_us)" \
      "$hang"
    awk -v a="$(field "$hang" median_us)" -v b="$(field "$idle" median_us)" \
      'BEGIN { if (b > 0) printf "%-20s %12.2f\n", "median hang/idle", a / b }'
  else
    printf '%-20s %s\n' "cloud call hangs" "$hang"
  fi
  echo "peak RSS (VmHWM) $(status_kb "$pid" VmHWM) kB, RSS $(status_kb "$pid" VmRSS) kB, threads $(status_kb "$pid" Threads)"
  stop_all
}

measure "this tree" "$BUILD/adax"
if [[ -n $OTHER ]]; then
  [[ -x $OTHER ]] || die "not an executable: $OTHER"
  measure "other build" "$OTHER"
fi
