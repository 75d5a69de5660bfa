# Builds the page and embeds it: installs the npm packages when the lock
# changed, runs the page's build into BUILD_DIR/dist, then writes OUTPUT (a
# .cpp implementing FindPageAsset).
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DOUTPUT=... -DNPM=... -DNODE=... -P build_page.cmake
foreach(var SOURCE_DIR BUILD_DIR OUTPUT NPM NODE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_page.cmake needs ${var}")
  endif()
endforeach()

set(NPM_LOCK ${BUILD_DIR}/npm-install.lock)
include(${CMAKE_CURRENT_LIST_DIR}/npm_packages.cmake)

execute_process(COMMAND ${NPM} run --silent build -- --outDir ${BUILD_DIR}/dist --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the page's build failed")
endif()

execute_process(COMMAND ${NODE} ${SOURCE_DIR}/scripts/embed.mjs ${BUILD_DIR}/dist ${OUTPUT}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "embedding the page failed")
endif()
