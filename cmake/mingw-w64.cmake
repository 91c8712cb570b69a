# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers, whose libstdc++ has std::thread), against the libraries that
# tools/contrib/ built into one prefix. Headers, libraries, packages and
# pkg-config modules are looked for there and in MinGW's own sysroot only, so
# that this machine's Linux OpenCV, FFmpeg and Qt are never picked up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{STIRREEL_CACHE_DIR})
  set(STIRREEL_MINGW_PREFIX "$ENV{STIRREEL_CACHE_DIR}/mingw-w64")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(STIRREEL_MINGW_PREFIX "$ENV{XDG_CACHE_HOME}/stirreel/mingw-w64")
else()
  set(STIRREEL_MINGW_PREFIX "$ENV{HOME}/.cache/stirreel/mingw-w64")
endif()

set(CMAKE_FIND_ROOT_PATH "${STIRREEL_MINGW_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${STIRREEL_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# MinGW's linker stamps each program's and DLL's PE header with the time it
# links, so that two builds of the same source would differ: left out of
# every program, DLL and plugin built with this file (ours, Qt's).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")

# Test programs run under Wine, at build time too (test discovery).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
