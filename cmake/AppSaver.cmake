# app_add_saver(TARGET FOLDER SOURCES...): builds a saver plug-in for app as it must be built.
# Installed with the app CMake package; the project's own savers use it too.
#  - a MODULE library named libsaver.so in FOLDER (relative to the current build folder), as
#    app loads it: ./libsaver.so, one plug-in per folder;
#  - hidden visibility, so that BuildSaver (declared with SAVER_FACTORY) is its only export;
#  - with GCC, -fno-gnu-unique: STB_GNU_UNIQUE symbols (from inline statics and templates)
#    would pin the library in memory, and closing it must really unload it;
#  - C++17 and ISaver.h on the include path through app::saver_api.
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
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()
