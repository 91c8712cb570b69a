# Shared by the checks that run another target's build of stirreel and compare
# it with this machine's (tools/check-windows, tools/check-arm64). Sourced,
# not run; needs ffprobe.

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
