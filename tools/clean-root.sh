# Clean Debian roots for the package checks (tools/check-deb,
# tools/check-arm64, tools/check-upgrade), of this machine's release or
# another. Sourced, not run; needs root (mount, chroot).
#
# A root is made once by debootstrap and kept; every run works on an overlay
# on top of it, so the root itself never changes. Packages downloaded into a
# root go to an archive folder kept beside it, so the next run finds them.

# host_release and debian_sources come from the library recipes' helpers.
source "$(dirname "${BASH_SOURCE[0]}")/contrib/lib.sh"

# Packages built in a root are dated by the commit's time, as packages built
# on this machine are (cmake/source_date_epoch.cmake): the root may lack git,
# or hold a copy of the tree without its history. in_root hands it on.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$(dirname "${BASH_SOURCE[0]}")/.." log -1 --format=%ct 2> /dev/null || true)
fi
[ -z "${SOURCE_DATE_EPOCH:-}" ] || export SOURCE_DATE_EPOCH

# debian_mirror : the Debian mirror this machine's apt already uses.
debian_mirror() {
  local mirror
  mirror=$(debian_sources "$host_release" |
    awk '/^URIs:/ { uri = $2 } /^Suites:/ && uri != "" && $0 !~ /-security/ { print uri; exit }')
  [ -n "$mirror" ] || { echo "no Debian $host_release source in /etc/apt" >&2; return 1; }
  echo "$mirror"
}

# make_root DIR ARCHITECTURE [RELEASE] : debootstraps a minimal Debian root
# of ARCHITECTURE and RELEASE (this machine's by default) into DIR unless DIR
# is already there. A foreign architecture runs its programs through the
# kernel's binfmt_misc (qemu-user-static).
make_root() {
  local dir=$1 architecture=$2 release=${3:-$host_release}
  [ -d "$dir" ] && return 0
  rm -rf "$dir.part"
  mkdir -p "$(dirname "$dir")"
  local status=0
  timeout 2400 debootstrap --variant=minbase --arch="$architecture" "$release" "$dir.part" \
    "$(debian_mirror)" > "$dir.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 20 "$dir.log" >&2
    if [ "$status" -eq 124 ]; then
      echo "debootstrap of $dir did not finish in 40 minutes (a busy machine?); run again" >&2
    else
      echo "debootstrap of $dir failed" >&2
    fi
    return 1
  fi
  mv "$dir.part" "$dir"
}

# use_machine_sources ROOT [RELEASE] : gives ROOT this machine's own Debian
# sources (its updates and security suites included) for RELEASE, this
# machine's by default, so that packages inside are the versions a machine of
# that release gets.
use_machine_sources() {
  local root=$1 release=${2:-$host_release}
  rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
  debian_sources "$release" > "$root/etc/apt/sources.list.d/debian.sources"
  grep -q "^Suites:.*$release" "$root/etc/apt/sources.list.d/debian.sources" ||
    { echo "no Debian source for $release" >&2; return 1; }
}

# project_into_root ROOT : copies the project, as committed and as changed
# and without this machine's builds, to ROOT's /src/stirreel. The root's own
# build folder stays between runs, nothing else there does.
project_into_root() {
  local dest=$1/src/stirreel
  mkdir -p "$dest"
  find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
  git ls-files -c -o --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$dest"
}

# The mount points of the roots mounted so far, for release_roots.
mounted_roots=()

# mount_root ROOT [BIND...] : the kernel's file systems, this machine's DNS
# configuration and a policy that lets no package start a service inside
# ROOT; each BIND (a host folder, or HOST=INSIDE) is bound into it as well.
# ROOT is made a mount point of its own first, if it is not one yet: inside
# a chroot whose / is no mount point, unshare --mount cannot make its mounts
# private, and the library recipes then could not build at their fixed path.
mount_root() {
  local root=$1 bind host inside
  shift
  if ! mountpoint -q "$root"; then
    mount --bind "$root" "$root"
    mounted_roots+=("$root")
  fi
  mount -t proc proc "$root/proc"
  mounted_roots+=("$root/proc")
  mount --bind /dev "$root/dev"
  mounted_roots+=("$root/dev")
  mount --bind /dev/pts "$root/dev/pts"
  mounted_roots+=("$root/dev/pts")
  for bind in "$@"; do
    host=${bind%%=*}
    inside=${bind#*=}
    mkdir -p "$root$inside"
    mount --bind "$host" "$root$inside"
    mounted_roots+=("$root$inside")
  done
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
}

# overlay_root BASE WORK : mounts a fresh, writable overlay of the root BASE
# at WORK/root; changes land in WORK/upper.
overlay_root() {
  local base=$1 work=$2
  mkdir -p "$work/upper" "$work/work" "$work/root"
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/work" "$work/root"
  mounted_roots+=("$work/root")
}

# release_roots : unmounts everything mount_root and overlay_root mounted,
# innermost first. Safe to call more than once.
release_roots() {
  local index
  for ((index = ${#mounted_roots[@]} - 1; index >= 0; index--)); do
    if mountpoint -q "${mounted_roots[index]}"; then umount -l "${mounted_roots[index]}"; fi
  done
  mounted_roots=()
}

# What in_root runs chroot through, when set: a command prefix such as
# unshare --uts with a host name of its own (tools/check-reproducible).
root_around=()

# in_root ROOT SECONDS SCRIPT [ARGUMENT...] : runs the bash SCRIPT as root
# inside ROOT with a clean environment, under a time limit.
in_root() {
  local root=$1 seconds=$2 script=$3
  shift 3
  timeout "$seconds" "${root_around[@]}" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    ${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH} \
    /bin/bash -euo pipefail -c "$script" in_root "$@"
}

# package_paths_present ROOT : after the package was installed in ROOT and
# `dpkg-query -L stirreel` saved to ROOT's /tmp/ours.txt, fails unless it
# holds the program, its man page, its copyright file and its desktop entry.
package_paths_present() {
  local path
  for path in /usr/bin/stirreel /usr/share/man/man1/stirreel.1.gz /usr/share/doc/stirreel/copyright \
    /usr/share/doc/stirreel/changelog.Debian.gz \
    /usr/share/applications/io.github.stirreel.Stirreel.desktop; do
    grep -q -x "$path" "$1/tmp/ours.txt" || { echo "FAIL: the package has no $path"; return 1; }
  done
}

# For in_root, after the package was installed and `dpkg-query -L stirreel`
# saved to /tmp/ours.txt: removes the package and fails when it is still
# registered or left a file or link of its own behind.
removal_leaves_nothing='
  apt-get remove -y -qq stirreel > /dev/null
  status=$(dpkg-query -W -f="\${db:Status-Abbrev}" stirreel 2>/dev/null || true)
  case "$status" in ""|un*) ;; *) echo "package still registered: $status"; exit 1 ;; esac
  left=0
  while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then echo "left behind: $path"; left=1; fi
  done < /tmp/ours.txt
  [ "$left" -eq 0 ]
'
