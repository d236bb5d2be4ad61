# --- Debian package (CPack's DEB generator) --------------------------------
# The package is made from the install rules above, so what `cmake --install`
# puts down and what the .deb holds cannot drift apart. Its dependencies are
# computed from the binary by dpkg-shlibdeps. Run through `./dev package`,
# which sets SOURCE_DATE_EPOCH from the commit.
# Debian keeps changelogs gzipped, without a name or a time in the header;
# changelog.gz, not changelog.Debian.gz, as this package is its own upstream.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/changelog.gz"
  COMMAND gzip -9n -c "${CMAKE_SOURCE_DIR}/packaging/changelog" > "${CMAKE_BINARY_DIR}/changelog.gz"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/changelog" VERBATIM)
add_custom_target(halvane_deb_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/changelog.gz" packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvane-mcp)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "halvane developers <dev@halvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP stdio bridge to a remote seat, with DPoP-bound tokens")
# The summary above is the synopsis line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "halvane-mcp lets an AI agent on this machine use the tools of one remote
seat: an MCP server reached over HTTPS. The agent's host starts
`halvane-mcp serve` and speaks MCP on standard input and output; tool
requests are forwarded with short-lived seat tokens bound to the program's
own key. The one sign-in is kept only in the Secret Service keyring.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
# The package holds the program's files and Debian's own changelog and
# copyright file.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};halvane-mcp;Unspecified;/"
  "${CMAKE_BINARY_DIR};halvane-mcp;deb;/")
include(CPack)
