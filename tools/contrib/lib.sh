# Shared by the recipes in this folder, which build third-party libraries from
# Debian's own source packages. Sourced, not run.
#
# A recipe's cache entry lives in the user's cache folder, keyed by what went
# into it: the source version, the compiler's version and a hash of the recipe
# (this file included). An entry is built under NAME.part and renamed when
# complete, under a lock, so a second run waits for the first and an
# interrupted run starts its build folder again where it stopped.

contrib_cache=${STIRREEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/stirreel}
contrib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# contrib_key FILE... : a short hash of the given files and of this one.
contrib_key() {
  cat "$contrib_dir/lib.sh" "$@" | sha256sum | cut -c1-12
}

# contrib_lock NAME : holds an exclusive lock on NAME for the rest of the script.
contrib_lock() {
  mkdir -p "$contrib_cache"
  exec {contrib_lock_fd}>"$contrib_cache/$1.lock"
  flock "$contrib_lock_fd"
}

# The codename of this machine's Debian release (bookworm, trixie).
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# debian_sources RELEASE : this machine's apt sources for Debian, in deb822
# form, turned to RELEASE: every source whose suites name this machine's
# release (its -updates and -security suites included) with that codename
# replaced. Sources of other vendors stay out.
debian_sources() {
  local release=$1
  [ -n "$host_release" ] || { echo "this machine names no Debian release" >&2; return 1; }
  { awk -v host="$host_release" 'BEGIN { RS = ""; FS = "\n" }
         { keep = 0
           for (i = 1; i <= NF; i++)
             if ($i ~ /^Suites:/ && (" " $i " ") ~ (" " host "(-[a-z]+)? ")) keep = 1
           if (keep) { print $0; print "" } }' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    sed -n -E "s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+($host_release(-[a-z]+)?)[[:space:]]+(.*)/Types: deb\nURIs: \2\nSuites: \3\nComponents: \5\n/p" \
      /etc/apt/sources.list 2>/dev/null || true
  } | grep -v '^#' | sed -E "/^Suites:/ s/(^|[[:space:]])$host_release(-[a-z]+)?/\1$release\2/g"
}

# contrib_apt_options RELEASE : the options that give apt-get and apt-cache a
# private configuration in the cache for the source packages of Debian's
# RELEASE, whichever release this machine runs: this machine's own Debian
# mirrors turned to RELEASE (debian_sources), as deb-src entries, with lists
# of their own. /etc/apt is only read; the archive keyring that checks the
# indexes is this machine's (Debian 12's already holds Debian 13's keys).
contrib_apt_options() {
  local release=$1
  local apt=$contrib_cache/apt-$release
  if [ ! -f "$apt/ready" ]; then
    rm -rf "$apt"
    mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/archives/partial"
    debian_sources "$release" | sed -E 's/^Types:.*/Types: deb-src/' \
      > "$apt/sources.list.d/debian.sources"
    grep -q -E "^Suites:(.*[[:space:]])?$release([[:space:]]|\$)" "$apt/sources.list.d/debian.sources" ||
      { echo "tools/contrib: no Debian mirror in /etc/apt to take $release's sources from" >&2; return 1; }
    : > "$apt/sources.list"
    touch "$apt/ready"
  fi
  # The one private configuration made before it was kept per release.
  rm -rf "$contrib_cache/apt"
  contrib_apt_option_list=(
    -o Dir::Etc::SourceList="$apt/sources.list"
    -o Dir::Etc::SourceParts="$apt/sources.list.d"
    -o Dir::State::Lists="$apt/lists"
    -o Dir::Cache::Archives="$apt/archives"
    -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)"
  )
}

# contrib_apt RELEASE ARGS... : apt-get with RELEASE's private configuration.
contrib_apt() {
  contrib_apt_options "$1" || return 1
  shift
  apt-get "${contrib_apt_option_list[@]}" "$@"
}

