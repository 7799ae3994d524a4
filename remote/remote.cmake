# The remote configuration service: daemon control, the command set, the service
# (library tarnby_remote) and the program remotetarnby, with their tests.
add_library(tarnby_remote STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_set.cc
  ${CMAKE_CURRENT_LIST_DIR}/daemon_control.cc
  ${CMAKE_CURRENT_LIST_DIR}/remote_service.cc)
target_include_directories(tarnby_remote PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_remote PUBLIC tarnby_cmdserver tarnby_config tarnby_eventlog
                      tarnby_common Threads::Threads)

add_executable(remotetarnby ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(remotetarnby tarnby_remote)

add_executable(remote_test
  ${CMAKE_CURRENT_LIST_DIR}/command_set_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/daemon_control_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/remote_service_test.cc)
target_link_libraries(remote_test tarnby_remote tarnby_testsupport GTest::gtest_main)
target_compile_definitions(remote_test PRIVATE REMOTETARNBY_PATH="$<TARGET_FILE:remotetarnby>")
add_dependencies(remote_test remotetarnby)
# Daemon control against the real daemon when it is part of the build.
if(TARGET tarnby)
  target_compile_definitions(remote_test PRIVATE TARNBY_DAEMON_PATH="$<TARGET_FILE:tarnby>")
  add_dependencies(remote_test tarnby)
endif()
gtest_discover_tests(remote_test DISCOVERY_TIMEOUT 60)
