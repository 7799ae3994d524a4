# The commands run after each entry's result: split without a shell, run with
# the entry's facts in the environment, bounded in time.
add_library(tarnby_alert STATIC ${CMAKE_CURRENT_LIST_DIR}/alert_command.cc)
target_include_directories(tarnby_alert PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_alert PUBLIC tarnby_common)

add_executable(alert_command_test ${CMAKE_CURRENT_LIST_DIR}/alert_command_test.cc)
target_link_libraries(alert_command_test tarnby_alert tarnby_testsupport GTest::gtest_main)
gtest_discover_tests(alert_command_test DISCOVERY_TIMEOUT 60)
