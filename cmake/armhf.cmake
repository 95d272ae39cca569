# Cross build for the device's 32-bit ARM (hard-float) with Debian's cross compiler and
# the multiarch :armhf libraries (scripts/deps.sh installs both):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# The test binaries run under user-mode emulation, from ctest and from the fixtures that
# start the daemons (tests/CMakeLists.txt turns the emulator into TEST_EXEC_PREFIX).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")
# Everything is built by the same compiler: its notes on an ABI change of GCC 7.1 are noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Libraries, headers and CMake packages (GTest, benchmark) are found in the multiarch
# paths /usr/{include,lib}/arm-linux-gnueabihf through CMAKE_LIBRARY_ARCHITECTURE.

# pkg-config sees the armhf .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The armhf loader and C library are the multiarch libc6:armhf that the :armhf libraries
# depend on (/lib/ld-linux-armhf.so.3), so qemu-arm needs no -L prefix.  Do not point it
# at /usr/arm-linux-gnueabihf: that loader belongs to the cross compiler's older libc,
# the libraries still load the newer multiarch libc.so.6, and the mix kills every
# fork()ed child (segfault before its first system call).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
