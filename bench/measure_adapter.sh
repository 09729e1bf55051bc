#!/usr/bin/env bash
# Memory, threads, flash writes, start and round trips of the adapter, beside
# a bare client built with the same libraries and two tiny libmosquitto echo
# responders (one with TCP_NODELAY, one with the default socket), all on one
# mosquitto broker on a loopback port. Prints the figures; asserts nothing.
#
#   bench/measure_adapter.sh [ROUND_TRIPS] [ROUNDS]     (default 300, 10)
#
# Builds into build-bench (Release, benchmarks on), starts the hub fixture
# (broker, cloud bridge, fake heater cloud, work dir), the adapter, logs a
# user in (one home, two rooms, three heaters) and waits for the first poll.
# ADAX_MEASURE_BUILD names another build directory; ADAX_MEASURE_ADAX another
# adapter executable to measure (one built otherwise, beside the same
# helpers); ADAX_MEASURE_ENV adds NAME=VALUE words to the adapter's
# environment only (e.g. "MALLOC_ARENA_MAX=2"); ADAX_MEASURE_NO_BUILD=1 takes
# the programs already built there as they are; ADAX_MEASURE_LIBS sets how
# many shared libraries the memory breakdown lists (default 5);
# ADAX_MEASURE_PAGES=1 also lists, file by file, the pages only one of the two
# has resident and what code lies there (bench/page_diff.py, python3).
#
# What it prints:
#   - start: with the broker and the cloud bridge up, the time from the
#     adapter's start to its hub token request and to its first answer to a
#     "cmd.app.get_state" (sent every 2 ms from the start), median of 5 starts,
#     beside the bare client's time from its start to its confirmed
#     subscription (rtt_probe --start).
#   - memory: peak RSS (VmHWM), RSS, private memory (Private_Clean +
#     Private_Dirty of smaps_rollup), shared and PSS of the adapter beside the
#     bare client's (a libmosquitto client connected and subscribed, libcurl
#     initialised), with the ratio, and where each process's pages are (by
#     kind of mapping, the largest shared libraries).
#   - threads: the adapter's thread count when logged in and idle and their
#     names (/proc/PID/task/*/comm), beside the bare client's count.
#   - flash writes: what 10 unchanged polls write to WORK_DIR/data. There is
#     no hook to run a poll at once, so a "cmd.system.sync" stands in for a
#     poll: it fetches the configuration and the state from the cloud as a
#     poll does, and the fake cloud answers with what is already stored. The
#     10 syncs are sent one at a time, each waiting for its reply. Written
#     bytes are read from the files, not from /proc/PID/io (which the log
#     pollutes): a list of (inode, modification time, size) of every file in
#     data/ before and after; a file whose inode or time changed, or that is
#     new, counts as written with its whole size.
#   - round trips: "cmd.app.get_state" sent one at a time to the adapter and
#     to the two echo responders, ROUND_TRIPS each, in ROUNDS interleaved
#     rounds (adapter, echo, echo, adapter, ...) so that a busy moment of the
#     machine falls on all alike, once with QoS 0 requests and once with QoS 1
#     requests (as the hub sends them); median and 95th percentile over all
#     samples of each, with the adapter's ratio to each echo.
#   - idle wake-ups: logged in and idle, the wake-ups a second of all the
#     adapter's threads (voluntary context switches, /proc/PID/task/*/status)
#     over ADAX_MEASURE_IDLE_SECONDS (default 60), beside the bare client's
#     and mosquitto_sub's on the same broker in the same window; and the
#     adapter's threads one by one. No service manager: no watchdog rounds
#     (bench/notify_wakeups.py measures those).
#   - burst: ADAX_MEASURE_BURST (default 10000) "cmd.app.get_manifest"
#     requests sent at once (bench/burst_probe), at QoS 1 and at QoS 0: how
#     many were answered and how many answers a second. The broker keeps
#     whatever waits for the adapter (max_queued_messages 0), so a request
#     not answered is the adapter's.
# Everything it starts is stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="${ADAX_MEASURE_BUILD:-$ROOT/build-bench}"
BIN="$BUILD/bench"
ADAX="${ADAX_MEASURE_ADAX:-$BUILD/adax}"
COUNT="${1:-300}"
ROUNDS="${2:-10}"
ADAPTER_CMD="pt:j1/mt:cmd/rt:ad/rn:adax/ad:1"
ECHO_TOPIC="pt:j1/mt:cmd/rt:app/rn:echo/ad:1"
ECHO_NODELAY_TOPIC="pt:j1/mt:cmd/rt:app/rn:echo/ad:2"

