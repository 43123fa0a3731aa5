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
#       of wmqpt that the upgrade may replace) and exports XDG_RUNTIME_DIR
#       (the dialer's folder). Returns non-zero with a message on failure.
#   farm_stop
#       Stops what farm_start started (call it from an EXIT trap).

farm_pids=()

farm_stop() {
  local pid
  for pid in "${farm_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${farm_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  farm_pids=()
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
  cp "$build/app/wmqpt" "$work/bin/wmqpt"
  farm_client=$work/bin/wmqpt
  local offset current newer
  offset=$(farm_record_offset "$build/app/wmqpt")
  if [ -z "$offset" ]; then
    echo "farm: $build/app/wmqpt has no version record"
    return 1
  fi
  current=$(od -An -tu2 -j $((offset + 14)) -N2 "$build/app/wmqpt" | tr -d ' ')
  newer=$(((current + 1) % 65536))
  cp "$build/app/wmqpt" "$work/upgrade/radod.exe"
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

  "$build/exchange/wmqpt-exchange" --seed demo --listen "$a1,$a2,$a3" --upgrade-dir "$work/upgrade" \
    --idcheck >"$work/exchange.log" 2>&1 &
  farm_pids+=($!)
  "$build/dialer/wmqpt-dialer" --simulate 1,2,3,4 >"$work/dialer.log" 2>&1 &
  farm_pids+=($!)
  # Seeding takes a moment; the exchange says "ready" when it serves.
  local i
  for i in $(seq 1 600); do
    grep -q '^ready' "$work/exchange.log" && break
    if ! kill -0 "${farm_pids[0]}" 2>/dev/null; then
      cat "$work/exchange.log"
      echo "farm: the local exchange did not start"
      return 1
    fi
    sleep 0.1
  done
  if ! grep -q '^ready' "$work/exchange.log"; then
    echo "farm: the local exchange is not ready after 60 seconds"
    return 1
  fi
  for i in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/KPH" ] && break
    if ! kill -0 "${farm_pids[1]}" 2>/dev/null; then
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
