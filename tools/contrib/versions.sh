# The pinned source versions of the libraries we build ourselves, and the
# Debian release each comes from: OpenCV for every target, and FFmpeg and Qt
# for Windows. Sourced after lib.sh, not run, by the recipes in this folder
# (opencv, ffmpeg, qtbase) and tools/check-windows. Kept apart from lib.sh,
# which is part of every recipe's cache key: a library's version is part of
# its own key, so a bump here rebuilds that library alone.
#
# A bump (a point release or a security update of that release) is a change
# of one line here; contrib_source fails when the release's Sources index or
# the mirror lacks the version. Which checks a bump needs: the development
# guide (docs/development.md, "Bumping a pinned library").

# OpenCV: one version for every build, Linux (Debian 12 and 13, amd64 and
# arm64) and Windows, whatever release the build machine runs. Our changes to
# it (opencv-videoio/, opencv-patches/) are written against this version
# alone. On Linux it reads and writes video through the running release's
# own FFmpeg.
opencv_release=trixie
opencv_version=4.10.0+dfsg-5

# The Debian release whose source packages the Windows libraries (FFmpeg, Qt,
# and the OpenCV above) and the MinGW-w64 compilers come from, whatever
# release the build machine runs: one release for everything a Windows user
# gets. tools/check-windows builds in a root of this release on any other.
# Moving to a new release: change it here and the versions below, and run
# tools/check-windows from an empty cache.
windows_release=trixie

# contrib_require_windows_release : fails unless this machine (or the build
# root it is) runs windows_release, whose apt index then names the versions
# the recipes build. A recipe never takes them from another release.
contrib_require_windows_release() {
  local running
  running=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ "$running" = "$windows_release" ] && return 0
  echo "tools/contrib: the Windows libraries come from Debian's $windows_release; this is" \
    "${running:-an unknown release}. Run tools/check-windows, which builds them in a" \
    "$windows_release root." >&2
  return 1
}

# The source versions of windows_release built for Windows alone. ffmpeg
# stays at the point release's 7.1.5, as the security archive's 7.1.6 is not
# served as source here.
declare -A windows_versions=(
  [ffmpeg]=7:7.1.5-0+deb13u1
  [qt6-base]=6.8.2+dfsg-9+deb13u2
)

# contrib_windows_version SOURCE : the pinned version of the source package
# SOURCE; fails on another release than windows_release, or for a SOURCE
# with no pin.
contrib_windows_version() {
  local version=${windows_versions[$1]:-}
  contrib_require_windows_release || return 1
  [ -n "$version" ] || { echo "tools/contrib: no Windows version pinned for $1" >&2; return 1; }
  echo "$version"
}
