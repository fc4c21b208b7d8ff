# Helpers shared by the program, the plug-ins, the tests and the benchmarks.

# What every target gets: the language standard and the warning flags.
function(app_target_options target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
    -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
  # Clang checks the GUARDED_BY and lock annotations (kit/ThreadSafety.h); GCC has no such check.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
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

# Every guard the platform offers, as Debian's hardening=+all gives them and more: a program
# that parses its command line and bytes from servers. Not beside a sanitizer or the fuzzers,
# which bring their own checks and whose runtimes clash with some of these.
function(app_enable_hardening)
  if(NOT APP_HARDENING OR APP_SANITIZERS OR APP_BUILD_FUZZERS)
    return()
  endif()
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
  # _FORTIFY_SOURCE checks only optimised code (glibc warns at -O0); a compiler that defines
  # it already gets it set again, not twice.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/AppSaver.cmake)

# A saver plug-in of this project, built by app_add_saver with the project's warnings. The
# shipped savers install by their target's name: "saver" is the file saver, "saver_NAME" the
# saver NAME, each as lib/app/savers/NAME/libsaver.so. Other plug-ins (the tests') are not
# installed. The file saver needs no library beyond the program's and goes into the app
# package; every other saver goes into a package of its own, app-saver-NAME, so that a machine
# carries only the libraries of the savers it uses (debian/app-saver-NAME.install).
function(add_saver_plugin target folder)
  app_add_saver(${target} ${folder} ${ARGN})
  app_target_options(${target})
  if(target STREQUAL "saver")
    set(name file)
  elseif(target MATCHES "^saver_(.+)$")
    set(name ${CMAKE_MATCH_1})
  else()
    return()
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/app/savers/${name})
endfunction()

# A static library that goes into plug-ins: a saver's parts (what its unit tests link, and
# what its thin module from add_saver_plugin links) or the kit the savers share. Position-
# independent and hidden like the plug-in itself; its folder is on the include path.
function(add_plugin_library target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  app_target_options(${target})
endfunction()
