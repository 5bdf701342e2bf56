# Cross-builds a static executable for riscv64-linux-musl (RV64GC) with the pinned Zig:
# cmake --toolchain tools/zig/riscv64-linux-musl.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(IVRA_ZIG_TARGET riscv64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
