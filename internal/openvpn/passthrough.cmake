# The management pass-through socket. Guarded so that it can be included from
# more than one build file while the folder's own build file takes shape.
if(TARGET openvpn_passthrough)
  return()
endif()
lantora_library(openvpn_passthrough
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough.cpp ${CMAKE_CURRENT_LIST_DIR}/passthrough_conn.cpp
          ${CMAKE_CURRENT_LIST_DIR}/passthrough_filter.cpp
  DEPS managementauth utils_unixsocket platform_log platform_context platform_text platform_errors fmt::fmt
       Threads::Threads)
# The tools' side of the socket in tests lives with the shared test support.
if(NOT TARGET testsupport_linesocket)
  add_subdirectory(${PROJECT_SOURCE_DIR}/test/support/linesocket ${CMAKE_BINARY_DIR}/openvpn_testsupport_linesocket)
endif()
lantora_test(openvpn_passthrough_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough_test.cpp ${CMAKE_CURRENT_LIST_DIR}/passthrough_filter_test.cpp
  DEPS openvpn_passthrough testsupport_linesocket)

# The binding to the management client (needs the client's own target).
if(TARGET openvpn)
  lantora_library(openvpn_passthrough_binding
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough_binding.cpp
    DEPS openvpn openvpn_passthrough)
  if(TARGET testsupport_managementpeer)
    lantora_test(openvpn_passthrough_binding_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough_binding_test.cpp
      DEPS openvpn_passthrough_binding testsupport_managementpeer testsupport_linesocket)
  endif()
endif()
