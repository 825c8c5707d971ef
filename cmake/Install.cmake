# The install tree, the one list of what a user's machine gets: `cmake --install`, the
# Debian package (cmake/Packaging.cmake) and a Homebrew formula (which would run
# `cmake --install` into its prefix) all take it from here. Paths are relative to the
# prefix, where each tool looks for them.

install(TARGETS vellix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/vellix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian's name for it; Homebrew keeps it too.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright)

# Shell completions, where each shell (or bash-completion) loads them by command name.
set(VELLIX_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(VELLIX_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
set(VELLIX_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/completions/vellix.bash
        DESTINATION ${VELLIX_BASH_COMPLETION_DIR} RENAME vellix)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_vellix DESTINATION ${VELLIX_ZSH_COMPLETION_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/completions/vellix.fish
        DESTINATION ${VELLIX_FISH_COMPLETION_DIR})
