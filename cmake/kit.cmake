# What host teams take: the DLL, stripped, with its debug information in a
# file of its own and its import library; the public headers; the host guide;
# the examples; a CMake package (find_package(qzusbizcomm CONFIG)) with a
# toolchain file that finds it; a README and the licence; and, in try/, the
# testbed's framework libraries and programs, so that the examples run from
# the kit alone. `cmake --install` lays it out; ./run package zips that tree.

configure_file(${PROJECT_SOURCE_DIR}/src/dll/version.rc.in ${CMAKE_BINARY_DIR}/qzusbizcomm_version.rc @ONLY)
target_sources(qzusbizcomm PRIVATE ${CMAKE_BINARY_DIR}/qzusbizcomm_version.rc)

# The shipped DLL is a stripped copy (build/windows/kit/bin/); its debug
# information goes to qzusbizcomm.dll.debug beside it, where a debugger finds
# it through the DLL's debug link. The DLL in bin/ keeps its own for the tests.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy of the MinGW-w64 toolchain not found")
endif()
set(QZ_KIT_DLL_DIR ${CMAKE_BINARY_DIR}/kit/bin)
set(QZ_KIT_DLL ${QZ_KIT_DLL_DIR}/qzusbizcomm.dll)
file(MAKE_DIRECTORY ${QZ_KIT_DLL_DIR})
add_custom_command(OUTPUT ${QZ_KIT_DLL} ${QZ_KIT_DLL}.debug
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:qzusbizcomm> qzusbizcomm.dll.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=qzusbizcomm.dll.debug $<TARGET_FILE:qzusbizcomm>
          qzusbizcomm.dll
  WORKING_DIRECTORY ${QZ_KIT_DLL_DIR}
  DEPENDS qzusbizcomm
  COMMENT "Stripping qzusbizcomm.dll for the kit"
  VERBATIM)
# Import libraries from the exports' .def: MinGW's (the linker's) and one in
# the format of MSVC's linker.
find_program(QZ_DLLTOOL llvm-dlltool-14 REQUIRED)
set(QZ_KIT_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/kit/lib/qzusbizcomm.lib)
add_custom_command(OUTPUT ${QZ_KIT_MSVC_IMPORT_LIBRARY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/kit/lib
  COMMAND ${QZ_DLLTOOL} -m i386:x86-64 -D qzusbizcomm.dll -d ${PROJECT_SOURCE_DIR}/src/dll/qzusbizcomm.def
          -l ${QZ_KIT_MSVC_IMPORT_LIBRARY}
  DEPENDS ${PROJECT_SOURCE_DIR}/src/dll/qzusbizcomm.def
  VERBATIM)
add_custom_target(qz_kit_dll ALL DEPENDS ${QZ_KIT_DLL} ${QZ_KIT_DLL}.debug ${QZ_KIT_MSVC_IMPORT_LIBRARY})

set(QZ_KIT_NAME qzusbizcomm-${PROJECT_VERSION}-win64)
set(QZ_KIT_DOC_DIR share/doc/qzusbizcomm)
set(QZ_KIT_CMAKE_DIR lib/cmake/qzusbizcomm)

install(FILES ${QZ_KIT_DLL} ${QZ_KIT_DLL}.debug DESTINATION bin)
install(FILES $<TARGET_LINKER_FILE:qzusbizcomm> ${QZ_KIT_MSVC_IMPORT_LIBRARY} DESTINATION lib)
list(TRANSFORM QZ_PUBLIC_HEADERS PREPEND ${QZ_PUBLIC_INCLUDE_DIR}/ OUTPUT_VARIABLE public_header_files)
install(FILES ${public_header_files} DESTINATION include/qzusbizcomm)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md DESTINATION ${QZ_KIT_DOC_DIR})
install(PROGRAMS $<TARGET_FILE:qzpeercheck> DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${QZ_KIT_DOC_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/kit/mingw-w64-x86_64.cmake DESTINATION toolchain)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

# The stand-ins for trying: the testbed's framework libraries, its programs,
# and the module beside them as the agent and the client load it, without
# their debug information (build/windows/kit/try/). More programs go on this list.
set(QZ_KIT_TRY_TARGETS quoril jurnix kelvaro ZorvaClientPlugin qzagent qzusbiz)
set(QZ_KIT_TRY_DIR ${CMAKE_BINARY_DIR}/kit/try)
set(QZ_KIT_TRY_TEXT "")
set(separator "")
set(strip_commands "")
foreach(target IN LISTS QZ_KIT_TRY_TARGETS)
  list(APPEND strip_commands
    COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${target}> ${QZ_KIT_TRY_DIR}/$<TARGET_FILE_NAME:${target}>)
  string(APPEND QZ_KIT_TRY_TEXT "${separator}`$<TARGET_FILE_NAME:${target}>`")
  set(separator ", ")
endforeach()
string(APPEND QZ_KIT_TRY_TEXT " and `qzusbizcomm.dll`")
add_custom_command(OUTPUT ${QZ_KIT_TRY_DIR}/.stripped
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QZ_KIT_TRY_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QZ_KIT_TRY_DIR}
  ${strip_commands}
  COMMAND ${CMAKE_COMMAND} -E copy ${QZ_KIT_DLL} ${QZ_KIT_TRY_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${QZ_KIT_TRY_DIR}/.stripped
  DEPENDS ${QZ_KIT_TRY_TARGETS} ${QZ_KIT_DLL}
  COMMENT "Stripping the kit's stand-ins"
  VERBATIM)
add_custom_target(qz_kit_try ALL DEPENDS ${QZ_KIT_TRY_DIR}/.stripped)
install(DIRECTORY ${QZ_KIT_TRY_DIR}/ DESTINATION try PATTERN .stripped EXCLUDE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kit/README.md.in ${CMAKE_BINARY_DIR}/kit/README.md.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/kit/README.md INPUT ${CMAKE_BINARY_DIR}/kit/README.md.in)
install(FILES ${CMAKE_BINARY_DIR}/kit/README.md DESTINATION .)

include(CMakePackageConfigHelpers)
set(QZ_MINGW_IMPORT_LIBRARY ${CMAKE_IMPORT_LIBRARY_PREFIX}qzusbizcomm${CMAKE_IMPORT_LIBRARY_SUFFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/qzusbizcommConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kit/qzusbizcommConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/qzusbizcommConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/kit/qzusbizcommConfig.cmake ${CMAKE_BINARY_DIR}/kit/qzusbizcommConfigVersion.cmake
  DESTINATION ${QZ_KIT_CMAKE_DIR})

# The zip of the installed tree, in build/windows/package/ (./run package).
set(QZ_KIT_ZIP ${CMAKE_BINARY_DIR}/package/${QZ_KIT_NAME}.zip)
add_custom_target(qz_package
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DKIT_NAME=${QZ_KIT_NAME} -DZIP=${QZ_KIT_ZIP}
          -P ${PROJECT_SOURCE_DIR}/cmake/make_kit_zip.cmake
  DEPENDS qz_kit_dll qz_kit_try
  VERBATIM)
