# One service round trip next to a raw socket exchange of the same bytes
# (bench/bench_request.sh). Needs the fake service from the tests.
if(TARGET ondrel_test_support)
  add_executable(bench_request bench_request.cpp)
  target_link_libraries(bench_request PRIVATE ondrel_service ondrel_test_support ondrel_build_flags)
endif()
