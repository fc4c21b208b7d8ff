# app_add_saver(TARGET FOLDER SOURCES...): builds a saver plug-in for app as it must be built.
# Installed with the app CMake package; the project's own savers use it too.
#  - a MODULE library named libsaver.so in FOLDER (relative to the current build folder), as
#    app loads it: ./libsaver.so, one plug-in per folder;
#  - hidden visibility and the version script saver.map, so that the factories BuildSaver and
#    BuildSaverWithNews (declared with SAVER_FACTORY) are its only exports, also where
#    visibility does not reach;
#  - -Wl,--no-undefined, so that a symbol the plug-in uses but nothing defines fails its link
#    rather than the program at its first Save; left out where a sanitizer's runtime lives in
#    the program only (clang's -fsanitize), as the plug-in then uses symbols only it defines;
#  - with GCC, -fno-gnu-unique: STB_GNU_UNIQUE symbols (from inline statics and templates)
#    would pin the library in memory, and closing it must really unload it;
#  - C++17 and ISaver.h on the include path through app::saver_api.
set(APP_SAVER_VERSION_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/saver.map")

function(app_add_saver target folder)
  if(NOT ARGN)
    message(FATAL_ERROR "app_add_saver(${target} ${folder}): no sources given")
  endif()
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_CURRENT_BINARY_DIR}/${folder}")
  endif()
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME saver
    PREFIX lib
    SUFFIX .so
    LIBRARY_OUTPUT_DIRECTORY "${folder}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE app::saver_api)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${APP_SAVER_VERSION_SCRIPT}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${APP_SAVER_VERSION_SCRIPT}")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  get_directory_property(compile_options COMPILE_OPTIONS)
  get_directory_property(link_options LINK_OPTIONS)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}} ${CMAKE_MODULE_LINKER_FLAGS}"
    "${compile_options} ${link_options}")
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "${flags}" MATCHES "-fsanitize="))
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()
