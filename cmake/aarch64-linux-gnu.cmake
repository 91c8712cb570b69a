# Cross-compiling for 64-bit ARM Linux (Debian's arm64, Raspberry Pi OS) with
# Debian's aarch64-linux-gnu compilers, on a Debian 12 root that has the arm64
# -dev packages installed beside its own (multiarch; tools/check-arm64 makes
# one). Libraries and pkg-config modules are taken from the arm64 multiarch
# folders only, so that none of the build machine's own is linked by mistake.
# Test programs run through the kernel's binfmt_misc entry for arm64
# (qemu-user-static), so no emulator is named here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
