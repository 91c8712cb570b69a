# Shared by the Windows recipes in this folder (ffmpeg, qtbase, opencv mingw)
# and tools/check-windows: which Debian release the Windows libraries come
# from, and their pinned versions. Sourced after lib.sh, not run. Kept apart
# from lib.sh, which is part of every recipe's cache key: a library's version
# is part of its own key, so a bump here rebuilds that library alone.

# The Debian release whose source packages the Windows libraries (FFmpeg, Qt,
# OpenCV) and the MinGW-w64 compilers come from, whatever release the build
# machine runs: one release for everything a Windows user gets, at the
# versions pinned below. tools/check-windows builds in a root of this release
# on any other. Moving to a new release: change it here and the versions
# below, port the patches of tools/contrib/opencv-VERSION/, and run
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

# The source versions of windows_release built for Windows, pinned. A bump
# (a point release or a security update of that release) is a change of one
# line here, checked by a run of tools/check-windows: the version is part of
# each library's cache key, so that run rebuilds it, and contrib_source fails
# when the release's Sources index or the mirror lacks it. ffmpeg stays at
# the point release's 7.1.5, as the security archive's 7.1.6 is not served
# as source here.
declare -A windows_versions=(
  [ffmpeg]=7:7.1.5-0+deb13u1
  [qt6-base]=6.8.2+dfsg-9+deb13u2
  [opencv]=4.10.0+dfsg-5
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
