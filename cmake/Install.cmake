# What `cmake --install` puts where, and the packages CPack makes of it. The shipped savers
# install themselves (add_saver_plugin); the man page is installed by doc/.
include(CMakePackageConfigHelpers)

install(TARGETS app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The kit for plug-in authors: the header, find_package(app) and a pkg-config file.
set(APP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/app)
install(FILES include/app/ISaver.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/app)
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

# cpack (or the "package" preset) makes one .tar.gz of every file the install puts into a
# prefix, to be unpacked as a whole. The Debian packages are built from debian/ by
# dpkg-buildpackage, which splits the same install into app, app-dev and app-saver-NAME.
set(CPACK_PACKAGE_NAME app)
set(CPACK_PACKAGE_VENDOR "the app authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "console program that records short text messages with an importance through a saver plug-in")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
