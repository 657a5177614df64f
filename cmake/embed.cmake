# Embeds the web UI into the executable as the table `zub::http::embedded_web_files()`.
#
# With npm and web/package.json: the build runs the web UI's build (web/dist) whenever a file
# of web/ changed, then regenerates the table from what it produced (the names carry content
# hashes, so they are only known after the build). Without npm: web/dist when it has been built
# already, else a placeholder page, both read when CMake configures.
include(${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

set(zub_web_src "${CMAKE_SOURCE_DIR}/web")
set(zub_web_dist "${zub_web_src}/dist")
set(zub_embed_out "${CMAKE_CURRENT_BINARY_DIR}/zub_web")
find_program(NPM_PROGRAM npm)
option(ZUB_WEB_BUILD "Build the web UI with npm as part of the build" ON)

if(ZUB_WEB_BUILD AND NPM_PROGRAM AND EXISTS "${zub_web_src}/package.json")
  file(GLOB_RECURSE zub_web_sources CONFIGURE_DEPENDS "${zub_web_src}/src/*")
  list(APPEND zub_web_sources "${zub_web_src}/index.html" "${zub_web_src}/package.json"
       "${zub_web_src}/package-lock.json" "${zub_web_src}/vite.config.ts" "${zub_web_src}/tsconfig.json")
  add_custom_command(
    OUTPUT "${zub_embed_out}_blobs.S" "${zub_embed_out}_manifest.cpp"
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/build-web"
    COMMAND ${CMAKE_COMMAND} -DPREFIX=zub_web "-DBASE=${zub_web_dist}" "-DOUT=${zub_embed_out}"
            -P "${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake"
    DEPENDS ${zub_web_sources} "${CMAKE_SOURCE_DIR}/scripts/build-web" "${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake"
    COMMENT "Building the web UI (web/dist) and its file table"
    USES_TERMINAL
    VERBATIM)
  set(zub_web_ui_built ON)
else()
  file(GLOB_RECURSE zub_web_files CONFIGURE_DEPENDS RELATIVE "${zub_web_dist}" "${zub_web_dist}/*")
  if(zub_web_files)
    set(zub_embed_base "${zub_web_dist}")
  else()
    set(zub_embed_base "${CMAKE_SOURCE_DIR}/cmake/web_placeholder")
    set(zub_web_files index.html)
  endif()
  zub_write_embed_sources(zub_web "${zub_embed_base}" "${zub_embed_out}" ${zub_web_files})
  set(zub_embed_deps "")
  foreach(rel IN LISTS zub_web_files)
    list(APPEND zub_embed_deps "${zub_embed_base}/${rel}")
  endforeach()
  set_source_files_properties("${zub_embed_out}_blobs.S" PROPERTIES OBJECT_DEPENDS "${zub_embed_deps}")
  set(zub_web_ui_built OFF)
endif()

add_library(zub_web_assets STATIC "${zub_embed_out}_blobs.S" "${zub_embed_out}_manifest.cpp")
target_include_directories(zub_web_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The serving code in zub_http reads the table, so everything that links it gets it.
target_link_libraries(zub_http PUBLIC zub_web_assets)
