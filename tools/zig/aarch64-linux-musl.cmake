# Cross-builds a static executable for aarch64-linux-musl with the pinned Zig:
# cmake --toolchain tools/zig/aarch64-linux-musl.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IVRA_ZIG_TARGET aarch64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
