# The Debian package, made by CPack from the install tree of cmake/Install.cmake:
#   cpack -G DEB --config build/release/CPackConfig.cmake -B <dir>
# (or `cmake --build --preset release --target package`). Its runtime dependencies are
# what dpkg-shlibdeps (package dpkg-dev) derives from the binary, never a list of ours.

set(CPACK_PACKAGE_NAME vellix)
set(CPACK_PACKAGE_VENDOR "The vellix authors")
set(CPACK_PACKAGE_CONTACT "The vellix authors")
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
# Debian's zsh looks for packaged completions in vendor-completions, not site-functions
# (which it leaves to /usr/local): the package moves the file there.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianZshCompletion.cmake)
set(CPACK_VELLIX_ZSH_COMPLETION_DIR ${VELLIX_ZSH_COMPLETION_DIR})

include(CPack)
