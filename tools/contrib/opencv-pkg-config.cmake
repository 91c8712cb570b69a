# Included by OpenCV's project() when cross-building for Windows: OpenCV
# looks for pkg-config only on UNIX targets, and through pkg-config alone it
# finds the FFmpeg of the MinGW prefix (PKG_CONFIG_LIBDIR, set by the
# toolchain file).
find_package(PkgConfig REQUIRED)