TMP=$(mktemp -d /tmp/adax-measure.XXXXXX)
PIDS=()

cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null || true
  done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    wait "${PIDS[i]}" 2>/dev/null || true
  done
  PIDS=()
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

die() {
  echo "measure_adapter: $*" >&2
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

# ---- build ----
if [[ ${ADAX_MEASURE_NO_BUILD:-0} != 1 ]]; then
  echo "building in $BUILD ..."
  LAUNCHER=()
  if command -v ccache >/dev/null; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$BUILD" -DADAX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release "${LAUNCHER[@]}" >"$TMP/cmake.log" 2>&1 ||
    die "cmake configure failed"
  cmake --build "$BUILD" -j2 --target adax hub_fixture bare_client echo_responder rtt_probe burst_probe >>"$TMP/cmake.log" 2>&1 ||
    die "build failed"
  rm -f "$TMP/cmake.log"
fi

# ---- broker ----
# Our own mosquitto, loopback only, with TCP_NODELAY on its client sockets:
# otherwise Nagle's algorithm holds a forwarded message behind the broker's
# previous small write (a PUBACK) until the peer's delayed ACK, adding about
# 40 ms to every round trip whatever the responder does.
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
PORT=$(free_port) || die "no free loopback port"
cat >"$TMP/mosquitto.conf" <<CONF
listener $PORT 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
max_queued_messages 0
CONF
/usr/sbin/mosquitto -c "$TMP/mosquitto.conf" >"$TMP/mosquitto.log" 2>&1 &
PIDS+=($!)
deadline=$((SECONDS + 10))
until (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do
  ((SECONDS < deadline)) || die "mosquitto did not come up on port $PORT"
  sleep 0.1
done

# ---- hub ----
"$BIN/hub_fixture" --broker "tcp://127.0.0.1:$PORT" "$TMP/work" >"$TMP/fixture.out" 2>"$TMP/fixture.log" &
PIDS+=($!)
wait_for "$TMP/fixture.out" '^READY' 30 || die "hub fixture did not come up"
BROKER_URI=$(sed -n 's/^BROKER_URI=//p' "$TMP/fixture.out")
CLOUD_URL=$(sed -n 's/^CLOUD_URL=//p' "$TMP/fixture.out")
WORK_DIR=$(sed -n 's/^WORK_DIR=//p' "$TMP/fixture.out")
HUB_INFO=$(sed -n 's/^HUB_INFO=//p' "$TMP/fixture.out")
OAUTH_TOKEN=$(sed -n 's/^OAUTH_TOKEN=//p' "$TMP/fixture.out")
case "$BROKER_URI" in tcp://127.0.0.1:*) ;; *) die "broker is not on loopback: $BROKER_URI" ;; esac
case "$CLOUD_URL" in http://127.0.0.1:*) ;; *) die "cloud is not on loopback: $CLOUD_URL" ;; esac
echo "broker $BROKER_URI, fake cloud $CLOUD_URL"
echo "adapter $ADAX${ADAX_MEASURE_ENV:+ with $ADAX_MEASURE_ENV}"

# ---- start ----
# median of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
STARTS=5
: >"$TMP/start.out"
for _ in $(seq 1 "$STARTS"); do
  "$BIN/rtt_probe" --start "$BROKER_URI" "$ADAPTER_CMD" -- env ADAX_HUB_INFO_PATH="$HUB_INFO" \
    ADAX_PARTNER_API_URL="$CLOUD_URL" ADAX_HEATER_API_URL="$CLOUD_URL" ADAX_INTERNET_CHECK_HOST=localhost \
    ${ADAX_MEASURE_ENV:-} "$ADAX" -c "$WORK_DIR" >>"$TMP/start.out" 2>>"$TMP/start.log" || die "a start got no answer"
  "$BIN/rtt_probe" --start --ready-line connected "$BROKER_URI" "$ADAPTER_CMD" -- "$BIN/bare_client" "$BROKER_URI" \
    >>"$TMP/bare-start.out" 2>>"$TMP/start.log" || die "the bare client did not subscribe"
done
start_field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "$1" | median; }
echo
echo "== start, with the broker and the cloud bridge up (median of $STARTS starts) =="
printf '%-40s %10s ms\n' "adax: hub token requested" "$(start_field "$TMP/start.out" token_request_ms)"
printf '%-40s %10s ms\n' "adax: first get_state answered" "$(start_field "$TMP/start.out" ready_ms)"
printf '%-40s %10s ms\n' "bare client: connected and subscribed" "$(start_field "$TMP/bare-start.out" ready_ms)"
echo "  adax starts (ms): $(sed -n 's/.* ready_ms=\([0-9.]*\).*/\1/p' "$TMP/start.out" | tr '\n' ' ')"

# ---- adapter ----
ADAX_HUB_INFO_PATH="$HUB_INFO" ADAX_PARTNER_API_URL="$CLOUD_URL" ADAX_HEATER_API_URL="$CLOUD_URL" \
  ADAX_INTERNET_CHECK_HOST=localhost env ${ADAX_MEASURE_ENV:-} "$ADAX" -c "$WORK_DIR" >"$TMP/adax.log" 2>&1 &
ADAX_PID=$!
PIDS+=("$ADAX_PID")

# Log in; the first attempts may come before the adapter listens.
login_ok=0
for _ in $(seq 1 15); do
  kill -0 "$ADAX_PID" 2>/dev/null || die "adax exited"
  if "$BIN/rtt_probe" --send "$BROKER_URI" "$ADAPTER_CMD" cmd.auth.set_tokens object \
    "{\"access_token\":\"$OAUTH_TOKEN\"}" 3 >"$TMP/login.out" 2>>"$TMP/login.log"; then
    grep -q '"AUTHENTICATED"' "$TMP/login.out" || die "login refused: $(cat "$TMP/login.out")"
    login_ok=1
    break
  fi
done
((login_ok)) || die "no answer to the login"
# The poller logs its start after the first poll.
wait_for "$TMP/adax.log" '<poller> starting poller' 30 || die "no first poll"
sleep 1

# ---- bare client ----
"$BIN/bare_client" "$BROKER_URI" >"$TMP/bare.log" 2>&1 &
BARE_PID=$!
PIDS+=("$BARE_PID")
wait_for "$TMP/bare.log" '^connected' 15 || die "bare client did not connect"
sleep 1

# ---- memory ----
# status_kb PID FIELD
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# private_kb PID: Private_Clean + Private_Dirty
private_kb() { awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"; }
rollup_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/smaps_rollup"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

A_HWM=$(status_kb "$ADAX_PID" VmHWM);  B_HWM=$(status_kb "$BARE_PID" VmHWM)
A_RSS=$(status_kb "$ADAX_PID" VmRSS);  B_RSS=$(status_kb "$BARE_PID" VmRSS)
A_PRIV=$(private_kb "$ADAX_PID");       B_PRIV=$(private_kb "$BARE_PID")
A_PSS=$(rollup_kb "$ADAX_PID" Pss);     B_PSS=$(rollup_kb "$BARE_PID" Pss)
A_SH=$(( A_RSS - A_PRIV ));             B_SH=$(( B_RSS - B_PRIV ))
A_THR=$(status_kb "$ADAX_PID" Threads); B_THR=$(status_kb "$BARE_PID" Threads)

echo
echo "== memory after login (1 home, 2 rooms, 3 heaters) and the first poll =="
printf '%-26s %12s %12s %8s\n' "" "adax" "bare client" "ratio"
printf '%-26s %9s kB %9s kB %8s\n' "peak RSS (VmHWM)" "$A_HWM" "$B_HWM" "$(ratio "$A_HWM" "$B_HWM")"
printf '%-26s %9s kB %9s kB %8s\n' "RSS now (VmRSS)" "$A_RSS" "$B_RSS" "$(ratio "$A_RSS" "$B_RSS")"
printf '%-26s %9s kB %9s kB %8s\n' "private (clean+dirty)" "$A_PRIV" "$B_PRIV" "$(ratio "$A_PRIV" "$B_PRIV")"
printf '%-26s %9s kB %9s kB %8s\n' "shared (RSS - private)" "$A_SH" "$B_SH" "$(ratio "$A_SH" "$B_SH")"
printf '%-26s %9s kB %9s kB %8s\n' "PSS" "$A_PSS" "$B_PSS" "$(ratio "$A_PSS" "$B_PSS")"
printf '%-26s %12s %12s\n' "threads" "$A_THR" "$B_THR"

# breakdown PID EXE: resident and private kB by kind of mapping, then the
# five shared libraries with the most resident pages.
breakdown() {
  awk -v exe="$2" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      path = (NF >= 6) ? $6 : ""
      if (path == exe) kind = "executable"
      else if (path ~ /\.so([.0-9]*)?$/) kind = "shared libraries"
      else if (path == "[heap]" || path == "") kind = "heap + anonymous"
      else if (path == "[stack]") kind = "main stack"
      else kind = "other (" path ")"
      lib = (kind == "shared libraries") ? path : ""
      next
    }
    $1 == "Rss:" { rss[kind] += $2; if (lib != "") librss[lib] += $2 }
    $1 == "Private_Clean:" || $1 == "Private_Dirty:" { priv[kind] += $2 }
    END {
      for (k in rss) if (rss[k] > 0) printf "    %-24s RSS %7d kB  private %7d kB\n", k, rss[k], priv[k]
      n = 0
      for (l in librss) n++
      printf "    largest shared libraries by RSS:\n"
      for (i = 0; i < (ENVIRON["ADAX_MEASURE_LIBS"] ? ENVIRON["ADAX_MEASURE_LIBS"] : 5) && n > 0; i++) {
        best = ""; bv = -1
        for (l in librss) if (librss[l] > bv) { bv = librss[l]; best = l }
        printf "      %-40s %7d kB\n", best, bv
        delete librss[best]; n--
      }
    }' "/proc/$1/smaps"
}
echo
echo "adax ($ADAX_PID) by mapping:"
breakdown "$ADAX_PID" "$(readlink -f "/proc/$ADAX_PID/exe")"
echo "bare client ($BARE_PID) by mapping:"
breakdown "$BARE_PID" "$(readlink -f "/proc/$BARE_PID/exe")"
if [[ ${ADAX_MEASURE_PAGES:-0} == 1 ]]; then
  echo
  echo "== file pages resident in only one of adax ($ADAX_PID) and the bare client ($BARE_PID) =="
  python3 "$ROOT/bench/page_diff.py" "$ADAX_PID" "$BARE_PID" || echo "  (page_diff.py failed)"
fi

# ---- threads ----
echo
echo "== adax threads when logged in and idle: $A_THR (bare client: $B_THR) =="
# name and how many threads carry it
for t in /proc/"$ADAX_PID"/task/*/comm; do cat "$t" 2>/dev/null; done | sort | uniq -c |
  awk '{ n = $1; $1 = ""; sub(/^ /, ""); printf "    %2d  %s\n", n, $0 }'

# ---- idle wake-ups ----
# wakeups PID: voluntary context switches of all its threads so far
wakeups() { awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { print s + 0 }' /proc/"$1"/task/*/status; }
# per_thread PID: "name voluntary" of each thread
per_thread() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(cat "$t/comm" 2>/dev/null | tr ' ' '_')" "$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$t/status" 2>/dev/null)"
  done
}
IDLE=${ADAX_MEASURE_IDLE_SECONDS:-60}
SUB_PID=""
if command -v mosquitto_sub >/dev/null; then
  mosquitto_sub -h 127.0.0.1 -p "$PORT" -t "pt:j1/mt:evt/rt:app/rn:idle/ad:1" >/dev/null 2>"$TMP/sub.log" &
  SUB_PID=$!
  PIDS+=("$SUB_PID")
  sleep 2
