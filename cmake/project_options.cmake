# Options shared by every target of the project (not by third-party code).
add_library(qz_options INTERFACE)
target_compile_options(qz_options INTERFACE -Wall -Wextra -Werror)
# What is stored into an object's memory before its constructor runs stays
# there (the exported objects' zero fill); GCC would drop it as dead.
target_compile_options(qz_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-fno-lifetime-dse>)
if(WIN32)
  target_compile_definitions(qz_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # The C++ runtime, libgcc and winpthread are linked in: binaries depend on system DLLs only.
  target_link_options(qz_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# Hardening beyond the linker's defaults (ASLR, high-entropy addresses, NX):
# canaries in every function with arrays or addresses taken, and checked
# copies where the size is known (that needs the optimiser). The Windows
# build links the checks' runtime (libssp) in like the rest; the benchmarks'
# build has them too, so that they measure what ships.
option(QZ_HARDENING "stack canaries and checked copies (off only to measure their cost)" ON)
if(QZ_HARDENING AND (WIN32 OR QZ_BENCH))
  target_compile_options(qz_options INTERFACE -fstack-protector-strong)
  target_compile_definitions(qz_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  if(WIN32)
    target_link_options(qz_options INTERFACE -fstack-protector-strong)
  endif()
endif()

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all ${WINE64})
endif()

# What Wine writes when a process dies of an unhandled exception.
set(QZ_CRASH_REPORT "wine: Unhandled|Unhandled exception: ")

# qz_add_test(name sources... [LIBS libs...] [NO_CAPTURE]): one gtest
# executable, one CTest test.
function(qz_add_test name)
  cmake_parse_arguments(ARG "NO_CAPTURE" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE qz_options GTest::gtest_main ${ARG_LIBS})
  # Helpers shared by the tests of several subsystems.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  # Under Wine a test that dies of an unhandled exception on one of its threads
  # can still exit 0: Wine's crash report fails it.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 FAIL_REGULAR_EXPRESSION "${QZ_CRASH_REPORT}")
  # The testbed libraries keep what they receive for the tests to read back
  # only when QZ_TESTBED_CAPTURE is set as they load (programs a test starts
  # inherit it); programs that people run, benchmarks and tests that weigh the
  # libraries' own memory (NO_CAPTURE) leave it unset.
  if(NOT ARG_NO_CAPTURE)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT QZ_TESTBED_CAPTURE=1)
  endif()
endfunction()

# qz_runner_program(name target): a program that ./run starts, found by NAME in
# programs.txt of the build folder ("name target path" a line).
function(qz_runner_program name target)
  set_property(GLOBAL APPEND PROPERTY QZ_RUNNER_PROGRAMS "${name} ${target} $<TARGET_FILE:${target}>")
endfunction()
function(qz_write_runner_programs)
  get_property(programs GLOBAL PROPERTY QZ_RUNNER_PROGRAMS)
  list(JOIN programs "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/programs.txt CONTENT "${text}\n")
endfunction()
