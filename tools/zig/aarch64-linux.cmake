# Cross-builds for aarch64-linux-gnu.2.17 with the pinned Zig: cmake --toolchain tools/zig/aarch64-linux.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IVRA_ZIG_TARGET aarch64-linux-gnu.2.17)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
