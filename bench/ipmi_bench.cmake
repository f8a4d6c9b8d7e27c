# The IPMI platform against the tests' simulated BMC (ipmi_sim): requests
# and time per enumeration, per new record and per record read.
add_executable(ipmi_bench ipmi_bench.cpp)
zx_target_defaults(ipmi_bench)
target_link_libraries(ipmi_bench PRIVATE zxipmi zxplatformbackends zxcimom_providers zxipmisim
                                         zxtest_support zxbench_log_entries
                                         benchmark::benchmark)
target_compile_definitions(ipmi_bench PRIVATE ZX_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(ipmi_bench ZXWmiSys zxmof zxsim)
