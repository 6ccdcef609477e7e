# Gateway benchmark helpers, run by bench/gateway_bench.sh and bench/gateway_stream_bench.sh
# (never by ctest): a fake OpenAI-compatible upstream (plain or streaming), a /healthz
# latency probe, the streamed-answer probe, the reasoning-removal probe, the probe of
# long translations in pieces, the per-user keys and limits probe, and the probe of the
# cache and counts in Redis, the glossary probe (building one, finding its terms), and the
# probe of names and terms kept one way across the pieces of a long translation, and the
# probe of one user's short text beside another's long ones under the bound on chat calls, and
# the rolling restart of two gateways behind haproxy.
# Included from bench/CMakeLists.txt with the app, or from gateway/CMakeLists.txt
# in gateway-only builds; the guard keeps the targets from being defined twice.
include_guard(GLOBAL)

foreach(helper gateway_fake_upstream gateway_healthz_probe gateway_stream_probe gateway_reasoning_probe
               gateway_pieces_probe gateway_users_probe gateway_redis_probe gateway_glossary_probe
               gateway_terms_probe gateway_fair_share_probe gateway_restart_probe)
  add_executable(${helper} ${CMAKE_CURRENT_LIST_DIR}/${helper}.cpp)
  target_link_libraries(${helper} PRIVATE ondrel_gateway_testkit ondrel_build_flags)
  # One place for the script to find them, whichever file included this one.
  set_target_properties(${helper} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endforeach()

# The Redis probe looks inside the redis-server it starts.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::HIREDIS)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
endif()
target_link_libraries(gateway_redis_probe PRIVATE PkgConfig::HIREDIS)
