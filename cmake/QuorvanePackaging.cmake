# A Debian package of everything `cmake --install` installs: the three programs, the example
# PAM service file and the manual pages. Tests and benchmarks have no install rules, so they
# stay out. Build it with scripts/package.sh (or `cpack -G DEB` in a configured tree).

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvane-host-helpers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Quorvane developers")
set(CPACK_PACKAGE_CONTACT "The Quorvane developers <quorvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "host helpers of the Quorvane print-management server")
set(CPACK_PACKAGE_DESCRIPTION
    "Three programs that tie the Quorvane print-management server to the host that holds the\n\
print queues and the user accounts: a CUPS notifier (scheme quorvane) that forwards job,\n\
printer and server events as XML-RPC calls, a PAM credential checker answering in JSON, and\n\
a query tool for the host's users and groups.")

# The package installs below /usr whatever prefix the tree was configured with; the
# notifier's absolute destination (the CUPS notifier directory) needs DESTDIR staging.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Dependencies from the libraries the programs link (libc6, libcups2, libpam0g, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The notifier is of use only to a scheduler that can start it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cups-daemon")
# Directories such as /usr/lib/cups/notifier are shared with other packages: ship them
# 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# With a group configured, quorvane-pam is 4750 root:GROUP on the host: the staged file is
# plain 0755 (the builder need not have the group), and the maintainer scripts create the
# group and set owner and mode as a stat override (cmake/debian/).
if(NOT QUORVANE_PAM_GROUP STREQUAL "")
  set(QUORVANE_PAM_PROGRAM_PATH
      "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/quorvane/quorvane-pam")
  foreach(script postinst postrm)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
                   ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${CMAKE_BINARY_DIR}/debian/postinst;${CMAKE_BINARY_DIR}/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # addgroup, in the postinst.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
endif()

include(CPack)
