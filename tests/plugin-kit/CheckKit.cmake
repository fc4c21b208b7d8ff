# cmake -DAPP_SOURCE_DIR=... -DWORK=... -DCXX=... -DGENERATOR=... -P CheckKit.cmake
# Builds the plug-in in this folder with app_add_saver twice: with the function its Save calls,
# it links and exports its two factories alone; without it, the link fails and names the
# function.
function(build_plugin name define_missing)
  set(binary ${WORK}/${name})
  file(REMOVE_RECURSE ${binary})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${binary} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DAPP_SOURCE_DIR=${APP_SOURCE_DIR}
      -DDEFINE_MISSING=${define_missing}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the ${name} plug-in failed:\n${output}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${binary}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(build_status ${status} PARENT_SCOPE)
  set(build_output "${output}" PARENT_SCOPE)
  set(plugin ${binary}/plugin/libsaver.so PARENT_SCOPE)
endfunction()

build_plugin(defined ON)
if(NOT build_status EQUAL 0)
  message(FATAL_ERROR "the plug-in with every symbol defined did not build:\n${build_output}")
endif()
execute_process(COMMAND nm -D --defined-only ${plugin}
  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE symbols)
string(REGEX REPLACE "[^\n]* ([^ \n]+)\n" "\\1;" exports "${symbols}")
if(NOT status EQUAL 0 OR NOT exports STREQUAL "BuildSaver;BuildSaverWithNews;")
  message(FATAL_ERROR "${plugin} exports other than BuildSaver and BuildSaverWithNews:\n${symbols}")
endif()

build_plugin(undefined OFF)
if(build_status EQUAL 0)
  message(FATAL_ERROR "the plug-in that calls an undefined function linked:\n${build_output}")
endif()
if(NOT build_output MATCHES "undefined reference to `missingFunction")
  message(FATAL_ERROR "the link failed, but not for the undefined function:\n${build_output}")
endif()
message(STATUS "the kit refused the plug-in with an undefined symbol:\n${build_output}")
