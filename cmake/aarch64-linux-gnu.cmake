# Cross build for arm64 with Debian's cross compiler (g++-aarch64-linux-gnu). The arm64 libraries
# come from the sysroot named by QP_ARM64_SYSROOT (scripts/test-arm64.sh fetches one), and the
# built programs run under qemu-aarch64 with that sysroot as their root, the tests among them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT QP_ARM64_SYSROOT)
  message(FATAL_ERROR "Give the arm64 sysroot as -DQP_ARM64_SYSROOT=DIR")
endif()
# The compiler's checks read this file again in builds of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QP_ARM64_SYSROOT)

# The C library, headers and libraries from the sysroot (consistent with each other); the C++
# library from the cross compiler; programs from the host.
set(CMAKE_SYSROOT ${QP_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QP_ARM64_SYSROOT})
