#!/bin/bash
# The job-array script on a real one-node Slurm cluster that this test starts
# and stops itself: munged, slurmctld and slurmd run as its children from a
# generated configuration in a temporary folder, on free local ports, and
# nothing outside that folder changes. Needs root (slurmd runs jobs as their
# users) and Debian's slurmctld, slurmd, slurm-client and munge; skipped
# (status 77) without them.
#
#   tests/slurm_array_test.sh STIRREEL_EXECUTABLE
set -euo pipefail

stirreel=$(readlink -f "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
array_script=$here/deploy/slurm/stirreel-array.sbatch
submit=$here/deploy/slurm/submit

if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
for program in munged slurmctld slurmd sbatch ffmpeg ffprobe /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "skipped: no $program"; exit 77; }
done

# A short folder name: the munge socket's path must stay under 108 bytes.
top=$(mktemp -d /tmp/slurm-test.XXXXXX)
chmod 0711 "$top"
daemons=()
client() { timeout 20 "$@"; }

cleanup() {
  set +e
  if [ -n "${SLURM_CONF:-}" ] && [ -f "$SLURM_CONF" ]; then
    client scancel --user=root >/dev/null 2>&1
    for _ in $(seq 30); do
      [ -z "$(client squeue -h -o %i 2>/dev/null)" ] && break
      sleep 1
    done
  fi
  # TERM by process id; a slurmd that lost its controller ignores TERM.
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 10); do
    alive=0
    for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.5
  done
  for pid in "${daemons[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  if [ "${keep_on_failure:-0}" -eq 1 ]; then
    echo "left for inspection: $top"
  else
    rm -rf "$top"
  fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$top"/*.log; do echo "== $log"; tail -n 20 "$log"; done
  keep_on_failure=${STIRREEL_KEEP_TEST_FOLDER:-0}
  exit 1
}

echo "== munge"
mkdir -m 0711 "$top/munge"
head -c 1024 /dev/urandom > "$top/munge/munge.key"
chmod 0400 "$top/munge/munge.key"
munge_socket=$top/munge/sock
munged -F --force --key-file="$top/munge/munge.key" --socket="$munge_socket" \
  --pid-file="$top/munge/munged.pid" --seed-file="$top/munge/seed" \
  --log-file="$top/munged.log" > "$top/munged.out" 2>&1 &
daemons+=($!)
for _ in $(seq 50); do [ -S "$munge_socket" ] && break; sleep 0.1; done
[ -S "$munge_socket" ] || fail "munged did not start"

