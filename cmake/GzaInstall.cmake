# What `cmake --install` puts under the prefix, in the GNU layout: the two shared libraries
# (versioned SONAME, the unversioned link beside), their headers, the two programs, a
# pkg-config file per library and the CMake package GrixZylAccess. Installed programs carry
# no run path: the prefix's lib/ goes on the loader's search path.
include(CMakePackageConfigHelpers)

install(TARGETS GrixZylAccess yoxRuveDod EXPORT GrixZylAccessTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/GrixZylAccess.h ${CMAKE_SOURCE_DIR}/include/ruveDod.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET grixzyl-backup)
  install(TARGETS grixzyl-backup grixzyl-sample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The .pc files name the prefix relative to their own place, so a prefix chosen at install
# time (cmake --install --prefix P) or a moved tree still reads right.
file(RELATIVE_PATH GZA_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" GZA_PC_PREFIX_FROM_PCDIR "${GZA_PC_PREFIX_FROM_PCDIR}")
foreach(pc grixzylaccess yoxruvedod)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

set(gza_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/GrixZylAccess)
install(EXPORT GrixZylAccessTargets NAMESPACE GrixZylAccess:: DESTINATION ${gza_package_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/GrixZylAccessConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/GrixZylAccessConfig.cmake INSTALL_DESTINATION ${gza_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/GrixZylAccessConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/GrixZylAccessConfig.cmake
  ${CMAKE_BINARY_DIR}/package/GrixZylAccessConfigVersion.cmake DESTINATION ${gza_package_dir})
