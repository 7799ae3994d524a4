# Concurrent clients against a real remotetarnby; run-remote-bench.sh drives it.
add_executable(remote_bench ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cc)
target_link_libraries(remote_bench Threads::Threads)
add_dependencies(remote_bench remotetarnby)
