# Header-only libraries from Debian: only their own folders go on the include
# path, never the host's /usr/include.
set(QZ_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
function(qz_header_only_library target folder package)
  if(NOT EXISTS ${QZ_THIRD_PARTY_INCLUDE}/${folder})
    if(NOT EXISTS /usr/include/${folder})
      message(FATAL_ERROR "${folder} not found: install ${package}")
    endif()
    file(COPY /usr/include/${folder} DESTINATION ${QZ_THIRD_PARTY_INCLUDE})
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${QZ_THIRD_PARTY_INCLUDE})
endfunction()
qz_header_only_library(nlohmann_json nlohmann nlohmann-json3-dev)
# CLI11, the command-line parser of the testbed's programs.
qz_header_only_library(cli11 CLI libcli11-dev)

# GoogleTest from Debian's sources, built with the same toolchain.
set(QZ_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${QZ_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(WIN32)
  target_link_options(gtest PUBLIC -static)
endif()
