# Where tools/contrib/ keeps the libraries it builds (as tools/contrib/lib.sh
# says): $STIRREEL_CACHE_DIR, else the user's cache folder. mingw-w64.cmake
# repeats this on purpose: it is part of the Windows libraries' cache key, so
# it stays one self-contained file.
if(DEFINED ENV{STIRREEL_CACHE_DIR})
  set(STIRREEL_CACHE_DIR "$ENV{STIRREEL_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(STIRREEL_CACHE_DIR "$ENV{XDG_CACHE_HOME}/stirreel")
else()
  set(STIRREEL_CACHE_DIR "$ENV{HOME}/.cache/stirreel")
endif()
