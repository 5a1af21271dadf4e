# cmake -DROOT=<checkout> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
# Fails on an include against the layer order of the module (each layer
# includes only its own headers, those of the layers below it and the public
# headers), on an include of a module-internal header from the testbed or the
# programs, on an include of a program's header from the testbed, and on a
# layer whose target (src/CMakeLists.txt) links other layers than those its
# files include.
set(layers framework diagnostics bus module_service immunizer dll)
# What the testbed and the programs share with the module: the platform header,
# the owners and the runtimes' release at unload.
set(testbed_may_include framework/win32.h framework/unique_resource.h framework/failure.h dll/runtime_release.h)

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/testbed/*.h ${ROOT}/testbed/*.cpp
     ${ROOT}/programs/*.h ${ROOT}/programs/*.cpp)
# The programs stand above the testbed: no stand-in includes what only they share.
file(GLOB_RECURSE program_headers RELATIVE ${ROOT}/programs ${ROOT}/programs/*.h)
list(TRANSFORM program_headers REPLACE "^.*/" "")
set(violations "")
foreach(file IN LISTS files)
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  string(REGEX MATCH "^[^/]+/[^/]+" area ${file})
  string(REGEX REPLACE "^[^/]+/" "" own_layer ${area})
  list(FIND layers ${own_layer} own_rank)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" folder ${header})
    list(FIND layers ${folder} rank)
    if(file MATCHES "^testbed/" AND header IN_LIST program_headers)
      list(APPEND violations "${file}: ${header} belongs to the programs")
    endif()
    if(rank EQUAL -1 OR NOT header MATCHES "/")
      continue()  # a public header, a local one or another library's
    endif()
    if(file MATCHES "^(testbed|programs)/")
      if(NOT header IN_LIST testbed_may_include)
        list(APPEND violations "${file}: ${header} is internal to the module")
      endif()
    elseif(rank GREATER own_rank)
      list(APPEND violations "${file}: ${header} belongs to a layer above ${own_layer}")
    endif()
    if(file MATCHES "^src/" AND NOT folder STREQUAL own_layer)
      list(APPEND included_by_${own_layer} ${folder})
    endif()
  endforeach()
endforeach()

# Each layer's target links what its files include, no more and no less (the
# DLL links every layer's objects, whatever it includes).
file(READ ${ROOT}/src/CMakeLists.txt build_file)
string(REPLACE ";" "," build_file "${build_file}")
string(REGEX MATCHALL "qz_module_layer\\([a-z_]+ \"[^\"]*\"" declarations "${build_file}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "qz_module_layer\\(([a-z_]+) \"([^\"]*)\"" "\\1" layer "${declaration}")
  string(REGEX REPLACE "qz_module_layer\\(([a-z_]+) \"([^\"]*)\"" "\\2" links "${declaration}")
  string(REPLACE "," ";" links "${links}")
  list(APPEND declared ${layer})
  set(includes ${included_by_${layer}})
  list(REMOVE_DUPLICATES includes)
  list(SORT includes)
  list(SORT links)
  if(NOT "${includes}" STREQUAL "${links}")
    list(APPEND violations "src/CMakeLists.txt: ${layer} links [${links}] but its files include [${includes}]")
  endif()
endforeach()
list(REMOVE_ITEM layers dll)
if(NOT "${declared}" STREQUAL "${layers}")
  list(APPEND violations "src/CMakeLists.txt declares the layers [${declared}], not [${layers}] in this order")
endif()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes against the layer order (${layers}):\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files keep to the layer order")
