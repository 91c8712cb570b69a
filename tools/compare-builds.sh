# Shared by the checks that run another target's or release's build of
# stirreel and compare it with this machine's (tools/check-windows,
# tools/check-arm64, tools/check-deb). Sourced, not run; needs ffmpeg and ffprobe.

# probe MOVIE : what the checks compare of a movie: container, brand, codec
# tag, frame rate and the frames FFmpeg can decode, one sorted line each.
probe() {
  ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries format=format_name:format_tags=major_brand:stream=codec_tag_string,r_frame_rate,nb_read_frames \
    -of default=nw=1 "$1" | sort
}

# movie_matches LINES MOVIE REFERENCE : true when MOVIE, written by a run that
# printed LINES ("True", a line per kept frame, "Generated ..."), probes as
# REFERENCE does (the same movie of this machine's build) and is a QuickTime
# movie; and, when frames were kept, mp4v at 3 fps with one frame per line.
movie_matches() {
  local lines=$1 movie kept
  movie=$(probe "$2")
  kept=$(($(wc -l <<< "$lines") - 2))
  [ "$movie" = "$(probe "$3")" ] && grep -q '^TAG:major_brand=qt' <<< "$movie" || return 1
  [ "$kept" -gt 0 ] || return 0
  grep -q -x -e 'codec_tag_string=mp4v' <<< "$movie" &&
    grep -q -x -e 'r_frame_rate=3/1' <<< "$movie" &&
    grep -q -x -e "nb_read_frames=$kept" <<< "$movie"
}

# kept_frames SCORES : from what tests/decoded_frames printed for a video
# ("index score" for every frame after the first), the frames a run keeps
# (scores above 5) as an expression of ffmpeg's select filter: "0" when none.
kept_frames() {
  awk 'function range() { return "between(n\\," first "\\," last ")" }
       $2 > 5 {
         if (started && $1 == last + 1) { last = $1; next }
         if (started) expression = expression range() "+"
         started = 1; first = $1; last = $1
       }
       END { print started ? expression range() : "0" }' "$1"
}

# psnr MOVIE VIDEO [FILTER] : how close MOVIE's pictures are to VIDEO's as
# the ffmpeg program shows them (turned and mirrored by a display matrix, as
# in a player; decoded on one thread, as stirreel decodes damaged video),
# passed through FILTER first, frame by frame in order: the PSNR in dB of
# each frame, a line each, 99 for identical pictures.
psnr() {
  ffmpeg -nostdin -v error -i "$1" -threads 1 -i "$2" -lavfi \
    "[0:v]settb=1/3,setpts=N[a];[1:v]${3:+$3,}settb=1/3,setpts=N[b];[a][b]psnr=shortest=1:stats_file=-" \
    -f null - 2> /dev/null |
    sed -n 's/.* psnr_avg:\([^ ]*\) .*/\1/p' | sed 's/^inf$/99/'
}

# one_thread_pictures VIDEO OUT : VIDEO's frames as FFmpeg decodes them on
# one thread, each picture let go before the next decodes (this machine's
# release build of tests/one_thread_decode), in OUT as the decoder gave them
# (FFV1 in Matroska), for psnr. The yardstick for a damaged video's pictures:
# where a damaged frame cannot be wholly decoded, the ffmpeg program of FFmpeg
# 6.1 and later shows it otherwise from run to run, even on one thread. Not
# turned by a display matrix.
one_thread_pictures() {
  local size format range
  read -r size format range < <("$top/build/release/tests/one_thread_decode" "$1" "$2.raw" --as-decoded) &&
    # In the movies' own format and range (psnr compares the samples as they
    # are), as ffmpeg would convert the source's for psnr.
    ffmpeg -nostdin -v error -y -color_range "$range" -f rawvideo -pix_fmt "$format" \
      -video_size "$size" -i "$2.raw" -vf scale=out_range=tv -pix_fmt yuv420p -c:v ffv1 "$2" &&
    rm -f "$2.raw"
}

# pictures_match MOVIE SOURCE SCORES [REFERENCE] : true when MOVIE, written
# from SOURCE by a run whose decoded frames scored as SCORES says (written by
# tests/decoded_frames), holds the frames that run kept as ffmpeg shows them
# (upright, in their colours, uncropped): within the encoder's loss on
# average, and closer than to their half turn in every frame; and, given
# REFERENCE (this machine's movie of the same frames), holds its pictures
# within the encoder's loss in every frame. Prints what it measured.
pictures_match() {
  local movie=$1 source=$2 scores=$3 reference=${4:-} kept
  kept=$(kept_frames "$scores")
  # mp4v keeps these test pictures at 35 to 40 dB, the concealed garbage of
  # a damaged stretch above 20 on average; a turned, mirrored, shifted or
  # colour-swapped picture falls to 20 or below, and its half turn stays
  # under the picture itself by 8 dB or more in every frame. Two builds'
  # movies of the same frames stay 40 dB or more alike at the worst frame
  # (FFmpeg 7.1's encoder against 5.1's 46 to 49; arm64's, whose decoded
  # frames differ from x86-64's by up to 3 levels, 40 to 42).
  paste <(psnr "$movie" "$source" "select='$kept'") \
    <(psnr "$movie" "$source" "select='$kept',hflip,vflip") \
    <(if [ -n "$reference" ]; then psnr "$movie" "$reference"; fi) |
    awk -v frames="$(awk '$2 > 5' "$scores" | wc -l)" -v compared="${reference:+yes}" '
      { n++; shown += $1; if (n == 1 || $1 < worst) worst = $1
        if (n == 1 || $1 - $2 < margin) margin = $1 - $2
        if (n == 1 || $3 < alike) alike = $3 }
      END {
        printf "     PSNR against the source as ffmpeg shows it: %.1f dB on average, %.1f at the worst frame; at least %.1f dB above its half turn", \
          n ? shown / n : 0, worst, margin
        if (compared) printf "; against this machine'"'"'s movie: %.1f dB at the worst frame", alike
        printf " (%d of %d frames)\n", n, frames
        exit !(n == frames && n > 0 && shown / n >= 20 && margin >= 6 && (!compared || alike >= 35))
      }'
}

