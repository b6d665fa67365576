#UNIX socket preparation and group lookup(the pass - through socket uses them).
lantora_library(utils_unixsocket SOURCES ${CMAKE_CURRENT_LIST_DIR} / unixsocket.cpp ${CMAKE_CURRENT_LIST_DIR} /
                group.cpp DEPS platform_context platform_text platform_errors fmt::fmt)
    lantora_test(utils_unixsocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                 unixsocket_test.cpp ${CMAKE_CURRENT_LIST_DIR} / group_test.cpp DEPS utils_unixsocket)
