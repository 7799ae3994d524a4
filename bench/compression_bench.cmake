# Backup compression against gzip -9 on a real gbak backup; run-compression-bench.sh drives it.
add_executable(compression_bench ${CMAKE_CURRENT_LIST_DIR}/compression_bench.cc)
target_link_libraries(compression_bench tarnby_backupfiles ZLIB::ZLIB)
