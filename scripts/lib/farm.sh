# The local services a client run needs, for scripts/demo and scripts/tour
# (sourced, not run): a seeded local exchange with its identity sites and an
# upgrade site that offers a newer signed build, the companion dialer in its
# simulation, a publisher key made for the run and the deployment file that
# points the client at all of them.
#
#   farm_start BUILD WORK A1 A2 A3
#       BUILD: the build folder (wmqpt, wmqpt-exchange, wmqpt-dialer built);
#       WORK: an empty folder for the run; A1..A3: the farm's loopback
#       addresses (A1 the service host). Sets farm_deploy (the deployment
#       file), farm_home (the client's settings folder), farm_client (a copy
#       of wmqpt that the upgrade may replace, in the folder farm_bin) and
#       farm_client_build (its build number), and exports XDG_RUNTIME_DIR
#       (the dialer's folder). Returns non-zero with a message on failure.
#   farm_wait_relay CLIENT
#       Call when the client started as CLIENT (farm_client) has ended: when
#       accepting the newer build handed over to the upgrade's relay, the
#       relay's processes (the downloaded copy beside CLIENT, then CLIENT
#       started again as the newer build) run on from CLIENT's folder. Waits
#       until none of them runs and says what happened (the build now
#       installed, or a relay that ended without installing it). Says nothing
#       when no relay ran.
#   farm_stop
#       Stops what farm_start started and a client the relay left running
#       (call it from an EXIT trap).
#
# The farm is three wmqpt-exchange processes over one database file in WORK
# (WMQPT_FARM=members, the default), each on its own address and handing out
# the whole farm at login: stopping one member leaves the others serving the
# same board, so the client's fail-over meets a server that really died. The
# identity and upgrade sites run on every member; the deployment file points
# at A1's. WMQPT_FARM=one runs one process listening on the three addresses
# instead (no file; stopping it stops the farm). With members:
#   farm_member_stop N [SIGNAL]
#       Stops member N (1..3) with SIGNAL (default KILL: it dies without a
#       word, as a crashed server does).
#   farm_member_start N
#       Starts member N again over the same file and waits until it serves.
#   farm_serve DIR PID
#       Carries out what a tour asks of the farm (wmqpt-tour --farm-control
#       DIR) until process PID ends: each request DIR/N.request (N counts
#       from 1) is one line, "stop ADDRESS" (the member on that address
#       dies), "stop all", "start all" (the members not running start again)
#       or "publish" (someone else publishes a freight offer on the board of
#       杭州, through wmqpt-cli); DIR/N.done tells that it is done. Runs in
#       the calling shell, so farm_stop stops the members it starts.
# The logs: WORK/exchange.log (one process), WORK/exchange-A.log per member.

farm_pids=()
farm_mode=
farm_exchange_args=()
farm_member_addresses=()
farm_member_pids=()
farm_work=
farm_bin=

