# Helpers shared by the program, the plug-ins, the tests and the benchmarks.

# What every target gets: the language standard and the warning flags.
function(app_target_options target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
    -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
  if(APP_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sanitizers go on every target alike: a plug-in runs inside the program's process.
function(app_enable_sanitizers)
  if(APP_SANITIZERS)
    add_compile_options(-fsanitize=${APP_SANITIZERS} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${APP_SANITIZERS})
  endif()
  # Coverage feedback for the fuzzers from all the code they reach; only a fuzz target
  # itself links libFuzzer's main.
  if(APP_BUILD_FUZZERS)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endfunction()

# A saver plug-in: "libsaver.so" in the given folder, exporting nothing but BuildSaver, and
# built so that closing it really unloads it (no STB_GNU_UNIQUE symbols pinning it).
function(add_saver_plugin target folder)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME saver
    PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  app_target_options(${target})
endfunction()
