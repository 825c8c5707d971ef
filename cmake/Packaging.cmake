# The Debian package, made by CPack from the install tree of cmake/Install.cmake:
#   cpack -G DEB --config build/release/CPackConfig.cmake -B <dir>
# (or `cmake --build --preset release --target package`), from a build configured with
# -DVELLIX_DEB_BUILDFLAGS=ON (Debian's hardening flags). Its runtime dependencies are
# what dpkg-shlibdeps (package dpkg-dev) derives from the binary, never a list of ours,
# with libcurl raised to the version the build needs.

set(CPACK_PACKAGE_NAME vellix)
set(CPACK_PACKAGE_VENDOR "The vellix authors")
set(VELLIX_PACKAGE_MAINTAINER "The vellix authors <vellix@example.org>" CACHE STRING
    "The Maintainer of the Debian package: a name and an e-mail address")
set(CPACK_PACKAGE_CONTACT "${VELLIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELLIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "download a book from a digital library and bind it into one PDF")
set(CPACK_PACKAGE_DESCRIPTION
    "vellix downloads one digitised book from the digital library site it was\n\
built for (${VELLIX_BASE_URL}) and binds its page images, losslessly and\n\
in page order, into a single PDF file with one page per image. A run that\n\
ends early is resumed by running it again.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# A Debian package where it can be made; a plain archive of the tree elsewhere.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The staged tree is laid out as Debian has it (zsh completion in vendor-completions,
# compressed manual page, changelog) and libcurl asked for in the version the build
# needs: cmake/DebianPackageTree.cmake.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianPackageTree.cmake)
set(CPACK_VELLIX_ZSH_COMPLETION_DIR ${VELLIX_ZSH_COMPLETION_DIR})
set(CPACK_VELLIX_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
set(CPACK_VELLIX_CURL_MIN ${VELLIX_CURL_MIN})
set(CPACK_VELLIX_STRIP ${CMAKE_STRIP})

include(CPack)
