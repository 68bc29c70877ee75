# Installation where Debian expects each file (under the prefix and DESTDIR),
# and the Debian package built from the same rules with `cpack -G DEB`
# (scripts/package.sh), its library dependencies computed by dpkg-shlibdeps.

include(GNUInstallDirs)

install(TARGETS kithsail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/man/kithsail.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/man/kithsail-config.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# bash-completion loads completions/<command> on first use; zsh reads
# vendor-completions through Debian's fpath.
install(FILES ${CMAKE_SOURCE_DIR}/completion/kithsail.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME kithsail)
install(FILES ${CMAKE_SOURCE_DIR}/completion/_kithsail
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)

# systemd user units live in <prefix>/lib/systemd/user whatever the
# architecture's library directory is. The service names the program by the
# configured install location (the package is built for the same prefix).
set(KITHSAIL_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${CMAKE_SOURCE_DIR}/systemd/kithsail.service.in
               ${CMAKE_BINARY_DIR}/systemd/kithsail.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/systemd/kithsail-daemon.service.in
               ${CMAKE_BINARY_DIR}/systemd/kithsail-daemon.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/systemd/kithsail.service
              ${CMAKE_SOURCE_DIR}/systemd/kithsail.timer
              ${CMAKE_BINARY_DIR}/systemd/kithsail-daemon.service
        DESTINATION lib/systemd/user)

install(FILES ${CMAKE_SOURCE_DIR}/example/config ${CMAKE_SOURCE_DIR}/example/remote.config
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Debian package ----------------------------------------------------------
# The package always installs under /usr, whatever prefix the build was
# configured for; cmake/DebianPackage.cmake finishes the staged tree
# (service path, compressed manual pages, copyright, changelog).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kithsail)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "synchronize calendars and contacts")
set(CPACK_PACKAGE_CONTACT "kithsail maintainers <maintainers@users.noreply.c-seed-e4fe11fc.example>")
# The summary above is the first line of the description; these are the
# lines of the long description, each shorter than 80 characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kithsail keeps calendars and address books in agreement, in both\n"
    "directions, between local directories, single calendar or vCard files,\n"
    "CalDAV and CardDAV servers, read-only HTTP subscriptions and Google.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened on first use rather than linked (src/util/lazy_library.h), so the
# computed dependencies do not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.66.0), libxml2 (>= 2.9)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_KITHSAIL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianPackage.cmake)
include(CPack)
