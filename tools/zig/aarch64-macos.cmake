# Cross-builds for aarch64-macos.11.0 with the pinned Zig: cmake --toolchain tools/zig/aarch64-macos.cmake
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IVRA_ZIG_TARGET aarch64-macos.11.0)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
