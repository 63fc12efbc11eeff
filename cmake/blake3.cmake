# BLAKE3 is compiled from the C sources that Debian's librust-blake3-dev
# installs, with its x86-64 SIMD assembly; nothing of it lives in this tree.
file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs)
list(REVERSE _blake3_dirs)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
set(_b3 "${BLAKE3_C_DIR}")
add_library(vl_blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(vl_blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(vl_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