# make_clips FOLDER : makes FOLDER, with the clips both checks run each build
# on: H.264 in MP4 (also under a name with spaces and a non-ASCII name, and
# turned as a phone's portrait clip), MPEG-4 Part 2 in AVI, a still clip, a
# text file and an ffconcat list saved as .mp4. The encoders run on one
# thread: on more, x264's and MPEG-4's bytes depend on the machine's CPUs, and
# so would the counts of differing samples a check prints.
make_clips() {
  local folder=$1
  mkdir -p "$folder"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=320x240:r=15:d=3,scroll=h=0.01" \
    -c:v libx264 -pix_fmt yuv420p -threads 1 "$folder/clip.mp4"
  cp "$folder/clip.mp4" "$folder/my clip.mp4"
  cp "$folder/clip.mp4" "$folder/ünïcødé_映像.mp4"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=256x192:r=10:d=3,scroll=v=0.02" \
    -c:v mpeg4 -q:v 4 -threads 1 "$folder/scroll.avi"
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=gray:s=160x120:r=10:d=2" \
    -c:v libx264 -pix_fmt yuv420p -threads 1 "$folder/still.mp4"
  # A phone's portrait clip: the picture stored sideways and a display matrix
  # that turns it a quarter clockwise. FFmpeg 6.1 and later write it from
  # -display_rotation (counter-clockwise degrees), FFmpeg 5.1 from the rotate tag.
  ffmpeg -nostdin -v error -y -display_rotation:v:0 -90 -i "$folder/clip.mp4" -c copy \
    "$folder/portrait.mp4" 2> /dev/null ||
    ffmpeg -nostdin -v error -y -i "$folder/clip.mp4" -c copy -metadata:s:v:0 rotate=90 \
      "$folder/portrait.mp4"
  echo "just text" > "$folder/notes.mp4"
  printf 'ffconcat version 1.0\nfile clip.mp4\n' > "$folder/playlist.mp4"
}

# differing_samples A B : how many bytes of two green-plane files differ, and
# by how much at most ("count max"); "size" when their lengths differ.
differing_samples() {
  [ "$(stat -c %s "$1")" = "$(stat -c %s "$2")" ] || { echo size; return; }
  { cmp -l "$1" "$2" || true; } |
    awk 'function octal(text,  value, i) {  # cmp -l prints the bytes in octal
           for (i = 1; i <= length(text); i++) value = value * 8 + substr(text, i, 1)
           return value }
         { d = octal($2) - octal($3); if (d < 0) d = -d; if (d > max) max = d; n++ }
         END { print n + 0, max + 0 }'
}

# lines_explained NAME EXPECTED ACTUAL FOLDER : where another build printed
# ACTUAL for a clip and this machine's build EXPECTED, says why and succeeds
# only when the reason is the decoded frames themselves. FOLDER holds what
# tests/decoded_frames wrote for the clip with each build: reference.green
# and reference.scores of this machine's, other.green and other.scores of the
# other's. Accepted: the green planes differ, the first and last lines are
# the same, and every score the other build printed is OpenCV's own score,
# cv::mean(cv::absdiff(...)), of the frames that build decoded.
lines_explained() {
  local name=$1 expected=$2 actual=$3 folder=$4
  local pixels own printed changes first first_expected
  pixels=$(differing_samples "$folder/reference.green" "$folder/other.green")
  own=$(awk '$2 > 5 { print $2 }' "$folder/other.scores")
  printed=$(sed -n 's/^[0-9][0-9]* \([0-9.]*\)$/\1/p' <<< "$actual")
  changes=$(diff <(echo "$expected") <(echo "$actual") || true)
  first=$(sed -n 's/^> //p' <<< "$changes" | head -n 1)
  first_expected=$(sed -n 's/^< //p' <<< "$changes" | head -n 1)
  echo "DIFF $name: $(grep -c '^>' <<< "$changes") of $(grep -c . <<< "$actual") lines differ from this machine's build (first: \"$first\" against \"$first_expected\")"
  echo "     frames after the first, here and there: $(grep -c . "$folder/reference.scores" || true) and $(grep -c . "$folder/other.scores" || true); green samples that differ, and by how much at most: $pixels"
  if [ "$pixels" = "0 0" ] || [ "$pixels" = size ] || [ "$printed" != "$own" ] ||
     [ "$(head -n 1 <<< "$actual")" != "$(head -n 1 <<< "$expected")" ] ||
     [ "$(tail -n 1 <<< "$actual")" != "$(tail -n 1 <<< "$expected")" ]; then
    echo "FAIL $name: not explained by the decoded pixels"
    return 1
  fi
  echo "     the lines are OpenCV's own scores of the frames that build decodes"
}

