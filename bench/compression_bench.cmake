# Backup compression against gzip -9 on a real gbak backup; run-compression-bench.sh drives it.
# bench_backup (measured child processes, the benchmark database and its backup) is
# shared with the other compression benchmarks.
add_library(tarnby_bench_backup STATIC ${CMAKE_CURRENT_LIST_DIR}/bench_backup.cc)
target_include_directories(tarnby_bench_backup PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_bench_backup PUBLIC ZLIB::ZLIB)

add_executable(compression_bench ${CMAKE_CURRENT_LIST_DIR}/compression_bench.cc)
target_link_libraries(compression_bench tarnby_backupfiles tarnby_bench_backup ZLIB::ZLIB)
