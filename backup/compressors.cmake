# Streaming compressors (zlib on one or several threads, zstd) and the reader of a file
# that is still being written.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)

add_library(tarnby_compressors STATIC
  ${CMAKE_CURRENT_LIST_DIR}/background_thread.cc
  ${CMAKE_CURRENT_LIST_DIR}/compressor.cc
  ${CMAKE_CURRENT_LIST_DIR}/growing_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/parallel_deflate.cc
  ${CMAKE_CURRENT_LIST_DIR}/zlib_compressor.cc
  ${CMAKE_CURRENT_LIST_DIR}/zstd_compressor.cc)
target_include_directories(tarnby_compressors PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_compressors PUBLIC tarnby_common ZLIB::ZLIB PkgConfig::ZSTD
                      Threads::Threads)

# Round trips through zlib, pigz -d and zstd -d; the reader against writer threads.
add_executable(compressors_test
  ${CMAKE_CURRENT_LIST_DIR}/compressor_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/growing_file_test.cc)
target_link_libraries(compressors_test tarnby_compressors tarnby_testsupport GTest::gtest_main)
gtest_discover_tests(compressors_test DISCOVERY_TIMEOUT 60)

# Following and compressing a backup while the real server writes it.
add_executable(compressors_firebird_test
  ${CMAKE_CURRENT_LIST_DIR}/compressors_firebird_test.cc)
target_link_libraries(compressors_firebird_test tarnby_compressors tarnby_testsupport
                      GTest::gtest_main)
gtest_discover_tests(compressors_firebird_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS firebird)
