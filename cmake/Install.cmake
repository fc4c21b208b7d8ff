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

# cpack (or the "package" preset) makes .deb packages and one .tar.gz of all their files. The
# .debs install where the build was configured to (the preset: /usr), so the paths built into
# app hold. One package per install component: app holds the program, the file saver, the man
# page, the docs and the plug-in kit; each other saver is a package app-saver-NAME of its own
# (add_saver_plugin), so that only a machine that uses a saver gets its libraries. Each
# package's dependencies come from dpkg-shlibdeps on the programs and savers in it.
set(CPACK_PACKAGE_NAME app)
set(CPACK_PACKAGE_VENDOR "the app authors")
set(CPACK_PACKAGE_CONTACT "the app authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "records short text messages with an importance through a saver plug-in")
set(CPACK_PACKAGE_DESCRIPTION "app is a console program that asks for a message and its \
importance (Low, Middle, High) again and again and hands each one to a saver plug-in, \
./libsaver.so in the working folder. It comes with the file saver and with the header, CMake \
package and pkg-config file for writing new ones; the savers that need a library of their \
own come in packages of their own, app-saver-NAME.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
# A .deb per component, but one tarball with every file: it is unpacked as a whole.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_APP_PACKAGE_NAME app)
# Each package's first description line is its own: CPack would put the project's summary
# above every component's description (see the DEB branch of CPackPerGenerator.cmake).
set(CPACK_DEBIAN_APP_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")

# Up to 1.0.0 the app package held every saver; a saver's package takes over its files from
# such an app (Replaces) and may not be installed beside it (Breaks), which would still claim
# them. The version stays 1.1.0, the first without them, whatever the project's version is.
set(APP_FIRST_VERSION_WITHOUT_SAVERS 1.1.0)
get_property(APP_SAVER_PACKAGES GLOBAL PROPERTY APP_SAVER_PACKAGES)
foreach(name IN LISTS APP_SAVER_PACKAGES)
  string(TOUPPER "app-saver-${name}" component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME app-saver-${name})
  set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "app (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES "app (<< ${APP_FIRST_VERSION_WITHOUT_SAVERS})")
  set(CPACK_DEBIAN_${component}_PACKAGE_BREAKS "app (<< ${APP_FIRST_VERSION_WITHOUT_SAVERS})")
  set(CPACK_DEBIAN_${component}_DESCRIPTION "the ${name} saver plug-in for app\n\
The ${name} saver for app, the console program that records short text messages through a \
saver plug-in: ${CMAKE_INSTALL_FULL_LIBDIR}/app/savers/${name}/libsaver.so, used when linked \
as libsaver.so into the folder app starts in. Its page is \
${CMAKE_INSTALL_FULL_DOCDIR}/doc/${name}-saver.md, in the app package.")
endforeach()
# The syslog saver checks TLS servers against the system's trust store unless told otherwise.
set(CPACK_DEBIAN_APP-SAVER-SYSLOG_PACKAGE_RECOMMENDS "ca-certificates")

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackPerGenerator.cmake)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CPackPerGenerator.cmake
  "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
  "  set(CPACK_PACKAGING_INSTALL_PREFIX \"${CMAKE_INSTALL_PREFIX}\")\n"
  "  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)\n"
  "endif()\n")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "A .deb from this build installs into ${CMAKE_INSTALL_PREFIX}; "
    "packages for Debian are built with the \"package\" preset (prefix /usr)")
endif()
include(CPack)
