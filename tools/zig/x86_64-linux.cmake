# Cross-builds for x86_64-linux-gnu.2.17 with the pinned Zig: cmake --toolchain tools/zig/x86_64-linux.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IVRA_ZIG_TARGET x86_64-linux-gnu.2.17)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
