# Run by cpack once it has installed what it packs into its staging folder: adds lintian's overrides,
# which belong to the Debian package alone (cmake --install leaves them out of a prefix).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_DEB_LINTIAN_OVERRIDES_TO}")
get_filename_component(folder "${staged}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
configure_file("${CPACK_DEB_LINTIAN_OVERRIDES}" "${staged}" COPYONLY)
file(CHMOD "${staged}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
