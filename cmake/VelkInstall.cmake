# The install rules of the product (layout: cmake/VelkInstallDirs.cmake).
# Included after every folder, so that all targets exist.

set(velk_libraries velkplatform pemberx halvex ylvane dornfel grisholt velksoftcsp)
set(velk_programs tessmoor brevlift quillset velkreg)

# Libraries reach libvelkplatform.so in their own folder, also when loaded
# through the link in the PKCS#11 module folder; programs through the path
# from their folder to the libraries' one.
set_target_properties(${velk_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN/../velk")
install(TARGETS ${velk_libraries} LIBRARY DESTINATION ${VELK_INSTALL_LIBRARY_DIR} COMPONENT velk)
velk_install_programs(DESTINATION ${CMAKE_INSTALL_BINDIR} TARGETS ${velk_programs})
velk_install_programs(DESTINATION ${CMAKE_INSTALL_SBINDIR} TARGETS velk-setup)

# `velk-product`: everything the install takes, for builds of the product
# alone (scripts/demo).
get_property(velk_installed_programs GLOBAL PROPERTY VELK_INSTALLED_TARGETS)
add_custom_target(velk-product)
add_dependencies(velk-product ${velk_libraries} ${velk_installed_programs})

# The PKCS#11 module where p11-kit and PKCS#11 applications look for it, and
# p11-kit's configuration that names it.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
file(CREATE_LINK ../velk/libhalvex.so ${CMAKE_BINARY_DIR}/install-links/libhalvex.so SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-links/libhalvex.so DESTINATION ${VELK_INSTALL_PKCS11_DIR} COMPONENT velk)
# The path in it is the installed one (the prefix is known only when
# installing; DESTDIR is not part of it). A file of its own per install, as
# the package check and the install test install from one build at once.
install(CODE "
  set(velk_module \"\${CMAKE_INSTALL_PREFIX}/${VELK_INSTALL_PKCS11_DIR}/libhalvex.so\")
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/p11-kit/halvex.module.in\" velk_text)
  string(CONFIGURE \"\${velk_text}\" velk_text @ONLY)
  string(RANDOM LENGTH 12 velk_unique)
  set(velk_made \"${CMAKE_BINARY_DIR}/install-links/halvex.module.\${velk_unique}\")
  file(WRITE \"\${velk_made}\" \"\${velk_text}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/p11-kit/modules\" TYPE FILE
       RENAME halvex.module FILES \"\${velk_made}\")
  file(REMOVE \"\${velk_made}\")
" COMPONENT velk)

# The shim the authority's pages load (tessmoor also serves it itself).
install(FILES keymanager/app/bridge/velk-bridge.js DESTINATION ${CMAKE_INSTALL_DATADIR}/velk COMPONENT velk)

# The key manager in the menu and, for every user, at the session's start.
install(FILES packaging/desktop/tessmoor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT velk)
install(FILES packaging/desktop/tessmoor.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT velk)
# The autostart entry goes to /etc when the prefix is /usr (the package's),
# else below the prefix, decided when installing: the package is made with
# the prefix /usr whatever the build's own.
install(CODE "
  set(velk_sysconf \"\${CMAKE_INSTALL_PREFIX}/etc\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(velk_sysconf /etc)
  endif()
  file(INSTALL DESTINATION \"\${velk_sysconf}/xdg/autostart\" TYPE FILE RENAME tessmoor.desktop
       FILES \"${CMAKE_SOURCE_DIR}/packaging/desktop/tessmoor-autostart.desktop\")
" COMPONENT velk)
