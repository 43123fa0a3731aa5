#!/usr/bin/env bash
# The client's interactive paths on a handheld-class processor: the client
# (bench_interactive: the client's own run with a person who times each path
# from the input to the painted result) against a local exchange farm on
# loopback, with and without its CPU share capped to a tenth of one core,
# in alternating rounds of one run. The exchange is never capped (it stands
# for the real exchange's servers). Run through `scripts/bench interactive`.
#
#   WMQPT_BENCH_ROUNDS       rounds of (bare window, client) x (uncapped, capped); default 3
#   WMQPT_BENCH_REPEAT       each path's repeats in one client run; default 3
#   WMQPT_BENCH_IDLE         seconds the board is left alone for the idle CPU; default 30
#   WMQPT_BENCH_QUOTA        the cap, in per cent of one core; default 10
#   WMQPT_BENCH_BUILD        a configured build folder to use (default build-bench-gui, a release
#                            build made here)
#
# The cap: a cgroup CPU quota (cgroup v2 cpu.max, else v1 cpu.cfs_quota_us)
# when one can be made; else a duty-cycle throttle (the process is stopped
# for 90 ms of every 100 ms with SIGSTOP/SIGCONT), which the table names.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${WMQPT_BENCH_BUILD:-build-bench-gui}
rounds=${WMQPT_BENCH_ROUNDS:-3}
repeat=${WMQPT_BENCH_REPEAT:-3}
idle=${WMQPT_BENCH_IDLE:-30}
quota=${WMQPT_BENCH_QUOTA:-10}

