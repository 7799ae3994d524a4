# Backup file naming and compression of finished backups.
add_library(tarnby_backupfiles STATIC
  ${CMAKE_CURRENT_LIST_DIR}/backup_naming.cc
  ${CMAKE_CURRENT_LIST_DIR}/compression.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_descriptor.cc)
target_include_directories(tarnby_backupfiles PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_backupfiles PUBLIC tarnby_compressors tarnby_common ZLIB::ZLIB)

add_executable(backupfiles_test
  ${CMAKE_CURRENT_LIST_DIR}/backup_naming_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/compression_test.cc)
target_link_libraries(backupfiles_test tarnby_backupfiles tarnby_testsupport GTest::gtest_main)
gtest_discover_tests(backupfiles_test DISCOVERY_TIMEOUT 60)