echo "== slurm.conf"
read -r controller_port node_port < <(/usr/bin/python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')
host=$(hostname -s)
mkdir -p "$top/state" "$top/spool"
: > "$top/plugstack.conf"
# The cluster tracks processes without cgroups (proctrack/linuxproc,
# task/none). Slurm 24 and later still look for cgroups at slurmd's start
# and give up on a machine that mounts both versions; they can be told to
# leave cgroups alone, which Slurm 22.05 cannot be told (nor needs).
slurm_major=$(slurmd -V | sed -n -E 's/^slurm[^0-9]*([0-9]+)\..*/\1/p')
if [ "${slurm_major:-0}" -ge 24 ]; then
  echo "CgroupPlugin=disabled" > "$top/cgroup.conf"
fi
cat > "$top/slurm.conf" <<CONF
ClusterName=stirreeltest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$munge_socket
CredType=cred/munge
StateSaveLocation=$top/state
SlurmdSpoolDir=$top/spool
SlurmctldPidFile=$top/slurmctld.pid
SlurmdPidFile=$top/slurmd.pid
SlurmctldLogFile=$top/slurmctld.log
SlurmdLogFile=$top/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$top/jobcomp.txt
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
KillWait=5
MailProg=/bin/true
PlugStackConfig=$top/plugstack.conf
ReturnToService=2
MpiDefault=none
# Small, so that the list below needs two arrays.
MaxArraySize=5
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$top/slurm.conf

echo "== slurmctld and slurmd"
slurmctld -D -i > "$top/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -N "$host" > "$top/slurmd.out" 2>&1 &
daemons+=($!)
for _ in $(seq 60); do
  state=$(client sinfo -h -o %T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.5
done
[ "$state" = idle ] || fail "the node did not become idle (state: ${state:-none})"

echo "== clips"
work=$top/work
mkdir -p "$work/rel" "$top/elsewhere/sub"
make_clip() {  # PATH SECONDS
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=160x120:r=25:d=$2" \
    -c:v mpeg4 -q:v 3 "$1"
}
make_clip "$work/plain.mp4" 1
make_clip "$work/with spaces.mp4" 1
make_clip "$work/ünïcødé 映像.mp4" 1
make_clip "$top/elsewhere/sub/deep.mp4" 1
make_clip "$work/rel/clip.mp4" 1
echo "not a video" > "$work/notes.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=640x360:r=25:d=240" \
  -c:v mpeg4 -q:v 5 "$work/long.mp4"
# Relative lines are read against the submit folder; one line ends in CR.
printf '%s\n' "plain.mp4" "with spaces.mp4" "ünïcødé 映像.mp4" "$top/elsewhere/sub/deep.mp4" \
  "rel/clip.mp4" "notes.mp4" "missing.mp4" > "$work/list.txt"
printf 'long.mp4\r' >> "$work/list.txt"  # and no line break at the end
outputs=("$work/plain_move.mov" "$work/with spaces_move.mov" "$work/ünïcødé 映像_move.mov"
         "$top/elsewhere/sub/deep_move.mov" "$work/rel/clip_move.mov")

# The state of every task of the jobs in $@, as "line state" pairs, from the
# job completion log (a cluster's users would ask sacct).
task_states() {
  /usr/bin/python3 - "$top/jobcomp.txt" "$@" <<'PY'
import sys
log, jobs = sys.argv[1], sys.argv[2:]
first_line = {job: 1 + 4 * i for i, job in enumerate(jobs)}
states = {}
for line in open(log):
    fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
    job = fields.get("ArrayJobId")
    if job in first_line:
        states[first_line[job] + int(fields["ArrayTaskId"]) - 1] = fields["JobState"]
for number in sorted(states):
    print(number, states[number])
PY
}
# The five clips complete, the two bad lines fail, and the long clip's task
# ends as given.
expect_states() {  # LONG_CLIP_STATE JOB...
  local long_state=$1
  shift
  local states
  states=$(task_states "$@")
  echo "$states"
  [ "$states" = $'1 COMPLETED\n2 COMPLETED\n3 COMPLETED\n4 COMPLETED\n5 COMPLETED\n6 FAILED\n7 FAILED\n8 '"$long_state" ] ||
    fail "task states:"$'\n'"$states"
}
wait_for_jobs() {
  for _ in $(seq 240); do
    [ -z "$(client squeue -h -o %i)" ] && return 0
    sleep 0.5
  done
  fail "jobs still queued: $(client squeue -h)"
}
frames_of() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1"
}

echo "== first submission"
cd "$work"
mapfile -t jobs < <(STIRREEL=$stirreel "$submit" list.txt --cpus-per-task=1 --mem=0)
[ "${#jobs[@]}" -eq 2 ] || fail "expected two arrays for eight lines, got: ${jobs[*]}"
# Cancel the long clip's task once it is under way.
long_log=$work/stirreel-logs/8-long.mp4.log
for _ in $(seq 240); do
  [ -f "$long_log" ] && [ "$(wc -l < "$long_log")" -ge 5 ] && break
  sleep 0.25
done
[ -f "$long_log" ] || fail "the long clip's task never started"
client scancel "${jobs[1]}_4"
wait_for_jobs

expect_states 'CANCELLED' "${jobs[@]}"
for output in "${outputs[@]}"; do
  [ -f "$output" ] || fail "no movie $output"
  log=$(grep -l -F "Generated ./$(basename "$output")" stirreel-logs/*.log | head -n 1)
  [ -n "$log" ] || fail "no log says Generated for $output"
  [ "$(frames_of "$output")" -eq $(($(wc -l < "$log") - 2)) ] || fail "$output: frame count"
done
[ "$(tail -n 1 stirreel-logs/6-notes.mp4.log)" = "Not support file" ] || fail "log of line 6"
[ "$(tail -n 1 stirreel-logs/7-missing.mp4.log)" = "Not support file" ] || fail "log of line 7"
grep -q '^Generated ./long_move.mov$' "$long_log" || fail "the cancelled run did not finish its movie"
[ "$(ls stirreel-logs/done | wc -l)" -eq 5 ] || fail "expected five completion records"

echo "== resubmission: only what is left"
declare -A before
for output in "${outputs[@]}"; do before[$output]=$(stat -c '%i %Y' "$output"); done
: > "$top/jobcomp.txt"
mapfile -t jobs < <(STIRREEL=$stirreel "$submit" list.txt --cpus-per-task=1 --mem=0)
wait_for_jobs
expect_states 'COMPLETED' "${jobs[@]}"
for output in "${outputs[@]}"; do
  [ "$(stat -c '%i %Y' "$output")" = "${before[$output]}" ] || fail "$output was converted again"
done
[ "$(tail -n 1 "$long_log")" = "Generated ./long_move.mov" ] || fail "the long clip was not converted"
[ "$(frames_of "$work/long_move.mov")" -eq $(($(wc -l < "$long_log") - 2)) ] ||
  fail "long_move.mov: frame count"
[ "$(ls stirreel-logs/done | wc -l)" -eq 6 ] || fail "expected six completion records"
for log in stirreel-logs/*.log; do echo "$log: $(tail -n 1 "$log")"; done
echo "all passed"
