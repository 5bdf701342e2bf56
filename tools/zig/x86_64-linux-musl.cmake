# Cross-builds a static executable for x86_64-linux-musl with the pinned Zig:
# cmake --toolchain tools/zig/x86_64-linux-musl.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IVRA_ZIG_TARGET x86_64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
