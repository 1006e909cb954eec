# The Debian package: `cpack -G DEB` in the build folder (or the target
# `package`) makes velk_<version>_<arch>.deb of the install rules
# (cmake/VelkInstall.cmake), with the prefix /usr whatever the build's own
# install prefix. Its library dependencies come from dpkg-shlibdeps; the
# maintainer scripts (packaging/debian) run velk-setup and enable the units
# listed by velk_install_units. Included last, once every unit is listed.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VERSION ${VELK_PRODUCT_VERSION})
set(CPACK_PACKAGE_VENDOR "VELK")
set(VELK_PACKAGE_MAINTAINER "VELK token suite <packages@velk.example.cn>"
    CACHE STRING "The package's maintainer, name and mail address")
set(CPACK_PACKAGE_CONTACT "${VELK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB token suite: PKCS#11 and SKF libraries, CryptoAPI-style provider, key manager")
# The summary is its first line, the rest this.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The token libraries Pemberx (SKF), Halvex (a PKCS#11 module registered with\n"
    "p11-kit), Ylvane, Dornfel and Grisholt, the key manager Tessmoor with its page\n"
    "bridge for the authority's web pages, the update and configuration programs\n"
    "Brevlift and Quillset, and velk-setup, which writes the registry set-up.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libvelkplatform.so is the package's own (found beside the others).
string(REGEX REPLACE "^/" "" velk_package_library_dir "${CPACK_PACKAGING_INSTALL_PREFIX}/${VELK_INSTALL_LIBRARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${velk_package_library_dir})
# What the libraries' dependencies do not name: the PC/SC daemon the tokens
# are reached through, the desktop opener, and what lets other programs use
# the module and the tokens' readers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pcscd, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libccid, p11-kit")

# What Debian wants of every package in /usr/share/doc/velk: the copyright
# file (machine-readable) and the changelog, compressed as dpkg's tools do
# (-n: the same bytes for the same text). The changelog's date is the
# configure time, or SOURCE_DATE_EPOCH.
string(TIMESTAMP VELK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(velk_doc ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${velk_doc}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${velk_doc}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${velk_doc}/changelog OUTPUT_FILE ${velk_doc}/changelog.gz
                RESULT_VARIABLE velk_gzip)
if(NOT velk_gzip EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the package's changelog")
endif()
install(FILES ${velk_doc}/copyright ${velk_doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velk
        COMPONENT velk)

# The maintainer scripts, filled in with the units and the installed paths.
get_property(velk_system_units GLOBAL PROPERTY VELK_SYSTEM_UNITS)
get_property(velk_user_units GLOBAL PROPERTY VELK_USER_UNITS)
string(REPLACE ";" " " VELK_SYSTEM_UNITS "${velk_system_units}")
string(REPLACE ";" " " VELK_USER_UNITS "${velk_user_units}")
set(VELK_SETUP "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/velk-setup")
set(VELK_SYSTEM_UNIT_DIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${VELK_INSTALL_SYSTEM_UNIT_DIR}")
set(VELK_DEFAULT_ROOT /var/lib/velk)
set(VELK_AUTOSTART_ENTRY /etc/xdg/autostart/tessmoor.desktop)
set(velk_control ${CMAKE_BINARY_DIR}/packaging/debian)
foreach(script postinst prerm postrm conffiles)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${velk_control}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
endforeach()
file(CHMOD ${velk_control}/conffiles PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${velk_control}/postinst ${velk_control}/prerm ${velk_control}/postrm ${velk_control}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
