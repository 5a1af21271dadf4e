# STEP=make: FOLDER, holding one file, made so that nobody may write in it;
# STEP=undo: removed again.
cmake_minimum_required(VERSION 3.25)
find_program(chattr chattr)
if(STEP STREQUAL "undo" OR EXISTS ${FOLDER})
  if(chattr)
    execute_process(COMMAND ${chattr} -i ${FOLDER} OUTPUT_QUIET ERROR_QUIET)
  endif()
  execute_process(COMMAND chmod -R u+w ${FOLDER} OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${FOLDER})
endif()
if(STEP STREQUAL "make")
  file(MAKE_DIRECTORY ${FOLDER})
  file(WRITE ${FOLDER}/photo.jpg "not a photo")
  execute_process(COMMAND chmod a-w ${FOLDER})
  # The superuser writes past the permissions, not past the immutable flag
  # (where the file system has one; the test says so when it has none).
  if(chattr)
    execute_process(COMMAND ${chattr} +i ${FOLDER} OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
