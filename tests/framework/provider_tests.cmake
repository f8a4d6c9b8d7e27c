# The provider frame's tests (provider_*_test.cpp) and the module's
# (module_*_test.cpp), included from this folder's CMakeLists.txt.
file(GLOB ZX_PROVIDER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/provider_*_test.cpp)
zx_add_gtest(provider_tests SOURCES ${ZX_PROVIDER_TESTS} LIBS zxprovider zxframework)

# A test build of the module: the module's objects with a class table whose
# every row is served by a fixture provider. It carries the module's file
# name, in a folder of its own.
add_library(module_fixture_server MODULE module_fixture_server.cpp)
zx_target_defaults(module_fixture_server)
target_link_libraries(module_fixture_server PRIVATE zxmodule_core zxresources)
set_target_properties(module_fixture_server PROPERTIES
  PREFIX "" OUTPUT_NAME ZXWmiSys
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/module_fixture)

file(GLOB ZX_MODULE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/module_*_test.cpp)
zx_add_gtest(module_tests SOURCES ${ZX_MODULE_TESTS} LIBS zxmodule_parts zxregistrar zxframework zxcompat)
add_dependencies(module_tests module_fixture_server zxsim ZXWmiSys)
target_compile_definitions(module_tests PRIVATE
  ZX_MODULE_FIXTURE="$<TARGET_FILE:module_fixture_server>"
  ZX_ZXSIM="$<TARGET_FILE:zxsim>"
  ZX_COMPAT_LIBRARY="$<TARGET_FILE:zxcompat>")
