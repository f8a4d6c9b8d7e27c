# The provider frame's tests (provider_*_test.cpp) and the module's
# (module_*_test.cpp), included from this folder's CMakeLists.txt.
file(GLOB ZX_PROVIDER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/provider_*_test.cpp)
zx_add_gtest(provider_tests SOURCES ${ZX_PROVIDER_TESTS} LIBS zxprovider zxframework)
