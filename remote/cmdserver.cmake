# The command server of the remote line protocol, its tests and its fuzz harness.
add_library(tarnby_cmdserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/line_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/param_splitter.cc)
target_include_directories(tarnby_cmdserver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_cmdserver PUBLIC tarnby_common Threads::Threads)

add_executable(cmdserver_test
  ${CMAKE_CURRENT_LIST_DIR}/command_server_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/fuzz/command_line_checks.cc)
target_link_libraries(cmdserver_test tarnby_cmdserver tarnby_testsupport GTest::gtest_main)
gtest_discover_tests(cmdserver_test DISCOVERY_TIMEOUT 60)

# libFuzzer harness for the line reader and the parameter splitter (clang only):
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARNBY_FUZZ=ON
#   cmake --build build-fuzz --target command_line_fuzz && build-fuzz/remote/command_line_fuzz -max_total_time=60
if(TARNBY_FUZZ)
  add_executable(command_line_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/command_line_fuzz.cc
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/command_line_checks.cc
    ${CMAKE_CURRENT_LIST_DIR}/line_reader.cc
    ${CMAKE_CURRENT_LIST_DIR}/param_splitter.cc)
  target_include_directories(command_line_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(command_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(command_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
