# Installation: the libraries with their SONAMEs, the programs, the public
# header and the interface headers, a CMake config package
# (find_package(yolconfig) -> yolconfig::yolconfig), yolconfig.pc, and a
# Debian package through CPack.
include(CMakePackageConfigHelpers)

set(YOLCONFIG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/yolconfig)

# Installed files find their siblings wherever the prefix is: libraries in
# their own folder, programs in the library folder beside their bin/.
file(RELATIVE_PATH _yolconfig_bin_to_lib
     ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

yolconfig_installed_libraries(_yolconfig_libraries)
foreach(lib IN LISTS _yolconfig_libraries)
  set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()
# Every program made by yolconfig_program() (tools/cli), as the libraries
# are every one made by yolconfig_platform_library().
get_property(_yolconfig_programs GLOBAL PROPERTY YOLCONFIG_INSTALLED_PROGRAMS)
foreach(program IN LISTS _yolconfig_programs)
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_yolconfig_bin_to_lib}")
endforeach()

install(TARGETS ${_yolconfig_libraries} ${_yolconfig_programs}
  EXPORT yolconfigTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public header, then the sibling libraries' interfaces, and those of
# the stand-ins that keep theirs beside them (the CDR layer), under the
# include root that their targets name.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/yolconfig
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
yolconfig_installed_header_dirs(_yolconfig_header_dirs)
foreach(dir ${PROJECT_SOURCE_DIR}/interfaces ${_yolconfig_header_dirs})
  install(DIRECTORY ${dir}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/yolconfig/interfaces FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT yolconfigTargets
  NAMESPACE yolconfig::
  DESTINATION ${YOLCONFIG_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/yolconfigConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/yolconfigConfig.cmake
  INSTALL_DESTINATION ${YOLCONFIG_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/yolconfigConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/yolconfigConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/yolconfigConfigVersion.cmake
  DESTINATION ${YOLCONFIG_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so that a
# copy installed under any prefix works.
file(RELATIVE_PATH _yolconfig_pc_to_prefix
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _yolconfig_pc_to_prefix "${_yolconfig_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/yolconfig.pc.in ${CMAKE_CURRENT_BINARY_DIR}/yolconfig.pc
  @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/yolconfig.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack -G DEB in the build folder makes yolconfig_VERSION_ARCH.deb.
set(CPACK_PACKAGE_NAME yolconfig)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "yolconfig developers <yolconfig@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