# The cases of make_clips: "name|argument".
table_cases=(
  "H.264 in MP4|clip.mp4"
  "a portrait phone clip (a quarter turn)|portrait.mp4"
  "MPEG-4 Part 2 in AVI|scroll.avi"
  "nothing moves: a movie without frames|still.mp4"
  "a name with spaces|my clip.mp4"
  "a non-ASCII name|ünïcødé_映像.mp4"
  "not a video|notes.mp4"
  "a missing file|missing.mp4"
  "an ffconcat list saved as .mp4|playlist.mp4"
)

# compare_table REFERENCE OTHER SCRATCH CASE... : runs this machine's build
# (build/release) on the clips in REFERENCE and the other build on the same
# clips in OTHER, and checks that they print the same lines (or lines that
# lines_explained accepts) and write movies that movie_matches, whose
# pictures are the source's as ffmpeg shows them (pictures_match). The caller
# defines run_other ARGUMENT, which prints the other build's lines, and
# decode_other ARGUMENT GREEN_FILE, which runs tests/decoded_frames of the
# other build and prints its scores. Each CASE is "name|argument". Fails
# when any case does.
compare_table() {
  local reference=$1 other=$2 scratch=$3 entry name argument expected actual last output
  local failures=0 explained=0 top reference_movie scores
  shift 3
  top=$(pwd)
  for entry in "$@"; do
    IFS='|' read -r name argument <<< "$entry"
    expected=$(cd "$reference" && "$top/build/release/app/stirreel" "$argument")
    actual=$(run_other "$argument")
    if [ "$actual" != "$expected" ]; then
      "$top/build/release/tests/decoded_frames" "$reference/$argument" "$scratch/reference.green" \
        > "$scratch/reference.scores" || true
      decode_other "$argument" "$scratch/other.green" > "$scratch/other.scores"
      if ! lines_explained "$name" "$expected" "$actual" "$scratch"; then
        failures=$((failures + 1))
        continue
      fi
      explained=$((explained + 1))
    fi
    last=$(tail -n 1 <<< "$actual")
    if [ "${last#Generated ./}" != "$last" ]; then
      output=${last#Generated ./}
      if ! movie_matches "$actual" "$other/$output" "$reference/$output"; then
        echo "FAIL $name: the movies differ:"$'\n'"$(probe "$other/$output")"$'\n'"$(probe "$reference/$output")"
        failures=$((failures + 1))
        continue
      fi
      if [ "$(wc -l <<< "$actual")" -gt 2 ]; then
        # Where the lines differ, the other build's movie holds the frames
        # that its own scores kept, which lines_explained has already read;
        # it is compared with this machine's movie when both kept the same
        # frames.
        scores=$scratch/other.scores
        reference_movie=$reference/$output
        if [ "$actual" = "$expected" ]; then
          scores=$scratch/kept.scores
          "$top/build/release/tests/decoded_frames" "$reference/$argument" /dev/null \
            > "$scores" || true
        elif [ "$(kept_frames "$scores")" != "$(kept_frames "$scratch/reference.scores")" ]; then
          reference_movie=""
        fi
        if ! pictures_match "$other/$output" "$reference/$argument" "$scores" \
          ${reference_movie:+"$reference_movie"}; then
          echo "FAIL $name: the movie's pictures are not the source's as ffmpeg shows it"
          failures=$((failures + 1))
          continue
        fi
      fi
    fi
    echo "ok   $name: $last"
  done
  [ "$explained" -eq 0 ] || echo "$explained cases differ only where the decoded pixels do"
  [ "$failures" -eq 0 ] || { echo "$failures command-line cases failed"; return 1; }
}

# installed_in_root ROOT : defines run_other and decode_other for
# compare_table where the other build is the package installed in ROOT (with
# clean-root.sh's in_root), the clips in ROOT's /tmp/check and that build's
# tests/decoded_frames at /tmp/decoded_frames.
installed_in_root() {
  other_root=$1
  run_other() {
    in_root "$other_root" 900 'cd /tmp/check && { stirreel "$1" 2>/dev/null || true; }' "$1"
  }
  decode_other() {
    in_root "$other_root" 900 'cd /tmp/check && /tmp/decoded_frames "$1" /tmp/other.green' "$1" ||
      true
    mv "$other_root/tmp/other.green" "$2" 2> /dev/null || : > "$2"
  }
}
