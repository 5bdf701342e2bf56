# Cross-builds for x86_64-macos.11.0 with the pinned Zig: cmake --toolchain tools/zig/x86_64-macos.cmake
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IVRA_ZIG_TARGET x86_64-macos.11.0)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
