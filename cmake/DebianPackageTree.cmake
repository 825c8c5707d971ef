# Run by CPack on the staged tree of the Debian package (see Packaging.cmake), before it
# is packed and before dpkg-shlibdeps runs on it: lays the tree out as Debian's policy
# has it, so that lintian finds nothing to report.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# Debian's zsh loads packaged completions from vendor-completions, not site-functions.
set(from "${usr}/${CPACK_VELLIX_ZSH_COMPLETION_DIR}")
get_filename_component(zsh "${from}" DIRECTORY)
file(MAKE_DIRECTORY "${zsh}/vendor-completions")
file(RENAME "${from}/_vellix" "${zsh}/vendor-completions/_vellix")
file(REMOVE_RECURSE "${from}")

# Manual pages and the changelog compressed, at the highest level and without a time
# stamp, so that the same tree gives the same package.
file(COPY "${CPACK_VELLIX_CHANGELOG}" DESTINATION "${usr}/share/doc/vellix")
foreach(f "${usr}/share/man/man1/vellix.1" "${usr}/share/doc/vellix/changelog")
  execute_process(COMMAND gzip -9nf "${f}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# What Debian's own strip leaves out of a packaged binary.
execute_process(COMMAND "${CPACK_VELLIX_STRIP}" --remove-section=.comment --remove-section=.note
                        "${usr}/bin/vellix" COMMAND_ERROR_IS_FATAL ANY)

# libcurl's shlibs file asks only for the version that brought its newest symbol that
# vellix links, older than the newest option it sets: dpkg-shlibdeps reads this file
# (in its working directory, the staged tree) in its place. The package it names is the
# one libcurl's own shlibs file names on this system (libcurl4 on Debian 12, libcurl4t64
# on Debian 13), found from the library the binary loads; only the version is ours.
execute_process(COMMAND ldd "${usr}/bin/vellix" OUTPUT_VARIABLE needed COMMAND_ERROR_IS_FATAL ANY)
if(NOT needed MATCHES "libcurl\\.so\\.4 => ([^ \n]+)")
  message(FATAL_ERROR "the packaged binary loads no libcurl.so.4:\n${needed}")
endif()
file(REAL_PATH "${CMAKE_MATCH_1}" libcurl)
execute_process(COMMAND dpkg-query -S "${libcurl}" OUTPUT_VARIABLE owner COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE ": .*" "" owner "${owner}")
execute_process(COMMAND dpkg-query --control-show "${owner}" shlibs OUTPUT_VARIABLE shlibs
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT shlibs MATCHES "(^|\n)libcurl 4 ([^ \n]+)")
  message(FATAL_ERROR "${owner}'s shlibs file has no entry for libcurl 4:\n${shlibs}")
endif()
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local"
     "libcurl 4 ${CMAKE_MATCH_2} (>= ${CPACK_VELLIX_CURL_MIN})\n")
