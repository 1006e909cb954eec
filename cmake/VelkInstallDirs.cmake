# Where `cmake --install` puts the suite (GNUInstallDirs; DESTDIR and
# CMAKE_INSTALL_PREFIX as usual; the package is built with the prefix /usr):
#   <libdir>/velk/          the libraries: libvelkplatform.so, which the others
#                           link, and the deliverables loaded by path
#                           (libpemberx.so, libhalvex.so, libylvane.so,
#                           libdornfel.so, libgrisholt.so, libvelksoftcsp.so)
#   <libdir>/pkcs11/        libhalvex.so once more (a link), where p11-kit and
#                           PKCS#11 applications look for modules
#   <bindir>                tessmoor, brevlift, quillset, velkreg
#   <sbindir>               velk-setup (the administrator's set-up command)
#   <libexecdir>/velk/      tessmoor-handoff (started by the bridge's system socket)
#   <datadir>/velk/         velk-bridge.js for the authority's pages
#   <datadir>/p11-kit/modules/halvex.module
#   <prefix>/lib/systemd/system, <prefix>/lib/systemd/user   the units
#   <sysconfdir>/xdg/autostart/tessmoor.desktop
#   <datadir>/applications, <datadir>/icons/hicolor   the menu entry and icon
# Installed programs and libraries find libvelkplatform.so through a RUNPATH
# relative to their own folder ($ORIGIN), never the build tree, so a staged
# install (DESTDIR) runs as well as an installed one.

# Debian's libraries live in lib/<multiarch>, whatever the prefix.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

set(VELK_INSTALL_LIBRARY_DIR "${CMAKE_INSTALL_LIBDIR}/velk")
set(VELK_INSTALL_FULL_LIBRARY_DIR "${CMAKE_INSTALL_FULL_LIBDIR}/velk")
set(VELK_INSTALL_PKCS11_DIR "${CMAKE_INSTALL_LIBDIR}/pkcs11")
set(VELK_INSTALL_SYSTEM_UNIT_DIR "lib/systemd/system")
set(VELK_INSTALL_USER_UNIT_DIR "lib/systemd/user")

# velk_install_units(SYSTEM FILE... USER FILE...): installs systemd unit files
# into the system or the user units' folder and lists them in the global
# properties VELK_SYSTEM_UNITS and VELK_USER_UNITS (unit names). The package's
# maintainer scripts enable every listed unit (deb-systemd-helper; a unit
# without an [Install] section stays startable by hand or by another unit)
# and start the listed system units, so a folder that adds a unit this way
# needs no change to the scripts.
function(velk_install_units)
  cmake_parse_arguments(U "" "" "SYSTEM;USER" ${ARGN})
  foreach(kind SYSTEM USER)
    foreach(file IN LISTS U_${kind})
      install(FILES ${file} DESTINATION ${VELK_INSTALL_${kind}_UNIT_DIR} COMPONENT velk)
      get_filename_component(name ${file} NAME)
      set_property(GLOBAL APPEND PROPERTY VELK_${kind}_UNITS ${name})
    endforeach()
  endforeach()
endfunction()

# velk_install_programs(DESTINATION DIR TARGETS TARGET...): installs programs
# into DIR (below the prefix: ${CMAKE_INSTALL_BINDIR}, ${CMAKE_INSTALL_SBINDIR},
# ${CMAKE_INSTALL_LIBEXECDIR}/velk...) with the RUNPATH that finds
# libvelkplatform.so from there.
function(velk_install_programs)
  cmake_parse_arguments(P "" "DESTINATION" "TARGETS" ${ARGN})
  file(RELATIVE_PATH to_libraries ${CMAKE_INSTALL_PREFIX}/${P_DESTINATION}
       ${CMAKE_INSTALL_PREFIX}/${VELK_INSTALL_LIBRARY_DIR})
  set_target_properties(${P_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libraries}")
  install(TARGETS ${P_TARGETS} RUNTIME DESTINATION ${P_DESTINATION} COMPONENT velk)
  set_property(GLOBAL APPEND PROPERTY VELK_INSTALLED_TARGETS ${P_TARGETS})
endfunction()
