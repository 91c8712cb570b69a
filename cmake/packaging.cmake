# Install rules and the Debian package. The version comes from project().
include(GNUInstallDirs)

set(STIRREEL_APP_ID io.github.stirreel.Stirreel)

install(TARGETS stirreel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/${STIRREEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/${STIRREEL_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

configure_file(data/${STIRREEL_APP_ID}.metainfo.xml
               ${PROJECT_BINARY_DIR}/${STIRREEL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${STIRREEL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian wants man pages compressed, reproducibly (-n: no name or time stamp).
configure_file(doc/stirreel.1 ${PROJECT_BINARY_DIR}/stirreel.1 @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/stirreel.1.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/stirreel.1 > ${PROJECT_BINARY_DIR}/stirreel.1.gz
  DEPENDS ${PROJECT_BINARY_DIR}/stirreel.1
  VERBATIM)
add_custom_target(stirreel_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/stirreel.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/stirreel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME stirreel)
set(CPACK_PACKAGE_VENDOR "The stirreel developers")
set(CPACK_PACKAGE_CONTACT "The stirreel developers <stirreel-developers@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep only the frames of a video in which something moved")
set(CPACK_PACKAGE_DESCRIPTION
    "Stirreel boils hours of camera footage down to the moments that matter: from a video\n\
file it writes a second video beside it that keeps only the frames in which the\n\
picture changed noticeably from the frame before. It runs from the command line or\n\
in a small window.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt finds the Wayland platform plugin at run time; shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
