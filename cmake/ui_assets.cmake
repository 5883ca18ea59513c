# The web pages: the front-end build (Vite) writes them into this build folder,
# the licences page is generated beside them (cmake/licenses.cmake), and a
# small tool packs them, Brotli-compressed, into a C++ table that the
# application links. The steps rerun only when their inputs change.
find_program(NODE_PROGRAM node REQUIRED)
set(UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
set(UI_GENERATED ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
# The packages whose code the build puts into the pages (for the licences page).
set(UI_PACKAGES ${CMAKE_BINARY_DIR}/ui-packages.json)

file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS
  ${UI_DIR}/*.html ${UI_DIR}/src/* ${UI_DIR}/public/*)
list(FILTER UI_SOURCES EXCLUDE REGEX "/(node_modules|dist)/")

add_custom_command(
  OUTPUT ${UI_STAMP}
  BYPRODUCTS ${UI_PACKAGES}
  COMMAND ${CMAKE_COMMAND} -E env TALLYHAND_UI_PACKAGES=${UI_PACKAGES}
          ${NODE_PROGRAM} ${UI_DIR}/node_modules/vite/bin/vite.js build
          --outDir ${UI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_STAMP}
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_SOURCES} ${UI_DIR}/vite.config.js ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
  COMMENT "Building the web pages"
  VERBATIM)

add_executable(tallyhand_embed_assets ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(tallyhand_embed_assets PRIVATE PkgConfig::BROTLI)

include(${PROJECT_SOURCE_DIR}/cmake/licenses.cmake)

add_custom_command(
  OUTPUT ${UI_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tallyhand_embed_assets ${UI_GENERATED} ${UI_DIST} ${LICENSES_DIR}
  DEPENDS ${UI_STAMP} ${LICENSES_DIR}/licenses.html tallyhand_embed_assets
  COMMENT "Packing the web pages"
  VERBATIM)
