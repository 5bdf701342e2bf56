# Cross-builds a static executable for arm-linux-musleabihf (32-bit Arm, armv7-a with hard float
# and NEON) with the pinned Zig: cmake --toolchain tools/zig/arm-linux-musleabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(IVRA_ZIG_TARGET arm-linux-musleabihf)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
