# cmake -DOBJDUMP=<objdump> -DNM=<nm> -DFILES=<a|b|...> -DCHECKED_COPIES=<a|...> -P check_hardening.cmake
# Fails for a binary that lacks one of the protections a security product's
# binaries are checked for: relocatable at a high-entropy address, data not
# executable, stack canaries and checked copies from the statically linked
# runtime, and imports from system DLLs only. Checked copies show only where
# the compiler knew a size to check: required of CHECKED_COPIES' binaries.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_support.cmake)
qz_require(check_hardening OBJDUMP NM FILES CHECKED_COPIES)

string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" checked_copies "${CHECKED_COPIES}")
set(faults "")
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND faults "${name}: objdump failed")
    continue()
  endif()
  foreach(flag HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT)
    if(NOT headers MATCHES "\n[ \t]+${flag}\n")
      list(APPEND faults "${name}: DllCharacteristics without ${flag}")
    endif()
  endforeach()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    string(TOLOWER "${dll}" dll)
    # api-ms-win-core-synch-l1-2-0: where the system keeps WaitOnAddress.
    if(NOT dll MATCHES "^(kernel32|advapi32|shlwapi|winmm|msvcrt|user32|ntdll|api-ms-win-core-synch-l1-2-0)\\.dll$")
      list(APPEND faults "${name}: imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
  # The canary's check (and a checked copy) defined in the binary itself, and
  # the guard's reference that only code compiled with canaries makes.
  execute_process(COMMAND ${NM} --defined-only ${file} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  set(required __stack_chk_fail .refptr.__stack_chk_guard)
  if(file IN_LIST checked_copies)
    list(APPEND required __memcpy_chk)
  endif()
  foreach(symbol IN LISTS required)
    string(REPLACE "." "\\." pattern "${symbol}")
    if(NOT symbols MATCHES " ${pattern}\n")
      list(APPEND faults "${name}: no ${symbol}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "binaries without their hardening:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} binaries carry their hardening")