# A folder given is used as it is configured.
if [ -z "${WMQPT_BENCH_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWMQPT_TESTS=OFF -DWMQPT_GUI=ON >/dev/null
fi
cmake --build "$build" --target bench_interactive bench_minimal_window wmqpt wmqpt-exchange wmqpt-dialer >/dev/null

# shellcheck source=scripts/lib/farm.sh
source scripts/lib/farm.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/wmqpt-bench-XXXXXX")
cgroup=
cleanup() {
  farm_stop
  if [ -n "$cgroup" ]; then
    # Whatever still runs in the group goes back to the root first.
    while read -r pid; do echo "$pid" >"${cgroup%/*}/cgroup.procs" 2>/dev/null || true; done \
      <"$cgroup/cgroup.procs" 2>/dev/null || true
    rmdir "$cgroup" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The cap: a group of our own with the quota, or the throttle.
cap="duty cycle (SIGSTOP/SIGCONT, ${quota} ms of 100 ms)"
period=100000
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers &&
  mkdir "/sys/fs/cgroup/wmqpt-bench-$$" 2>/dev/null; then
  cgroup=/sys/fs/cgroup/wmqpt-bench-$$
  if echo "$((period * quota / 100)) $period" >"$cgroup/cpu.max" 2>/dev/null; then
    cap="cgroup v2 cpu.max $((period * quota / 100)) $period"
  else
    rmdir "$cgroup"
    cgroup=
  fi
fi
if [ -z "$cgroup" ] && [ -d /sys/fs/cgroup/cpu ] && mkdir "/sys/fs/cgroup/cpu/wmqpt-bench-$$" 2>/dev/null; then
  cgroup=/sys/fs/cgroup/cpu/wmqpt-bench-$$
  if echo "$period" >"$cgroup/cpu.cfs_period_us" 2>/dev/null &&
    echo "$((period * quota / 100))" >"$cgroup/cpu.cfs_quota_us" 2>/dev/null; then
    cap="cgroup v1 cpu.cfs_quota_us $((period * quota / 100)) of $period"
  else
    rmdir "$cgroup"
    cgroup=
  fi
fi

# run CAPPED OUT PROGRAM ARGS...: runs the program (capped or not) with the
# start mark set just before it starts, its standard output into OUT.
run() {
  local capped=$1 out=$2
  shift 2
  if [ "$capped" = no ]; then
    WMQPT_BENCH_T0_NS=$(date +%s%N) "$@" >"$out" 2>>"$work/errors.log"
  elif [ -n "$cgroup" ]; then
    # The shell joins the group, sets the mark and becomes the program.
    sh -c 'echo $$ >"$1/cgroup.procs"; shift; WMQPT_BENCH_T0_NS=$(date +%s%N) exec "$@"' \
      sh "$cgroup" "$@" >"$out" 2>>"$work/errors.log"
  else
    WMQPT_BENCH_T0_NS=$(date +%s%N) "$@" >"$out" 2>>"$work/errors.log" &
    local pid=$! on off
    on=$(printf '0.%03d' "$((quota * 10))")
    off=$(printf '0.%03d' "$(((100 - quota) * 10))")
    while kill -0 "$pid" 2>/dev/null; do
      kill -STOP "$pid" 2>/dev/null || break
      sleep "$off"
      kill -CONT "$pid" 2>/dev/null || break
      sleep "$on"
    done
    wait "$pid"
  fi
}

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
farm_start "$build" "$work" 127.0.0.91 127.0.0.92 127.0.0.93
client=("$build/bench/bench_interactive" --home "$farm_home" --deploy "$farm_deploy" --size 480x640)

echo "interactive paths: the client against a local exchange on loopback; the cap: $cap"
echo "warming up (the first login of a day: the weekly upgrade check, the disclaimer)"
if ! run no "$work/warm-up.txt" "${client[@]}" --warm-up; then
  cat "$work/errors.log"
  echo "bench interactive: the warm-up run failed"
  exit 1
fi
# The measured runs are a daily user's: the installation's first day lies behind.
"${client[@]}" --past-first-day

for r in $(seq 1 "$rounds"); do
  for capped in no yes; do
    run "$capped" "$work/window-$capped-$r.txt" "$build/bench/bench_minimal_window"
    echo "round $r, $( [ "$capped" = yes ] && echo capped || echo uncapped): the client"
    if ! run "$capped" "$work/client-$capped-$r.txt" "${client[@]}" --repeat "$repeat" --idle-seconds "$idle"; then
      cat "$work/errors.log"
      echo "bench interactive: a client run failed (round $r, capped: $capped)"
      exit 1
    fi
  done
done

# The table: each path's median over every run and repeat, uncapped and
# capped, their ratio; the start beside the bare window's.
python3 - "$work" "$quota" <<'EOF'
import glob, statistics, sys
work, quota = sys.argv[1], int(sys.argv[2])
def load(kind, capped):
    paths = {}
    for f in glob.glob(f"{work}/{kind}-{capped}-*.txt"):
        for line in open(f):
            w = line.split()
            if len(w) == 3 and w[0] == "path":
                paths.setdefault(w[1], []).append(float(w[2]))
            elif len(w) == 3 and w[0] == "path_cpu":
                paths.setdefault("cpu:" + w[1], []).append(float(w[2]))
            elif len(w) == 2 and w[0] == "idle_cpu_s_per_hour":
                paths.setdefault("idle_cpu_s_per_hour", []).append(float(w[1]))
    return {k: statistics.median(v) for k, v in paths.items()}
free, capped = load("client", "no"), load("client", "yes")
wfree, wcapped = load("window", "no"), load("window", "yes")
order = ["start_to_login", "login_to_board", "tap_to_telephone", "older_page",
         "search_to_first_page", "publish_to_answer", "identity_check_to_answer"]
print(f"{'path':28} {'uncapped ms':>12} {'capped ms':>12} {'ratio':>8} {'CPU ms':>7}  goal at the cap")
for p in order:
    if p not in free or p not in capped:
        print(f"{p:28} missing"); continue
    goal = "<= 100 ms" if p != "start_to_login" else "<= 1.2x the bare window"
    mark = ""
    if p != "start_to_login":
        mark = "met" if capped[p] <= 100 else "MISSED"
    cpu = free.get("cpu:" + p)
    cpu = f"{cpu:7.1f}" if cpu is not None else f"{'-':>7}"
    print(f"{p:28} {free[p]:12.1f} {capped[p]:12.1f} {capped[p] / free[p]:7.2f}x {cpu}  {goal} {mark}")
w = "start_to_window"
if w in wfree and w in wcapped and "start_to_login" in capped:
    print(f"{'bare window start':28} {wfree[w]:12.1f} {wcapped[w]:12.1f} {wcapped[w] / wfree[w]:7.2f}x")
    r = capped["start_to_login"] / wcapped[w]
    print(f"start to login / bare window at the cap: {r:.2f}x (goal <= 1.2x: {'met' if r <= 1.2 else 'MISSED'});"
          f" uncapped {free['start_to_login'] / wfree[w]:.2f}x")
i = "idle_cpu_s_per_hour"
if i in free and i in capped:
    scaled = capped[i] * 100 / quota
    print(f"idle CPU per hour: {free[i]:.3f} s uncapped, {capped[i]:.3f} s capped; at a tenth of a core that is"
          f" {scaled:.2f} s of the handheld's time (goal <= 1 s: {'met' if scaled <= 1 else 'MISSED'})")
print("CPU ms: the whole process's CPU over the path, uncapped (at the cap every 10 ms of it costs a 100 ms period)")
print("absolute times depend on this machine; the ratios are of the same run")
EOF
