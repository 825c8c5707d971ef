# Run by CPack on the staged tree of the Debian package (see Packaging.cmake): puts the
# zsh completion where Debian's zsh loads packaged ones.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(from "${usr}/${CPACK_VELLIX_ZSH_COMPLETION_DIR}")
get_filename_component(zsh "${from}" DIRECTORY)
file(MAKE_DIRECTORY "${zsh}/vendor-completions")
file(RENAME "${from}/_vellix" "${zsh}/vendor-completions/_vellix")
file(REMOVE_RECURSE "${from}")
