# Helpers of the project's cmake -P scripts.

# qz_require(<script name> <variable>...): stops when one of the -D variables is unset or empty.
function(qz_require script)
  foreach(variable IN LISTS ARGN)
    if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
      message(FATAL_ERROR "${script}: ${variable} is not set")
    endif()
  endforeach()
endfunction()

# qz_lines(<text> <out>): the text as a list of its lines. Brackets and
# semicolons would bind or split list elements: they become "<|", "|>" and
# "<semicolon>" (qz_readable turns them back).
function(qz_lines text out)
  string(REPLACE "[" "<|" text "${text}")
  string(REPLACE "]" "|>" text "${text}")
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(qz_readable text out)
  string(REPLACE "<|" "[" text "${text}")
  string(REPLACE "|>" "]" text "${text}")
  string(REPLACE "<semicolon>" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
