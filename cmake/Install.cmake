# What `cmake --install` puts where, and the packages CPack makes of it. The shipped savers
# install themselves (add_saver_plugin); the man page is installed by doc/.
include(CMakePackageConfigHelpers)

install(TARGETS app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The kit for plug-in authors: the header, find_package(app) and a pkg-config file.
set(APP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/app)
install(FILES src/ISaver.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/app)
install(TARGETS saver_api EXPORT appTargets)
install(EXPORT appTargets NAMESPACE app:: DESTINATION ${APP_CMAKE_DIR})
configure_package_config_file(cmake/appConfig.cmake.in appConfig.cmake
  INSTALL_DESTINATION ${APP_CMAKE_DIR} PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(appConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/appConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/appConfigVersion.cmake
  cmake/AppSaver.cmake
  cmake/saver.map
  DESTINATION ${APP_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so an unpacked .tar.gz or a
# staging folder works as well as /usr.
file(RELATIVE_PATH APP_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" APP_PC_TO_PREFIX "${APP_PC_TO_PREFIX}")
configure_file(cmake/app.pc.in app.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/app.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack (or the "package" preset) makes a .deb and a .tar.gz. The .deb installs where the
# build was configured to (the preset: /usr), so the paths built into app hold; its
# dependencies come from dpkg-shlibdeps on every program and saver in it.
set(CPACK_PACKAGE_NAME app)
set(CPACK_PACKAGE_VENDOR "the app authors")
set(CPACK_PACKAGE_CONTACT "the app authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "records short text messages with an importance through a saver plug-in")
set(CPACK_PACKAGE_DESCRIPTION "app is a console program that asks for a message and its \
importance (Low, Middle, High) again and again and hands each one to a saver plug-in, \
./libsaver.so in the working folder. It comes with its savers and with the header, CMake \
package and pkg-config file for writing new ones.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The syslog saver checks TLS servers against the system's trust store unless told otherwise.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackPerGenerator.cmake)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CPackPerGenerator.cmake
  "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
  "  set(CPACK_PACKAGING_INSTALL_PREFIX \"${CMAKE_INSTALL_PREFIX}\")\n"
  "endif()\n")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "A .deb from this build installs into ${CMAKE_INSTALL_PREFIX}; "
    "packages for Debian are built with the \"package\" preset (prefix /usr)")
endif()
include(CPack)