# contrib_dsc_from_index PACKAGE VERSION RELEASE : prints a source control
# file for PACKAGE at VERSION made from RELEASE's signed Sources index that
# apt has checked, for mirrors that serve a source package's files but not
# its .dsc. dpkg-source then checks every file against the index's own
# checksums.
contrib_dsc_from_index() {
  contrib_apt_options "$3" || return 1
  apt-cache "${contrib_apt_option_list[@]}" showsrc --only-source "$1" |
    awk -v version="$2" '
      BEGIN { RS = ""; FS = "\n" }
      index($0 "\n", "\nVersion: " version "\n") {
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^[^ ]/) {
            field = line; sub(/:.*/, "", field)
            keep = field ~ /^(Format|Package|Binary|Architecture|Version|Maintainer|Files|Checksums-Sha256)$/
            sub(/^Package:/, "Source:", line)
          } else if (line ~ /\.dsc$/) {
            continue
          }
          if (keep) print line
        }
        exit
      }'
}

# contrib_source PACKAGE VERSION DEST RELEASE : unpacks the source package
# PACKAGE of Debian's RELEASE at exactly VERSION, with Debian's patches
# applied, into DEST. Fails when RELEASE's index or the mirror lacks it.
contrib_source() {
  local package=$1 version=$2 dest=$3 release=$4
  local download=$contrib_cache/sources/$package-$version
  if [ ! -f "$download/ready" ]; then
    rm -rf "$download"
    mkdir -p "$download"
    contrib_apt "$release" -qq update
    # apt checks every file it fetches against the signed index; a missing
    # .dsc alone is made from that index, anything else missing is fatal.
    (cd "$download" && contrib_apt "$release" -qq source --download-only "$package=$version" >/dev/null) ||
      true
    if ! compgen -G "$download/*.dsc" > /dev/null; then
      echo "tools/contrib: no .dsc of $package $version on the mirror; made from the Sources index" >&2
      contrib_dsc_from_index "$package" "$version" "$release" > "$download/${package}_${version#*:}.dsc"
      grep -q '^Checksums-Sha256:' "$download/${package}_${version#*:}.dsc" ||
        { echo "tools/contrib: $release's Sources index has no $package $version" >&2; return 1; }
    fi
    touch "$download/ready"
  fi
  rm -rf "$dest"
  # --no-check skips the signature, which the mirror's index stands in for;
  # the files' checksums are still checked.
  if ! dpkg-source --no-check -x "$download"/*.dsc "$dest" >/dev/null; then
    rm -f "$download/ready"
    echo "tools/contrib: $package $version did not unpack (a source file missing?)" >&2
    return 1
  fi
}

# contrib_source_date_epoch SOURCE : exports SOURCE_DATE_EPOCH as the date
# of the last entry in the Debian changelog of the source unpacked in
# SOURCE, as Debian's own package builds do. Whatever a library's build
# stamps with it (Qt's resource compiler dates every resource) then follows
# from the library's source alone, and not from the commit of ours that
# happened to build it first.
contrib_source_date_epoch() {
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$1/debian/changelog" -STimestamp)
  export SOURCE_DATE_EPOCH
}

# The MinGW-w64 cross compilers: the -posix variants, whose libstdc++ has
# std::thread (the -win32 ones do not).
mingw_host=x86_64-w64-mingw32
mingw_cc=$mingw_host-gcc-posix
mingw_cxx=$mingw_host-g++-posix

# contrib_mingw_prefix : the one folder every Windows library is installed
# into, so that the program is configured against it alone.
contrib_mingw_prefix() {
  echo "$contrib_cache/mingw-w64"
}

# contrib_mingw_named_prefix : the prefix the Windows libraries are
# configured for, and so name in what they build (FFmpeg's configuration,
# OpenCV's build information, shipped in the ZIP): one fixed name for every
# builder, instead of a path in the builder's cache. They are installed into
# contrib_mingw_prefix, and nothing is ever written here.
contrib_mingw_named_prefix() {
  echo /opt/stirreel-mingw-w64
}

# contrib_stamp NAME KEY : true when library NAME was installed into the
# MinGW prefix from the recipe state KEY.
contrib_stamp() {
  [ "$(cat "$(contrib_mingw_prefix)/stamps/$1" 2>/dev/null)" = "$2" ]
}
contrib_set_stamp() {
  mkdir -p "$(contrib_mingw_prefix)/stamps"
  echo "$2" > "$(contrib_mingw_prefix)/stamps/$1"
}