fi
S0=0; S1=0
A0=$(wakeups "$ADAX_PID"); B0=$(wakeups "$BARE_PID"); [[ -z $SUB_PID ]] || S0=$(wakeups "$SUB_PID")
per_thread "$ADAX_PID" >"$TMP/threads.before"
sleep "$IDLE"
A1=$(wakeups "$ADAX_PID"); B1=$(wakeups "$BARE_PID"); [[ -z $SUB_PID ]] || S1=$(wakeups "$SUB_PID")
per_thread "$ADAX_PID" >"$TMP/threads.after"
rate() { awk -v a="$1" -v b="$2" -v s="$IDLE" 'BEGIN { printf "%.3f", (b - a) / s }'; }
echo
echo "== idle wake-ups a second over ${IDLE} s, logged in, no watchdog (voluntary context switches, all threads) =="
printf '%-26s %10s\n' "adax" "$(rate "$A0" "$A1")"
printf '%-26s %10s\n' "bare client" "$(rate "$B0" "$B1")"
if [[ -n $SUB_PID ]]; then
  printf '%-26s %10s\n' "mosquitto_sub" "$(rate "$S0" "$S1")"
else
  printf '%-26s %10s\n' "mosquitto_sub" "n/a (not installed)"
fi
echo "  adax threads (wake-ups in the window):"
paste "$TMP/threads.before" "$TMP/threads.after" | awk '{ printf "    %-18s %6d\n", $1, $4 - $2 }'

