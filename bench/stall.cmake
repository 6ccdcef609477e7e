# Worst GUI-thread stall of the real main window, press-to-result overhead and the
# clipboard tick (bench/run_all.sh runs it). Needs the fake service from the tests.
if(TARGET ondrel_test_support AND TARGET ondrel_core)
  add_executable(bench_stall bench_stall.cpp)
  target_link_libraries(bench_stall PRIVATE ondrel_core ondrel_test_support ondrel_build_flags)
endif()
