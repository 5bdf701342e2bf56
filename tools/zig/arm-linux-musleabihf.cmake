# Cross-builds a static executable for arm-linux-musleabihf (32-bit Arm with hard float) with the
# pinned Zig: cmake --toolchain tools/zig/arm-linux-musleabihf.cmake
# For the ARM1176 (armv6 with VFPv2, Raspberry Pi Zero and Pi 1), whose code every later 32-bit
# Arm CPU runs too: one file for all of them. Zig builds its C and C++ runtimes for the same CPU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(IVRA_ZIG_TARGET arm-linux-musleabihf)
set(IVRA_ZIG_CPU arm1176jzf_s)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