# ---- flash writes over unchanged polls ----
# snapshot DIR: "inode mtime size path" of every file below DIR
snapshot() { find "$1" -type f -printf '%i %T@ %s %P\n' | sort -k4; }
DATA_DIR="$WORK_DIR/data"
[[ -d $DATA_DIR ]] || die "no data directory $DATA_DIR"
snapshot "$DATA_DIR" >"$TMP/data.before"
SYNCS=10
sync_ok=0
for _ in $(seq 1 "$SYNCS"); do
  "$BIN/rtt_probe" --send "$BROKER_URI" "$ADAPTER_CMD" cmd.system.sync null null 20 >"$TMP/sync.out" 2>>"$TMP/sync.log" ||
    die "no answer to a sync"
  grep -q '"ok"' "$TMP/sync.out" && sync_ok=$((sync_ok + 1))
done
snapshot "$DATA_DIR" >"$TMP/data.after"
echo
echo "== writes to the data directory over $SYNCS unchanged polls =="
echo "   (stand-in: $SYNCS \"cmd.system.sync\" one at a time, each fetching the configuration and the"
echo "    state that are already stored; $sync_ok answered \"ok\"; a file counts as written, with its"
echo "    whole size, when its inode or modification time changed or it is new)"
awk '
  NR == FNR { before[$4] = $1 " " $2; next }
  {
    n_after++
    if (!($4 in before)) { printf "    new       %-32s %8d bytes\n", $4, $3; files++; bytes += $3 }
    else if (before[$4] != $1 " " $2) { printf "    replaced  %-32s %8d bytes\n", $4, $3; files++; bytes += $3 }
    seen[$4] = 1
  }
  END {
    for (p in before) if (!(p in seen)) { printf "    removed   %s\n", p; removed++ }
    printf "    files written %d, bytes written %d, files removed %d (of %d files before)\n",
           files, bytes, removed, length(before)
  }' "$TMP/data.before" "$TMP/data.after"

