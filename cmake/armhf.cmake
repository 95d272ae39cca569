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

# Libraries, headers and CMake packages (GTest, benchmark) are found in the multiarch
# paths /usr/{include,lib}/arm-linux-gnueabihf through CMAKE_LIBRARY_ARCHITECTURE.

# pkg-config sees the armhf .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm;-L;/usr/arm-linux-gnueabihf")
