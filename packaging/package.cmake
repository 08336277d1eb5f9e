# Install rules and the Debian package (scripts/package builds it).
#
# Installed with the prefix /usr:
#   /usr/sbin/morld                                  the daemon
#   /usr/lib/morl/entities/{file,directory,...}      the shipped kinds (entities/)
#   /lib/systemd/system/morld.service                the service
#   /usr/share/man/man8/morld.8.gz, man7/morl-entities.7.gz
#   /usr/share/morl/kinds/<kind>.json                the kinds' field tables (entities/)
#   /usr/share/doc/morl/{copyright,changelog.gz,examples/projects/}
# plus what other directories install (the client, client/, brings its own rules).
include(GNUInstallDirs)

set(MORL_VERSION 0.1.0)

# The changelog names the version the package carries; a mismatch would ship a package that
# contradicts itself.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog MORL_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT MORL_CHANGELOG_TOP MATCHES "^morl \\(${MORL_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with version ${MORL_VERSION}")
endif()

install(TARGETS morld DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Manual pages carry the version; Debian wants them, and the changelog, compressed without
# a time stamp.
set(MORL_PACKAGING_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging)
set(MORL_COMPRESSED)
configure_file(${CMAKE_SOURCE_DIR}/packaging/morld.8 ${MORL_PACKAGING_BUILD_DIR}/morld.8 @ONLY)
# morl-entities(7) keeps its prose; its lists of fields are filled in from the kinds' tables.
configure_file(${CMAKE_SOURCE_DIR}/packaging/morl-entities.7
               ${MORL_PACKAGING_BUILD_DIR}/morl-entities.7.in @ONLY)
add_custom_command(
    OUTPUT ${MORL_PACKAGING_BUILD_DIR}/morl-entities.7
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${MORL_PACKAGING_BUILD_DIR}/morl-entities.7.in
            -DTABLES=${MORL_KIND_TABLES_DIR} -DOUTPUT=${MORL_PACKAGING_BUILD_DIR}/morl-entities.7
            -P ${CMAKE_SOURCE_DIR}/packaging/fields_page.cmake
    DEPENDS ${MORL_PACKAGING_BUILD_DIR}/morl-entities.7.in ${MORL_KIND_TABLES}
            ${CMAKE_SOURCE_DIR}/packaging/fields_page.cmake
    COMMENT "Filling the fields of morl-entities(7) from the kinds' tables")
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${MORL_PACKAGING_BUILD_DIR}/changelog
               COPYONLY)
foreach(file morld.8 morl-entities.7 changelog)
    add_custom_command(
        OUTPUT ${MORL_PACKAGING_BUILD_DIR}/${file}.gz
        COMMAND sh -c "gzip -9n <'${file}' >'${file}.gz'"
        DEPENDS ${MORL_PACKAGING_BUILD_DIR}/${file}
        WORKING_DIRECTORY ${MORL_PACKAGING_BUILD_DIR}
        VERBATIM)
    list(APPEND MORL_COMPRESSED ${MORL_PACKAGING_BUILD_DIR}/${file}.gz)
endforeach()
add_custom_target(morl_packaging_files ALL DEPENDS ${MORL_COMPRESSED})
add_dependencies(morl_packaging_files morl_kind_tables)

install(FILES ${MORL_PACKAGING_BUILD_DIR}/morld.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${MORL_PACKAGING_BUILD_DIR}/morl-entities.7.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES packaging/copyright ${MORL_PACKAGING_BUILD_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/projects DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The compiled kinds are linked statically on purpose (see entities/CMakeLists.txt).
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME morl)
# Debian 12 keeps units in /lib/systemd/system, whatever the prefix.
install(FILES packaging/morld.service DESTINATION /lib/systemd/system)

# One Debian package of everything installed: CPack packs the install rules of the whole
# project, wherever they are declared, so the client's own rules (client/) come along.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morl)
set(CPACK_PACKAGE_VERSION ${MORL_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "morl maintainers <maintainers@morl.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "provisioning daemon for one Linux machine")
set(CPACK_PACKAGE_DESCRIPTION
    "morld brings the machine into the state that a client describes as YAML
entity documents, sent over a Unix socket. It reconciles each project's
documents against what it applied last time, runs one entity script per
action, streams their output back to the client and keeps each project's
state.
This package holds the daemon with its systemd service, the entity kinds
file, directory, symlink, line, package, service, user and group, the manual
pages and an example project.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from the binaries; deb-systemd-helper for the maintainer scripts. What the shell
# kinds run (coreutils, grep, sed, awk, dpkg) is essential.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# ssh carries fleet runs (morl apply --host).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "apt, curl, openssh-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
