# How the cross-built test hosts run: under Wine, through a wrapper that
# gives the build a prefix of its own (CMake's cross-compiling emulator).
# A build on Windows, or one given another emulator, runs them directly.
#
# Sets ZOR_MATH_TEST_FIXTURES to the CTest fixture that every test run by
# the wrapper requires: it starts the prefix's wineserver before the first
# test and stops it after the last.
set(ZOR_MATH_TEST_FIXTURES "")
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZOR_MATH_WINE NAMES wine)
  find_program(ZOR_MATH_WINESERVER NAMES wineserver
    PATHS /usr/lib/wine /usr/lib/i386-linux-gnu/wine /usr/lib/x86_64-linux-gnu/wine)
  if(NOT ZOR_MATH_WINE OR NOT ZOR_MATH_WINESERVER)
    message(FATAL_ERROR "zor_math: the Windows tests run under Wine, which was not found "
      "(install wine and wine32:i386, or set ZOR_MATH_BUILD_TESTS=OFF)")
  endif()
  set(ZOR_MATH_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)

  add_test(NAME wine_start COMMAND ${PROJECT_BINARY_DIR}/wine-run --start)
  add_test(NAME wine_stop COMMAND ${PROJECT_BINARY_DIR}/wine-run --stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
  set(ZOR_MATH_TEST_FIXTURES wine)
endif()
