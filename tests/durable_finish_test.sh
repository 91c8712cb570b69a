#!/bin/bash
# The finished movie survives a power cut: traced with strace, a run writes
# the temporary movie, syncs it, renames it to the output's name, syncs the
# output's folder, and only then prints "Generated", for a new output and
# over an older one. And a sync that fails (a stand-in preloaded in place of
# fsync and fdatasync) is a failure: "Not support file", with nothing renamed
# when the movie's own sync failed, and no temporary file left behind.
# Skipped (status 77) without strace or ffmpeg.
#
#   tests/durable_finish_test.sh STIRREEL_EXECUTABLE SYNC_FAILS_LIBRARY
set -euo pipefail
stirreel=$(readlink -f "$1")
sync_fails=$(readlink -f "$2")
for program in strace ffmpeg; do
  command -v "$program" > /dev/null || { echo "skipped: no $program"; exit 77; }
done
folder=$(mktemp -d /tmp/durable-finish.XXXXXX)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=160x120:r=10:d=1,scroll=h=0.05" \
  -c:v libx264 -pix_fmt yuv420p clip.mp4
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# line_of PATTERN FILE [tail] : the number of the first (or last) line of FILE
# that matches PATTERN, or nothing.
line_of() {
  { grep -n -E "$1" "$2" || true; } | if [ "${3:-}" = tail ]; then tail -n 1; else head -n 1; fi |
    cut -d: -f1
}

# The order of one traced run, as line numbers of the trace: the last write
# to the temporary movie, its sync, the rename, the folder's sync, and the
# write of "Generated". strace -y names each descriptor's file.
check_order() {
  local case=$1 trace=$2 last_write file_sync rename folder_sync generated
  last_write=$(line_of '^[0-9]+ +(write|pwrite64|writev)\([0-9]+<[^>]*\.unfinished-' "$trace" tail)
  file_sync=$(line_of '^[0-9]+ +f(data)?sync\([0-9]+<[^>]*\.unfinished-[^>]*>\) += 0' "$trace")
  rename=$(line_of '^[0-9]+ +rename(at2?)?\(.*\.unfinished-.*clip_move\.mov".*= 0' "$trace")
  folder_sync=$(line_of "^[0-9]+ +fsync\\([0-9]+<$folder>\\) += 0" "$trace")
  generated=$(line_of '^[0-9]+ +write\(1<[^>]*>, "Generated ' "$trace")
  for step in last_write file_sync rename folder_sync generated; do
    [ -n "${!step}" ] || { fail "$case: no $step in the trace"; return; }
  done
  if [ "$last_write" -lt "$file_sync" ] && [ "$file_sync" -lt "$rename" ] &&
     [ "$rename" -lt "$folder_sync" ] && [ "$folder_sync" -lt "$generated" ]; then
    echo "ok   $case: last write (line $last_write), file sync ($file_sync), rename ($rename), folder sync ($folder_sync), \"Generated\" ($generated)"
  else
    fail "$case: out of order: last write $last_write, file sync $file_sync, rename $rename, folder sync $folder_sync, Generated $generated"
  fi
}

for case in "a new output" "over an older output"; do
  [ "$case" = "a new output" ] && rm -f clip_move.mov
  [ "$case" = "over an older output" ] && [ -f clip_move.mov ]
  # LeakSanitizer cannot work under ptrace; the untraced runs below keep it.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -y -qq -s 64 -o trace.txt \
    -e trace=write,pwrite64,writev,fsync,fdatasync,rename,renameat,renameat2 \
    "$stirreel" clip.mp4 > lines.txt
  [ "$(tail -n 1 lines.txt)" = "Generated ./clip_move.mov" ] || fail "$case: $(tail -n 1 lines.txt)"
  check_order "$case" trace.txt
done

# A failed sync. A sanitizer runtime in the program must not insist on
# coming first among the preloaded libraries.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
echo "older movie" > clip_move.mov
for which in file folder; do
  failures_before=$failures
  before=$(cat clip_move.mov)
  STIRREEL_SYNC_FAILS=$which LD_PRELOAD=$sync_fails "$stirreel" clip.mp4 > lines.txt
  last=$(tail -n 1 lines.txt)
  [ "$last" = "Not support file" ] || fail "the $which's sync failed, yet the last line is \"$last\""
  leftovers=$(find . -name '.*unfinished-*' | wc -l)
  [ "$leftovers" -eq 0 ] || fail "the $which's sync failed and left $leftovers temporary files"
  if [ "$which" = file ]; then
    [ "$(cat clip_move.mov)" = "$before" ] || fail "the movie's sync failed, yet it was renamed"
  else
    # Renamed, but not known to be durable: reported all the same.
    [ "$(head -c 11 clip_move.mov)" != "older movie" ] || fail "the folder's sync failed before the rename"
  fi
  [ "$failures" -gt "$failures_before" ] || echo "ok   the $which's sync fails with EIO: \"$last\""
done

[ "$failures" -eq 0 ]
