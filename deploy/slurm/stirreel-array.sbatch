#!/bin/sh
# stirreel over a list of clips, one Slurm array task per line of the list.
#
#   deploy/slurm/submit LIST [sbatch options]     submits every line of LIST
#   SLURM_ARRAY_TASK_ID=3 sh stirreel-array.sbatch LIST   line 3, without Slurm
#
# LIST holds one clip path a line, absolute or relative to the folder the job
# was submitted from (spaces and non-ASCII letters are fine; a trailing CR is
# dropped). Each task converts the clip of its line in the clip's own folder,
# writes stirreel's lines to stirreel-logs/ in the submit folder, and records a
# finished conversion there too, so that a resubmitted array skips it. A task
# succeeds only when stirreel said "Generated" and no stop signal (time limit,
# scancel, preemption) reached it; failed and stopped tasks exit non-zero.
#
# Edit the defaults below to suit your clips and cluster. Measured on 2-core
# x86_64: a second CPU makes a run 1.5 times as fast (stirreel decodes,
# compares and encodes side by side), and busy 1080p footage converts at about
# twice real time, in 120 MiB (4K needs about four times that). One hour thus
# covers clips of up to about two hours of 1080p.
#SBATCH --job-name=stirreel
#SBATCH --time=01:00:00
#SBATCH --mem=1G
#SBATCH --cpus-per-task=2
#SBATCH --output=slurm-%A_%a.out

set -u

fail() {
  echo "stirreel-array: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: stirreel-array.sbatch LIST"
[ -n "${SLURM_ARRAY_TASK_ID:-}" ] || fail "SLURM_ARRAY_TASK_ID is not set (run through sbatch --array)"
# Under Slurm this script runs from a spooled copy: paths are taken against the
# folder the job was submitted from, never against the script's own place.
submit_dir=${SLURM_SUBMIT_DIR:-$(pwd)}
absolute() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$submit_dir" "$1" ;;
  esac
}

list=$(absolute "$1")
[ -r "$list" ] || fail "cannot read the list $list"
# A list longer than the cluster's array limit is submitted as several
# arrays, each told which line its index 1 stands for.
line_number=$((${STIRREEL_FIRST_LINE:-1} + SLURM_ARRAY_TASK_ID - 1))
clip=$(sed -n "${line_number}{p;q;}" "$list" | tr -d '\r')
[ -n "$clip" ] || fail "line $line_number of $list is empty or missing"
clip=$(absolute "$clip")
clip_dir=$(dirname -- "$clip")
clip_name=$(basename -- "$clip")

stirreel=${STIRREEL:-stirreel}
case $stirreel in
  */*) stirreel=$(absolute "$stirreel") ;;
esac
command -v "$stirreel" >/dev/null 2>&1 || fail "stirreel not found (put it on PATH or set STIRREEL)"

logs=$submit_dir/stirreel-logs
mkdir -p "$logs/done" || fail "cannot create $logs"
# Log names keep to the file system's 255 bytes, cut on a character boundary.
short_name=$(printf '%s' "$clip_name" | head -c 200 | iconv -c -f UTF-8 -t UTF-8)
log=$logs/$line_number-$short_name.log
# One completion record per clip, named after its full path.
record=$logs/done/$(printf '%s' "$clip" | cksum | cut -d ' ' -f 1).done

if [ -f "$record" ]; then
  recorded_clip=$(sed -n 1p "$record")
  recorded_output=$(sed -n 2p "$record")
  if [ "$recorded_clip" = "$clip" ] && [ -f "$recorded_output" ] && [ "$recorded_output" -nt "$clip" ]; then
    echo "skipped: $clip was converted to $recorded_output" >> "$log"
    exit 0
  fi
  rm -f "$record"
fi

# A stop signal lets stirreel finish its movie (Slurm signals it too), but
# the task is then not complete: nothing is recorded and it fails.
stopped=
trap 'stopped=${stopped:-TERM}' TERM
trap 'stopped=${stopped:-INT}' INT
trap 'stopped=${stopped:-HUP}' HUP

cd "$clip_dir" 2>/dev/null || { echo "cannot enter $clip_dir" > "$log"; fail "cannot enter $clip_dir"; }
"$stirreel" "$clip_name" > "$log" 2>&1 &
pid=$!
# wait returns early when a trapped signal arrives; wait again until the
# program itself has ended.
while :; do
  wait "$pid"
  status=$?
  kill -0 "$pid" 2>/dev/null || break
done

last=$(tail -n 1 "$log")
if [ -n "$stopped" ]; then
  echo "stirreel-array: stopped by SIG$stopped, not recorded: $clip" >&2
  case $stopped in
    HUP) exit 129 ;;
    INT) exit 130 ;;
    *) exit 143 ;;
  esac
fi
case $status:$last in
  "0:Generated "*) ;;
  *) fail "$clip: ${last:-no output} (status $status)" ;;
esac

output=${last#Generated }
output=$clip_dir/${output#./}
printf '%s\n%s\n' "$clip" "$output" > "$record.part" && mv "$record.part" "$record"
