# A Debian package of everything `cmake --install` installs: the four programs, the notifier's
# configuration file, the example PAM service file, the manual pages, the copyright file and
# the changelog. Tests and benchmarks have no install rules, so they stay out. Build it with scripts/package.sh (or
# `cpack -G DEB` in a configured tree); the package tests hold it to lintian.

# Who answers for the package; a mail host that resolves, as Debian policy asks.
set(QUORVANE_PACKAGE_MAINTAINER "The Quorvane developers <packages@quorvane.example.com>"
    CACHE STRING "Maintainer field of the Debian package (Name <address>)")

# Debian policy's documentation of a native package: the licence as a machine-readable
# copyright file, and the changelog in Debian's format, compressed with gzip -9n.
set(_package_dir "${CMAKE_CURRENT_SOURCE_DIR}/cmake/package")
file(STRINGS "${_package_dir}/changelog" _changelog_top LIMIT_COUNT 1)
if(NOT _changelog_top MATCHES "^quorvane-host-helpers \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/package/changelog has no entry for ${PROJECT_VERSION} at its top: "
                      "${_changelog_top}")
endif()
execute_process(COMMAND gzip -9nc
                INPUT_FILE "${_package_dir}/changelog"
                OUTPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_package_dir}/changelog")
install(FILES "${_package_dir}/copyright" "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvane-host-helpers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Quorvane developers")
set(CPACK_PACKAGE_CONTACT "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "host helpers of the Quorvane print-management server")
# Lines of the extended description stay within 80 columns in the control file, where each
# gets a leading blank.
set(CPACK_PACKAGE_DESCRIPTION
    "Four programs that tie the Quorvane print-management server to the host\n\
that holds the print queues and the user accounts: a CUPS notifier (scheme\n\
quorvane) that forwards job, printer and server events as XML-RPC calls,\n\
a PAM credential checker answering in JSON, a query tool for the host's\n\
users and groups, and quorvane-doctor, which checks that every job on the\n\
host reaches the server's accounting and tells how to mend what does not.")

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
# The notifier is of use only to a scheduler that can start it, and every subscription fix of
# the doctor runs ipptool.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-daemon, cups-ipp-utils")
# Directories such as /usr/lib/cups/notifier are shared with other packages: ship them
# 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The maintainer scripts (cmake/debian/) make the notifier's spool for the scheduler's user and
# remove it on purge. With a group configured, quorvane-pam is 4750 root:GROUP on the host: the
# staged file is plain 0755 (the builder need not have the group), and the scripts create the
# group and set owner and mode as a stat override.
set(QUORVANE_PAM_PROGRAM_PATH
    "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/quorvane/quorvane-pam")
foreach(script postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
                 ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# Files below /etc are the administrator's once installed: dpkg keeps their changes.
list(APPEND QUORVANE_PACKAGE_CONFFILES "${QUORVANE_CUPS_SERVERROOT}/quorvane.conf")
# quorvane-pam's PAM service (pam/CMakeLists.txt): shipped, so that a fresh install never falls
# back to the service "other".
list(APPEND QUORVANE_PACKAGE_CONFFILES "${QUORVANE_PAM_SERVICE_DIR}/quorvane")
list(JOIN QUORVANE_PACKAGE_CONFFILES "\n" _conffiles)
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${_conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/debian/postinst;${CMAKE_BINARY_DIR}/debian/postrm;${CMAKE_BINARY_DIR}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(NOT QUORVANE_PAM_GROUP STREQUAL "")
  # addgroup, in the postinst.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
endif()

include(CPack)
