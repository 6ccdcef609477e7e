# Reference decoder throughput; bench/bench_references.sh compares it with CPython.
add_executable(bench_references bench_references.cpp)
target_link_libraries(bench_references PRIVATE ondrel_service ondrel_build_flags)
