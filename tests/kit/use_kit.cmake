# Takes the kit as a host team does and checks it works:
#   MODE=install  cmake --install into an empty folder;
#   MODE=package  the zip (as ./run package makes it), unpacked into an empty folder;
# then checks what the kit holds, configures and builds its examples as a
# project of their own (find_package(qzusbizcomm CONFIG): for the install
# through qzusbizcomm_DIR with the project's toolchain, for the zip through
# CMAKE_PREFIX_PATH with the kit's own toolchain file), puts the kit's
# stand-ins beside them and runs them under Wine against a folder mapped as a
# drive.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_support.cmake)
qz_require(use_kit MODE BUILD_DIR SOURCE_DIR WORK_DIR KIT_NAME TOOLCHAIN OBJDUMP EMULATOR WINEPREFIX BIN_DIR HEADERS)
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" headers "${HEADERS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(MODE STREQUAL "install")
  set(kit ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${kit})
elseif(MODE STREQUAL "package")
  set(zip ${WORK_DIR}/zip/${KIT_NAME}.zip)
  run(${CMAKE_COMMAND} -DBUILD_DIR=${BUILD_DIR} -DKIT_NAME=${KIT_NAME} -DZIP=${zip}
      -P ${SOURCE_DIR}/cmake/make_kit_zip.cmake)
  run(${CMAKE_COMMAND} -E tar tf ${zip})
  message(STATUS "${KIT_NAME}.zip holds:\n${output}")
  file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
  run(${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked)
  file(GLOB top RELATIVE ${WORK_DIR}/unpacked ${WORK_DIR}/unpacked/*)
  if(NOT top STREQUAL KIT_NAME)
    message(FATAL_ERROR "the zip should hold one folder ${KIT_NAME}, not: ${top}")
  endif()
  set(kit ${WORK_DIR}/unpacked/${KIT_NAME})
else()
  message(FATAL_ERROR "use_kit: MODE is install or package")
endif()

# What the kit holds.
set(expected bin/qzusbizcomm.dll bin/qzusbizcomm.dll.debug bin/qzpeercheck.exe lib/libqzusbizcomm.dll.a lib/qzusbizcomm.lib
    lib/cmake/qzusbizcomm/qzusbizcommConfig.cmake lib/cmake/qzusbizcomm/qzusbizcommConfigVersion.cmake
    share/doc/qzusbizcomm/host-guide.md share/doc/qzusbizcomm/examples/CMakeLists.txt
    share/doc/qzusbizcomm/examples/client_host.cpp share/doc/qzusbizcomm/examples/proxy_host.cpp
    README.md LICENSE toolchain/mingw-w64-x86_64.cmake)
set(stand_ins quoril.dll kelvaro.dll jurnix.dll ZorvaClientPlugin.dll qzusbizcomm.dll qzagent.exe qzusbiz.exe)
foreach(file IN LISTS stand_ins)
  list(APPEND expected try/${file})
endforeach()
foreach(header IN LISTS headers)
  list(APPEND expected include/${header})
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${kit}/${file})
    message(FATAL_ERROR "the kit lacks ${file}")
  endif()
endforeach()

# The shipped DLL: no debug sections, a debug link to the file beside it, and
# imports from system DLLs only.
run(${OBJDUMP} -h ${kit}/bin/qzusbizcomm.dll)
if(output MATCHES "\\.debug_" OR NOT output MATCHES "\\.gnu_debuglink")
  message(FATAL_ERROR "bin/qzusbizcomm.dll is not stripped with a debug link:\n${output}")
endif()
run(${OBJDUMP} -h ${kit}/bin/qzusbizcomm.dll.debug)
if(NOT output MATCHES "\\.debug_info")
  message(FATAL_ERROR "bin/qzusbizcomm.dll.debug holds no debug information")
endif()
run(${OBJDUMP} -p ${kit}/bin/qzusbizcomm.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${output}")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|advapi32|shlwapi|winmm|msvcrt|user32|ntdll)\\.dll$")
    message(FATAL_ERROR "bin/qzusbizcomm.dll imports ${dll}, which is not a system DLL")
  endif()
endforeach()

# The examples as their own project, warnings as errors.
set(examples ${WORK_DIR}/examples)
if(MODE STREQUAL "install")
  set(find_kit -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dqzusbizcomm_DIR=${kit}/lib/cmake/qzusbizcomm)
else()
  set(find_kit -DCMAKE_TOOLCHAIN_FILE=${kit}/toolchain/mingw-w64-x86_64.cmake -DCMAKE_PREFIX_PATH=${kit})
endif()
run(${CMAKE_COMMAND} -S ${kit}/share/doc/qzusbizcomm/examples -B ${examples} -G "Unix Makefiles" ${find_kit}
    "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
file(STRINGS ${examples}/CMakeCache.txt found REGEX "^qzusbizcomm_DIR:")
if(NOT found MATCHES "=${kit}/lib/cmake/qzusbizcomm$")
  message(FATAL_ERROR "the examples took another qzusbizcomm than the kit's: ${found}")
endif()
run(${CMAKE_COMMAND} --build ${examples})
foreach(file qzusbizcomm.dll client_host.exe proxy_host.exe)
  if(NOT EXISTS ${examples}/${file})
    message(FATAL_ERROR "the examples' build left no ${file}")
  endif()
endforeach()
# The kit's stand-ins beside them, and the runner.
foreach(file IN LISTS stand_ins)
  file(COPY ${kit}/try/${file} DESTINATION ${examples})
endforeach()
file(COPY ${BIN_DIR}/run_examples.exe DESTINATION ${examples})
# The testbed's programs run from the kit's own folder: no agent serves yet.
execute_process(COMMAND ${emulator} ${kit}/try/qzusbiz.exe status RESULT_VARIABLE result OUTPUT_VARIABLE output
  ERROR_VARIABLE output TIMEOUT 300)
if(NOT result EQUAL 212 OR NOT output MATCHES "agent: +not running")  # 1236, as a Unix shell sees it
  message(FATAL_ERROR "try/qzusbiz.exe status gave ${result}:\n${output}")
endif()

# A fresh folder as the drive K: of the Wine prefix.
set(drive_link ${WINEPREFIX}/dosdevices/k:)
file(MAKE_DIRECTORY ${WORK_DIR}/drive)
file(REMOVE ${drive_link})
file(CREATE_LINK ${WORK_DIR}/drive ${drive_link} SYMBOLIC)
execute_process(COMMAND ${emulator} ${examples}/run_examples.exe "K:\\"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 600)
file(REMOVE ${drive_link})
message(STATUS "The example hosts:\n${output}${errors}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the example hosts failed (${result})")
endif()
foreach(line "client_host: K:\\\\  removable: no  immunized: no" "client_host: K:\\\\  immunized: yes"
             "proxy_host: serving cl.qzagent.explorer.actions" "proxy_host: stopped")
  if(NOT output MATCHES "${line}")
    message(FATAL_ERROR "the example hosts did not say: ${line}")
  endif()
endforeach()
if(NOT IS_DIRECTORY ${WORK_DIR}/drive/autorun.inf)
  message(FATAL_ERROR "ImmunizeDrive left no autorun.inf folder on the drive")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
