# The Linux host build (sanitizers, fuzzing, benchmarks): the same sources
# against the project's own Win32 layer. Shared objects keep the .dll names the
# module looks for, and export only what their .def file lists, as a DLL does.
find_package(Threads REQUIRED)
option(QZ_FUZZ "libFuzzer targets (clang, with -fsanitize=fuzzer-no-link everywhere)" OFF)
option(QZ_BENCH "the benchmark suite (Google Benchmark)" OFF)

# The folders where the benchmarks and the fuzz targets run, each beside its
# own mode of the logging library (testbed/jurnix).
set(QZ_DISCARDING_DIR ${QZ_BIN_DIR}/discarding)
set(QZ_FUZZ_DIR ${QZ_BIN_DIR}/fuzz)

set(CMAKE_SHARED_LIBRARY_SUFFIX ".dll")
set(CMAKE_SHARED_MODULE_SUFFIX ".dll")
# Binaries find the layer beside them, wherever the folder is moved.
set(CMAKE_BUILD_RPATH "$ORIGIN")

add_subdirectory(${PROJECT_SOURCE_DIR}/compat/linux ${CMAKE_BINARY_DIR}/compat/linux)
# Every project target includes framework/win32.h, which includes the layer on Linux.
target_link_libraries(qz_options INTERFACE qz_win32_layer)
# Sources that mark exports without including the Win32 header.
target_compile_options(qz_options INTERFACE "SHELL:-include ${PROJECT_SOURCE_DIR}/compat/linux/declspec.h")

# Every target below dir, recursively.
function(qz_linux_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qz_linux_collect_targets(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A version script from a module-definition file: its EXPORTS are global,
# everything else is local (no interposition between modules, none of one
# module's inline statics shared with another's).
function(qz_linux_version_script def_file script)
  file(STRINGS ${def_file} lines)
  set(exports "")
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^;")
      continue()
    elseif(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
    elseif(line MATCHES "^(LIBRARY|NAME|SECTIONS|STACKSIZE|HEAPSIZE|VERSION)")
      set(in_exports FALSE)
    elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      string(APPEND exports "    ${CMAKE_MATCH_1};\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n${exports}  local: *;\n};\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
endfunction()

# The testbed bus's pipe transport to another process is Windows only; here
# the bus is in-process (compat/linux/testbed).
function(qz_linux_in_process_bus)
  if(NOT TARGET quoril)
    return()
  endif()
  get_target_property(sources quoril SOURCES)
  list(FILTER sources EXCLUDE REGEX "(^|/)(wire|pipe_link|pipe_server|pipe_client)\\.cpp$")
  set_property(TARGET quoril PROPERTY SOURCES ${sources}
               ${PROJECT_SOURCE_DIR}/compat/linux/testbed/quoril_in_process.cpp)
  get_target_property(source_dir quoril SOURCE_DIR)
  target_include_directories(quoril PRIVATE ${source_dir})
endfunction()

# Runs after every target exists: gives each shared object of the project the
# traits of a DLL.
function(qz_linux_host_finish)
  add_subdirectory(${PROJECT_SOURCE_DIR}/compat/linux/tests ${CMAKE_BINARY_DIR}/compat/linux/tests)
  qz_linux_in_process_bus()
  if(QZ_FUZZ)
    add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
  endif()
  if(QZ_BENCH)
    add_subdirectory(${PROJECT_SOURCE_DIR}/bench ${CMAKE_BINARY_DIR}/bench)
  endif()
  qz_linux_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      # A program can export too (__declspec(dllexport)), for libraries that
      # look it up in the process's executable.
      set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
      continue()
    endif()
    if(NOT type MATCHES "^(SHARED|MODULE)_LIBRARY$" OR target STREQUAL "qz_win32_layer")
      continue()
    endif()
    # A DLL's folder is its runtime output folder.
    get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(folder AND NOT folder STREQUAL CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${folder})
    endif()
    # Dependencies are found as Windows finds them (the layer's loader), not
    # through a search path built into the object.
    set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH TRUE)
    # The loader calls DllMain.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/compat/linux/dll_entry.cpp)
    # Each DLL has its own C++ runtime, linked in and private to it (the
    # operator new a program replaces is not the one a library allocates with).
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)

    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.def$")
    if(NOT sources)
      # Exports are what __declspec(dllexport) marks.
      target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
      continue()
    endif()
    list(GET sources 0 def_file)
    get_target_property(source_dir ${target} SOURCE_DIR)
    cmake_path(ABSOLUTE_PATH def_file BASE_DIRECTORY ${source_dir})
    set(script ${CMAKE_BINARY_DIR}/exports/${target}.map)
    qz_linux_version_script(${def_file} ${script})
    target_link_options(${target} PRIVATE -Wl,--version-script=${script})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endforeach()
endfunction()
