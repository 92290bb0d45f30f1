# CMake toolchain of the release wheels (.ci/wheels.sh): GCC 12, the host's
# own or one of Debian's cross compilers, against a Debian bullseye root as
# the sysroot, so that the module needs no more of the C library than glibc
# 2.31 gives, and no more of the C++ runtime than bullseye's libstdc++ (GCC
# 10's, whose headers it is compiled with).  libcrypto is bullseye's static
# library, linked in with its symbols hidden.
#
# From the environment:
#   QUILLON_SYSROOT   the bullseye root of the target architecture
#   QUILLON_TRIPLET   GCC's name of the target: x86_64-linux-gnu,
#                     i686-linux-gnu or aarch64-linux-gnu
#   QUILLON_CXX       the compiler (default: ${QUILLON_TRIPLET}-g++-12)
set(QUILLON_SYSROOT "$ENV{QUILLON_SYSROOT}")
set(QUILLON_TRIPLET "$ENV{QUILLON_TRIPLET}")
if(NOT IS_DIRECTORY "${QUILLON_SYSROOT}/usr/include" OR QUILLON_TRIPLET STREQUAL "")
  message(FATAL_ERROR "QUILLON_SYSROOT (a Debian root with libc6-dev, libstdc++-10-dev and libssl-dev) "
                      "and QUILLON_TRIPLET must be set")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${QUILLON_TRIPLET}")
# Debian's name of the target's library and header folders.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(quillon_multiarch i386-linux-gnu)
else()
  set(quillon_multiarch "${QUILLON_TRIPLET}")
endif()

set(CMAKE_SYSROOT "${QUILLON_SYSROOT}")
if(NOT "$ENV{QUILLON_CXX}" STREQUAL "")
  set(CMAKE_CXX_COMPILER "$ENV{QUILLON_CXX}")
else()
  set(CMAKE_CXX_COMPILER "${QUILLON_TRIPLET}-g++-12")
endif()

# Every header and library from the root: GCC 10's C++ headers and library
# and bullseye's C library, never the compiler's own C++ headers nor the
# C library that a cross compiler brings (Debian's live in /usr/TRIPLET);
# of the compiler only its built-in headers, libgcc and its start files.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=include
                OUTPUT_VARIABLE quillon_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(quillon_root_cxx "${QUILLON_SYSROOT}/usr/include/c++/10")
string(JOIN " " CMAKE_CXX_FLAGS_INIT -nostdinc
       "-isystem ${quillon_root_cxx}" "-isystem ${QUILLON_SYSROOT}/usr/include/${quillon_multiarch}/c++/10"
       "-isystem ${quillon_root_cxx}/backward" "-isystem ${quillon_gcc_include}"
       "-isystem ${QUILLON_SYSROOT}/usr/include/${quillon_multiarch}" "-isystem ${QUILLON_SYSROOT}/usr/include")
# -lstdc++ finds GCC 10's libstdc++ through a folder that holds only it,
# ahead of the compiler's own; the C library's start files and libraries
# are looked for in the root first.
set(quillon_cxx_lib "${CMAKE_BINARY_DIR}/quillon-libstdc++")
file(MAKE_DIRECTORY "${quillon_cxx_lib}")
file(CREATE_LINK "${QUILLON_SYSROOT}/usr/lib/${quillon_multiarch}/libstdc++.so.6" "${quillon_cxx_lib}/libstdc++.so"
     SYMBOLIC)
string(JOIN " " CMAKE_SHARED_LINKER_FLAGS_INIT "-B${QUILLON_SYSROOT}/usr/lib/${quillon_multiarch}/"
       "-L${quillon_cxx_lib}" "-L${QUILLON_SYSROOT}/usr/lib/${quillon_multiarch}"
       "-L${QUILLON_SYSROOT}/lib/${quillon_multiarch}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")

# Libraries, headers and CMake packages from the root alone; programs (the
# interpreter that drives the build) from the host.
set(CMAKE_FIND_ROOT_PATH "${QUILLON_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE "${quillon_multiarch}")

# pkg-config, which FindOpenSSL asks first, reads the root's files alone.
set(ENV{PKG_CONFIG_LIBDIR} "${QUILLON_SYSROOT}/usr/lib/${quillon_multiarch}/pkgconfig:${QUILLON_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUILLON_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
