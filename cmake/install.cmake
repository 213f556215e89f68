# Installation: the header, the shared library with its SONAME links, a
# CMake package (find_package(zor_math) -> zor_math::zor_math) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(zor_math_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zor_math)

install(TARGETS zor_math EXPORT zor_math_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zor_math.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zor_math_targets
  NAMESPACE zor_math::
  FILE zor_mathTargets.cmake
  DESTINATION ${zor_math_cmake_dir})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/zor_mathConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zor_mathConfig.cmake
  INSTALL_DESTINATION ${zor_math_cmake_dir})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/zor_mathConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
# The .pc file locates the prefix from its own place, so the installed tree
# can be moved (or installed with --prefix) and stay correct.
file(RELATIVE_PATH zor_math_pc_to_prefix
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" zor_math_pc_to_prefix "${zor_math_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zor_math.pc.in
  ${PROJECT_BINARY_DIR}/zor_math.pc @ONLY)

install(FILES
  ${PROJECT_BINARY_DIR}/zor_mathConfig.cmake
  ${PROJECT_BINARY_DIR}/zor_mathConfigVersion.cmake
  DESTINATION ${zor_math_cmake_dir})
install(FILES ${PROJECT_BINARY_DIR}/zor_math.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence, the notice of the bundled sample scene, the README and the
# changelog, in share/doc/zor_math/.
install(FILES
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/examples/data/L7_ETMs.copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
