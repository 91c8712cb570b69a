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

# make_clips FOLDER : makes FOLDER, with the clips both checks run each build
# on: H.264 in MP4 (also under a name with spaces and a non-ASCII name),
# MPEG-4 Part 2 in AVI, a still clip, a text file and an ffconcat list saved
# as .mp4.
make_clips() {
  local folder=$1
  mkdir -p "$folder"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=320x240:r=15:d=3,scroll=h=0.01" \
    -c:v libx264 -pix_fmt yuv420p "$folder/clip.mp4"
  cp "$folder/clip.mp4" "$folder/my clip.mp4"
  cp "$folder/clip.mp4" "$folder/ünïcødé_映像.mp4"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=256x192:r=10:d=3,scroll=v=0.02" \
    -c:v mpeg4 -q:v 4 "$folder/scroll.avi"
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=gray:s=160x120:r=10:d=2" \
    -c:v libx264 -pix_fmt yuv420p "$folder/still.mp4"
  echo "just text" > "$folder/notes.mp4"
  printf 'ffconcat version 1.0\nfile clip.mp4\n' > "$folder/playlist.mp4"
}
