# The streaming compressors (single and parallel zlib, zstd, compressing while the
# server writes) on a real gbak backup; run-parallel-compression-bench.sh drives it.
add_executable(parallel_compression_bench ${CMAKE_CURRENT_LIST_DIR}/parallel_compression_bench.cc)
target_link_libraries(parallel_compression_bench tarnby_compressors tarnby_bench_backup
                      PkgConfig::ZSTD ZLIB::ZLIB)
