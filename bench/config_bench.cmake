# Reading the configuration: backup rounds over many skipped entries, and a real
# remotetarnby's memory under concurrent readers; run-config-bench.sh drives it.
add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_bench.cc)
target_link_libraries(config_bench tarnby_backup Threads::Threads)
add_dependencies(config_bench remotetarnby)
