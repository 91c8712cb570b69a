# Where tools/contrib/ keeps the libraries it builds (as tools/contrib/lib.sh
# says): $STIRREEL_CACHE_DIR, else the user's cache folder.
if(DEFINED ENV{STIRREEL_CACHE_DIR})
  set(STIRREEL_CACHE_DIR "$ENV{STIRREEL_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(STIRREEL_CACHE_DIR "$ENV{XDG_CACHE_HOME}/stirreel")
else()
  set(STIRREEL_CACHE_DIR "$ENV{HOME}/.cache/stirreel")
endif()
