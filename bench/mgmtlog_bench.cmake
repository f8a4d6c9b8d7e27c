# The management-log cache through the in-process object manager and the
# module (built beside the benchmark); needs the object manager's library.
add_executable(mgmtlog_bench mgmtlog_bench.cpp)
zx_target_defaults(mgmtlog_bench)
target_link_libraries(mgmtlog_bench PRIVATE zxmgmtlog zxcimom_providers zxsimplatform
  zxresources zxtest_support zxbench_log_entries benchmark::benchmark)
add_dependencies(mgmtlog_bench ZXWmiSys zxmof)