# The processes of this user that run a program of folder BIN, by their
# executable (still matched once the relay replaced or deleted the file: the
# link then ends in " (deleted)").
farm_relay_pids() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$1/*" 2>/dev/null | cut -d/ -f3 || true
}

# The build number of an executable's version record (empty without one).
farm_build_of() {
  local offset
  offset=$(farm_record_offset "$1")
  [ -n "$offset" ] && od -An -tu2 -j $((offset + 14)) -N2 "$1" | tr -d ' '
}

farm_wait_relay() {
  local client=$1 bin=${1%/*} pids seen= before after empty=0
  before=${farm_client_build:-}
  # Each process of the relay starts the next one before it ends, so one of
  # them always runs; but a scan of /proc that a hand-over overtakes can miss
  # both (the one that ends, the one not yet listed). Only one hand-over
  # follows the client's end: two empty scans in a row mean the relay is over.
  while [ "$empty" -lt 2 ]; do
    pids=$(farm_relay_pids "$bin")
    if [ -z "$pids" ]; then
      empty=$((empty + 1))
      continue
    fi
    empty=0
    if [ -z "$seen" ]; then
      echo "The client handed over to the upgrade's relay (process $(echo $pids)); waiting for the"
      echo "newer build it starts, until it is closed."
      seen=1
    fi
    sleep 0.3
  done
  [ -n "$seen" ] || return 0
  after=$(farm_build_of "$client" 2>/dev/null || true)
  if [ -n "$after" ] && [ "$after" != "$before" ]; then
    echo "The upgrade installed build $after${before:+ in place of build $before}; the new client has ended."
  else
    echo "The upgrade's relay ended without installing a newer build${before:+ (build $before is installed)}."
    if [ -n "${farm_home:-}" ] && [ -f "$farm_home/wmqpt.log" ]; then
      echo "The last lines of the client's log:"
      tail -n 5 "$farm_home/wmqpt.log"
    fi
  fi
}

farm_stop() {
  local pid
  if [ -n "$farm_bin" ]; then
    for pid in $(farm_relay_pids "$farm_bin"); do kill "$pid" 2>/dev/null || true; done
  fi
  for pid in "${farm_pids[@]}" "${farm_member_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${farm_pids[@]}" "${farm_member_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  farm_pids=()
  farm_member_pids=()
}

# Waits until the exchange of PID says "ready" in LOG (seeding takes a moment).
farm_wait_ready() {
  local pid=$1 log=$2 i
  for i in $(seq 1 600); do
    grep -q '^ready' "$log" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$log"
      echo "farm: the local exchange did not start"
      return 1
    fi
    sleep 0.1
  done
  echo "farm: the local exchange is not ready after 60 seconds ($log)"
  return 1
}

# Starts member N (1..3) in the background; farm_member_start waits for it.
farm_member_launch() {
  local n=$1 addr=${farm_member_addresses[$(($1 - 1))]}
  "$farm_build/exchange/wmqpt-exchange" "${farm_exchange_args[@]}" --db "$farm_work/exchange.db" \
    --listen "$addr" --farm "$(IFS=,; echo "${farm_member_addresses[*]}")" \
    >"$farm_work/exchange-$addr.log" 2>&1 &
  farm_member_pids[n - 1]=$!
}

farm_member_check() {
  if [ "$farm_mode" != members ]; then
    echo "farm: members can be stopped one at a time only when WMQPT_FARM is members"
    return 1
  fi
  case "$1" in 1 | 2 | 3) ;; *) echo "farm: no member $1 (1..3)"; return 1 ;; esac
}

farm_member_stop() {
  farm_member_check "$1" || return 1
  local pid=${farm_member_pids[$(($1 - 1))]:-}
  [ -n "$pid" ] || return 0
  kill "-${2:-KILL}" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  farm_member_pids[$1 - 1]=
}

farm_member_start() {
  farm_member_check "$1" || return 1
  farm_member_stop "$1" TERM
  local addr=${farm_member_addresses[$(($1 - 1))]}
  # The new log starts empty, so "ready" is this start's.
  : >"$farm_work/exchange-$addr.log"
  farm_member_launch "$1"
  farm_wait_ready "${farm_member_pids[$(($1 - 1))]}" "$farm_work/exchange-$addr.log"
}

farm_serve() {
  local dir=$1 pid=$2 n=1 cmd arg m
  mkdir -p "$dir"
  while kill -0 "$pid" 2>/dev/null; do
    if [ ! -f "$dir/$n.request" ]; then
      sleep 0.05
      continue
    fi
    read -r cmd arg <"$dir/$n.request" || true
    for m in 1 2 3; do
      case "$cmd" in
        stop)
          if [ "$arg" = all ] || [ "$arg" = "${farm_member_addresses[$((m - 1))]}" ]; then farm_member_stop "$m"; fi
          ;;
        start)
          if [ -z "${farm_member_pids[$((m - 1))]:-}" ]; then farm_member_start "$m" >/dev/null; fi
          ;;
      esac
    done
    if [ "$cmd" = publish ]; then farm_publish || true; fi
    : >"$dir/$n.done"
    n=$((n + 1))
  done
}

# Another user (logistics) publishes a freight offer on the board of 杭州.
farm_publish() {
  mkdir -p "$farm_work/cli"
  printf '%s\n' wl2024 | "$farm_build/cli/wmqpt-cli" --deploy "$farm_deploy" --home "$farm_work/cli" \
    --user logistics --password-stdin publish --kind freight --put 杭州 --from 杭州 --to 南京 \
    --goods 钢材 --quantity 30 --extra 回程车 >>"$farm_work/publish.log" 2>&1
}

# The build number of an executable's version record: offset of the record
# in the file, then major, minor, release, build (16-bit little-endian).
farm_record_offset() {
  local hex
  hex=$(objdump -h -j .wmqpt.version "$1" 2>/dev/null | awk '$2 == ".wmqpt.version" { print $6 }')
  [ -n "$hex" ] && echo $((16#$hex))
}

farm_start() {
  local build=$1 work=$2 a1=$3 a2=$4 a3=$5
  mkdir -p "$work/home" "$work/upgrade" "$work/keys" "$work/run" "$work/bin"
  chmod 700 "$work/run"
  export XDG_RUNTIME_DIR=$work/run

  # A publisher key for this run only (no private key is ever kept), and the
  # newer build the upgrade site offers: the client with its build number
  # one higher, signed with that key.
  if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$work/keys/publisher.key" -out "$work/keys/publisher.pem" \
      -subj "/CN=WM Freight Exchange demo publisher" -days 2 >"$work/keys/openssl.log" 2>&1; then
    cat "$work/keys/openssl.log"
    echo "farm: could not make the publisher key"
    return 1
  fi
  cp "$build/client/wmqpt" "$work/bin/wmqpt"
  farm_bin=$work/bin
  farm_client=$work/bin/wmqpt
  local offset current newer
  offset=$(farm_record_offset "$build/client/wmqpt")
  if [ -z "$offset" ]; then
    echo "farm: $build/client/wmqpt has no version record"
    return 1
  fi
  current=$(od -An -tu2 -j $((offset + 14)) -N2 "$build/client/wmqpt" | tr -d ' ')
  farm_client_build=$current
  newer=$(((current + 1) % 65536))
  cp "$build/client/wmqpt" "$work/upgrade/radod.exe"
  printf "\\$(printf '%03o' $((newer & 255)))\\$(printf '%03o' $((newer >> 8)))" |
    dd of="$work/upgrade/radod.exe" bs=1 seek=$((offset + 14)) conv=notrunc status=none
  scripts/sign-release "$work/keys/publisher.key" "$work/keys/publisher.pem" "$work/upgrade/radod.exe"
  # First line: the least build that may keep running; second: the latest.
  printf '0\r\n%d\r\n' "$newer" >"$work/upgrade/wmqptvi.txt"

  cat >"$work/wmqpt.deploy" <<EOF
# The local exchange of this run (see app/uDeploy.h for every key).
service.host = $a1
service.servers = $a2,$a3
diag.servers = $a1,$a2,$a3
diag.dns_server = $a1
idcheck.host_chinanet = $a1:6288
idcheck.host_cnc = $a1:6288
upgrade.certificate = $work/keys/publisher.pem
EOF
  farm_deploy=$work/wmqpt.deploy
  farm_home=$work/home

  farm_build=$build
  farm_work=$work
  farm_mode=${WMQPT_FARM:-members}
  farm_exchange_args=(--seed demo --upgrade-dir "$work/upgrade" --idcheck)
  case "$farm_mode" in
    one)
      "$build/exchange/wmqpt-exchange" "${farm_exchange_args[@]}" --listen "$a1,$a2,$a3" \
        >"$work/exchange.log" 2>&1 &
      farm_pids+=($!)
      farm_wait_ready "$!" "$work/exchange.log" || return 1
      ;;
    members)
      # All three at once: the first to open the new file seeds it, the
      # others wait for the seed and serve it as it is.
      farm_member_addresses=("$a1" "$a2" "$a3")
      local n
      for n in 1 2 3; do farm_member_launch "$n"; done
      for n in 1 2 3; do
        farm_wait_ready "${farm_member_pids[$((n - 1))]}" "$work/exchange-${farm_member_addresses[$((n - 1))]}.log" ||
          return 1
      done
      ;;
    *)
      echo "farm: WMQPT_FARM is members or one, not \"$farm_mode\""
      return 1
      ;;
  esac
  "$build/dialer/wmqpt-dialer" --simulate 1,2,3,4 >"$work/dialer.log" 2>&1 &
  farm_pids+=($!)
  local dialer=$!
  local i
  for i in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/KPH" ] && break
    if ! kill -0 "$dialer" 2>/dev/null; then
      cat "$work/dialer.log"
      echo "farm: the dialer did not start"
      return 1
    fi
    sleep 0.1
  done
  if [ ! -S "$XDG_RUNTIME_DIR/KPH" ]; then
    echo "farm: the dialer's socket did not appear after 10 seconds"
    return 1
  fi
}