# ---- round trips ----
"$BIN/echo_responder" "$BROKER_URI" "$ECHO_TOPIC" >"$TMP/echo.log" 2>&1 &
PIDS+=($!)
"$BIN/echo_responder" --nodelay "$BROKER_URI" "$ECHO_NODELAY_TOPIC" >"$TMP/echo-nodelay.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/echo.log" '^echo responder' 15 || die "echo responder did not come up"
wait_for "$TMP/echo-nodelay.log" '^echo responder' 15 || die "echo responder (TCP_NODELAY) did not come up"

field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" <<<"$1"; }
for QOS in 0 1; do
  echo
  echo "== round trip of cmd.app.get_state at QoS $QOS, $COUNT requests each, one at a time, in $ROUNDS interleaved rounds =="
  RTT=$("$BIN/rtt_probe" --rounds "$ROUNDS" --qos "$QOS" "$BROKER_URI" "$COUNT" "$ADAPTER_CMD" "$ECHO_TOPIC" \
    "$ECHO_NODELAY_TOPIC") || die "round trips failed: $RTT"
  A_RTT=$(grep -F "topic=$ADAPTER_CMD " <<<"$RTT")
  E_RTT=$(grep -F "topic=$ECHO_TOPIC " <<<"$RTT")
  N_RTT=$(grep -F "topic=$ECHO_NODELAY_TOPIC " <<<"$RTT")
  A_MED=$(field "$A_RTT" median_us); A_P95=$(field "$A_RTT" p95_us)
  E_MED=$(field "$E_RTT" median_us); E_P95=$(field "$E_RTT" p95_us)
  N_MED=$(field "$N_RTT" median_us); N_P95=$(field "$N_RTT" p95_us)
  printf '%-10s %10s %14s %14s %10s %10s\n' "" "adax" "echo" "echo NODELAY" "/echo" "/NODELAY"
  printf '%-10s %7s us %11s us %11s us %10s %10s\n' "median" "$A_MED" "$E_MED" "$N_MED" \
    "$(ratio "$A_MED" "$E_MED")" "$(ratio "$A_MED" "$N_MED")"
  printf '%-10s %7s us %11s us %11s us %10s %10s\n' "95th pct" "$A_P95" "$E_P95" "$N_P95" \
    "$(ratio "$A_P95" "$E_P95")" "$(ratio "$A_P95" "$N_P95")"
  echo "  adax:         $A_RTT"
  echo "  echo:         $E_RTT"
  echo "  echo NODELAY: $N_RTT"
done
echo
echo "adax after the syncs and round trips: peak RSS $(status_kb "$ADAX_PID" VmHWM) kB, private $(private_kb "$ADAX_PID") kB"

# ---- burst ----
BURST=${ADAX_MEASURE_BURST:-10000}
for QOS in 1 0; do
  echo
  echo "== burst of $BURST cmd.app.get_manifest requests at QoS $QOS, sent at once =="
  "$BIN/burst_probe" --qos "$QOS" "$BROKER_URI" "$ADAPTER_CMD" "$BURST" || die "burst failed"
  echo "  lines \"message dropped\" in the adapter's log: $(grep -c 'message dropped' "$TMP/adax.log" || true)"
done
echo "adax after the bursts: peak RSS $(status_kb "$ADAX_PID" VmHWM) kB, RSS $(status_kb "$ADAX_PID" VmRSS) kB"
