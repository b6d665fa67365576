# lantora_library(NAME SOURCES ... [HEADERS ...] [PUBLIC_DEPS ...] [DEPS ...]):
# one static library per package folder. HEADERS are the package's public
# headers (what other packages include); PUBLIC_DEPS the targets those headers
# expose to their users; DEPS what only the sources use, kept out of the users'
# compile flags (static libraries still pass them on to the final link).
function(lantora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;PUBLIC_DEPS;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(A_HEADERS)
    target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${A_HEADERS})
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

# lantora_test(NAME SOURCES ... DEPS ...): one GoogleTest binary, registered with CTest.
function(lantora_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM lantora_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LANTORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    LABELS "${A_LABELS}")
endfunction()

# Tests share one precompiled header with GoogleTest and GoogleMock.
file(WRITE ${CMAKE_BINARY_DIR}/test_pch.cpp "int lantora_test_pch_anchor;\n")
add_library(lantora_test_pch OBJECT ${CMAKE_BINARY_DIR}/test_pch.cpp)
target_link_libraries(lantora_test_pch PRIVATE GTest::gmock Threads::Threads)
target_precompile_headers(lantora_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>)

# lantora_add_subdirectories(): adds every direct child folder that has a
# CMakeLists.txt, so a new package needs no edit of its parent.
function(lantora_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# lantora_embed(TARGET NAMESPACE ns BASE dir FILES ...): a library whose
# generated source defines ns::EmbeddedFiles() over the given files.
function(lantora_embed target)
  cmake_parse_arguments(A "" "NAMESPACE;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(deps "")
  foreach(f ${A_FILES})
    list(APPEND deps ${A_BASE}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${A_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DNAMESPACE=${A_NAMESPACE} -DBASE=${A_BASE} "-DFILES=${files_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# lantora_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target (LLVMFuzzerTestOneInput).
# With LANTORA_FUZZ (clang) it links libFuzzer; otherwise it links a small driver
# that replays the files of its corpus folder, registered as a test so that
# every build checks the corpus still runs clean.
function(lantora_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(LANTORA_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
      add_test(NAME ${name}_replay COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# lantora_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary (not a test).
function(lantora_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
