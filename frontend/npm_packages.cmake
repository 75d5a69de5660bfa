# Included by the build scripts that read the page's npm packages: installs
# them into SOURCE_DIR/node_modules when package-lock.json changed since the
# last install. NPM_LOCK names a file whose lock keeps two build steps from
# installing at the same time.
foreach(var SOURCE_DIR NPM NPM_LOCK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_packages.cmake needs ${var}")
  endif()
endforeach()

get_filename_component(_lock_dir ${NPM_LOCK} DIRECTORY)
file(MAKE_DIRECTORY ${_lock_dir})
file(LOCK ${NPM_LOCK} GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE _lock_rc)
if(NOT _lock_rc EQUAL 0)
  message(FATAL_ERROR "could not lock ${NPM_LOCK}: ${_lock_rc}")
endif()
set(_installed ${SOURCE_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${_installed} OR ${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${_installed})
  message(STATUS "Installing the page's npm packages")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${SOURCE_DIR}")
  endif()
endif()
file(LOCK ${NPM_LOCK} RELEASE)
