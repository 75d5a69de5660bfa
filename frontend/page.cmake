# tavrel_frontend_page(<var>): the generated .cpp that embeds the built page,
# rebuilt whenever a source of the page changes. Included by src/app.
find_program(TAVREL_NPM npm REQUIRED)
find_program(TAVREL_NODE NAMES node nodejs REQUIRED)

function(tavrel_frontend_page out_var)
  set(_src ${CMAKE_SOURCE_DIR}/frontend)
  set(_bin ${CMAKE_BINARY_DIR}/frontend)
  set(_cpp ${_bin}/page_assets.cpp)
  file(GLOB_RECURSE _inputs CONFIGURE_DEPENDS ${_src}/src/* ${_src}/public/*)
  list(APPEND _inputs ${_src}/index.html ${_src}/package.json ${_src}/package-lock.json ${_src}/vite.config.ts
       ${_src}/tsconfig.json ${_src}/scripts/embed.mjs ${_src}/scripts/notices.mjs ${_src}/scripts/imports.mjs ${_src}/build_page.cmake ${_src}/npm_packages.cmake)
  add_custom_command(
    OUTPUT ${_cpp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_src} -DBUILD_DIR=${_bin} -DOUTPUT=${_cpp} -DNPM=${TAVREL_NPM}
            -DNODE=${TAVREL_NODE} -P ${_src}/build_page.cmake
    DEPENDS ${_inputs}
    COMMENT "Building the page and embedding it"
    VERBATIM)
  set(${out_var} ${_cpp} PARENT_SCOPE)
endfunction()
