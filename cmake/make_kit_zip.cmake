# Installs the build into a fresh folder named KIT_NAME and zips that folder.
#   cmake -DBUILD_DIR=<build tree> -DKIT_NAME=<name> -DZIP=<zip path> -P make_kit_zip.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(zip_dir ${ZIP} DIRECTORY)
set(stage ${zip_dir}/stage)
file(REMOVE_RECURSE ${stage})
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage}/${KIT_NAME}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${KIT_NAME}
  WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
message(STATUS "${ZIP}")
