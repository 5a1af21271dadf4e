# The headers that cross the module's boundary (include/qzusbizcomm/): the
# module's objects and exports, its result codes, and every contract a host or
# a peer library implements. Each is freestanding and keeps to the subset of
# C++ whose vtable layout MSVC and MinGW agree on. This is the one list: the
# MSVC-ABI checks, the vtable comparison and the installed package use it.
set(QZ_PUBLIC_HEADERS
  qzusbizcomm/interface_id.h
  qzusbizcomm/interfaces.h
  qzusbizcomm/exports.h
  qzusbizcomm/result_codes.h
  qzusbizcomm/drive_action_channel.h
  qzusbizcomm/service_main.h
  qzusbizcomm/zorva_plugin_contract.h
  qzusbizcomm/bus_interfaces.h
  qzusbizcomm/product_info_interface.h
  qzusbizcomm/logging_library.h)
# Every interface those headers declare (the vtable comparison fails on a
# class of theirs that is missing here).
set(QZ_BOUNDARY_INTERFACES
  IQzBaseInterface IServPlugin IUsbImmunizer IUsbImmunizerClient IUsbImmunizerProxy
  plugin_locator ServMain IZorvaClientPlugin
  quoril::imessage quoril::isubscription quoril::ichannel quoril::ibus_endpoint quoril::ibus
  quoril::ibus_config quoril::ibus_config2 quoril::ibus_config3 quoril::iquoril
  qz::bus::iproduct_info)

set(QZ_PUBLIC_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/include)
file(GLOB present_headers RELATIVE ${QZ_PUBLIC_INCLUDE_DIR} CONFIGURE_DEPENDS ${QZ_PUBLIC_INCLUDE_DIR}/qzusbizcomm/*)
foreach(header IN LISTS present_headers)
  if(NOT header IN_LIST QZ_PUBLIC_HEADERS)
    message(FATAL_ERROR "include/${header} is not listed in QZ_PUBLIC_HEADERS (cmake/public_headers.cmake)")
  endif()
endforeach()

# The public headers only, as hosts and peers see them.
add_library(qzusbizcomm_headers INTERFACE)
target_include_directories(qzusbizcomm_headers INTERFACE $<BUILD_INTERFACE:${QZ_PUBLIC_INCLUDE_DIR}>)
