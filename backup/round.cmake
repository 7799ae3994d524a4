# The backup round: one pass over every entry of the configuration.
add_library(tarnby_backup STATIC ${CMAKE_CURRENT_LIST_DIR}/backup_round.cc
            ${CMAKE_CURRENT_LIST_DIR}/entry_backup.cc)
target_include_directories(tarnby_backup PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_backup PUBLIC tarnby_service tarnby_backupfiles tarnby_config
                      tarnby_common Threads::Threads)

# With the fake client library: the bytes sent and the messages reported.
add_executable(backup_round_test ${CMAKE_CURRENT_LIST_DIR}/backup_round_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/entry_backup_test.cc)
target_link_libraries(backup_round_test tarnby_backup tarnby_testsupport GTest::gtest_main)
add_dependencies(backup_round_test tarnby_fake_fbclient_7)
target_compile_definitions(backup_round_test PRIVATE
  FAKE_FBCLIENT="$<TARGET_FILE:tarnby_fake_fbclient_7>")
gtest_discover_tests(backup_round_test DISCOVERY_TIMEOUT 60)

# Against the real server and client library, in a process of its own.
add_executable(backup_round_firebird_test
  ${CMAKE_CURRENT_LIST_DIR}/backup_round_firebird_test.cc)
target_link_libraries(backup_round_firebird_test tarnby_backup tarnby_testsupport
                      ZLIB::ZLIB GTest::gtest_main)
gtest_discover_tests(backup_round_firebird_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS firebird ${TARNBY_REAL_CLIENT_TEST_ENV})
