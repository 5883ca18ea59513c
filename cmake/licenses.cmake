# The licences page: the licence text of every library linked into the program
# (shared libraries with what they load in turn, header-only libraries compiled
# in, and libraries opened at run time, named below) and of
# every package shipped in the pages. Generated at build time from the
# installed copyright files and package metadata, into the build folder.
#
# Included after tallyhand_lib's link libraries are set; defines LICENSES_DIR,
# the folder whose licenses.html the asset table takes.
get_target_property(_licensed_libs tallyhand_lib LINK_LIBRARIES)
add_executable(tallyhand_link_probe ${PROJECT_SOURCE_DIR}/cmake/link_probe.cpp)
# libcurl is opened on first use, so no target links it; the probe does, to
# keep its licence on the page.
target_link_libraries(tallyhand_link_probe PRIVATE ${_licensed_libs} CURL::libcurl)
# Every shared library on the link line counts, whether or not the probe
# calls it.
target_link_options(tallyhand_link_probe PRIVATE LINKER:--no-as-needed)

add_executable(tallyhand_licenses_page ${PROJECT_SOURCE_DIR}/cmake/licenses_page.cpp)
target_link_libraries(tallyhand_licenses_page PRIVATE nlohmann_json::nlohmann_json)

# One header of each header-only library, to find the package it comes from.
find_file(_nlohmann_header nlohmann/json.hpp PATHS ${nlohmann_json_DIR}/../../../include NO_CACHE)
find_file(_boost_header boost/version.hpp PATHS ${Boost_INCLUDE_DIRS} NO_CACHE)

set(LICENSES_DIR ${CMAKE_BINARY_DIR}/ui-licenses)
add_custom_command(
  OUTPUT ${LICENSES_DIR}/licenses.html
  COMMAND tallyhand_licenses_page
          --out ${LICENSES_DIR}/licenses.html
          --template ${PROJECT_SOURCE_DIR}/ui/licenses/page.html
          --probe $<TARGET_FILE:tallyhand_link_probe>
          --header ${_nlohmann_header} --header ${_boost_header}
          --ui-packages ${UI_PACKAGES} --node-modules ${PROJECT_SOURCE_DIR}/ui/node_modules
  DEPENDS tallyhand_licenses_page tallyhand_link_probe ${PROJECT_SOURCE_DIR}/ui/licenses/page.html ${UI_STAMP}
  COMMENT "Gathering the licences of the libraries and page packages"
  VERBATIM)
