# Sanitizer configurations of the native build, chosen with
# LUMAREEL_SANITIZE:
#   address;undefined  AddressSanitizer (with LeakSanitizer) and
#                      UndefinedBehaviorSanitizer; any report ends the program
#   thread             ThreadSanitizer
# Each configuration lives in a build directory of its own (build/asan,
# build/tsan): scripts/test.sh builds and runs them. Every target is
# instrumented, the plug-in module, the platform library, the host and the
# tests alike, so reports name the line in our code.
#
# LUMAREEL_FUZZ builds the libFuzzer targets of tests/fuzz (clang only): the
# whole build then carries libFuzzer's coverage instrumentation as well.
set(LUMAREEL_SANITIZE "" CACHE STRING "Sanitizers for the native build: 'address;undefined' or 'thread' (empty: none)")
option(LUMAREEL_FUZZ "Build the libFuzzer targets (clang)" OFF)

set(lumareel_sanitize_flags "")
if(LUMAREEL_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "LUMAREEL_SANITIZE is for the native build")
  endif()
  set(known address undefined thread)
  foreach(sanitizer IN LISTS LUMAREEL_SANITIZE)
    if(NOT sanitizer IN_LIST known)
      message(FATAL_ERROR "LUMAREEL_SANITIZE: unknown sanitizer '${sanitizer}' (use address;undefined or thread)")
    endif()
  endforeach()
  if("thread" IN_LIST LUMAREEL_SANITIZE AND "address" IN_LIST LUMAREEL_SANITIZE)
    message(FATAL_ERROR "LUMAREEL_SANITIZE: thread cannot be combined with address")
  endif()
  list(JOIN LUMAREEL_SANITIZE "," joined)
  list(APPEND lumareel_sanitize_flags -fsanitize=${joined})
  if("undefined" IN_LIST LUMAREEL_SANITIZE)
    # A float converted to an integer it cannot hold is undefined too: GCC's
    # "undefined" group leaves that check out, so it is named here.
    list(APPEND lumareel_sanitize_flags -fsanitize=float-cast-overflow)
  endif()
  # The first report ends the run with a failure, for every sanitizer.
  list(APPEND lumareel_sanitize_flags -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
endif()

if(LUMAREEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMAREEL_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage feedback from every library; the fuzz targets add libFuzzer's
  # main when they link (tests/fuzz).
  list(APPEND lumareel_sanitize_flags -fsanitize=fuzzer-no-link)
endif()

if(lumareel_sanitize_flags)
  add_compile_options(${lumareel_sanitize_flags})
  add_link_options(${lumareel_sanitize_flags})
endif()
