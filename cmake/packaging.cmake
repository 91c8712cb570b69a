# Install rules and packages: a .deb on Linux; on Windows a ZIP, and with
# MinGW-w64 an MSI installer too. The version comes from project().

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

# Reproducible packages, whoever builds them, wherever and under whatever
# umask: cpack dates every archive member SOURCE_DATE_EPOCH, which it takes
# from the commit when the builder did not set it
# (cmake/source_date_epoch.cmake); the package's folders are 0755 (files get
# 0644 and programs 0755 from the install rules); a .deb's ar members are
# 0644; and a ZIP's members come in name order, with no owner.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STIRREEL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/source_date_epoch.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_folder_modes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_member_modes.cmake"
                             "${PROJECT_SOURCE_DIR}/cmake/zip_member_order.cmake")

if(MINGW)
  # One folder: the program, the DLLs it loads and Qt's two plugins side by
  # side, and the licence texts of everything in it. The DLLs are found the
  # way Windows will load them (the import tables, read with MinGW's objdump),
  # in the prefix of the cross-built libraries and MinGW's runtime folders;
  # Windows' own DLLs stay out.
  set(CMAKE_INSTALL_BINDIR .)
  include(GNUInstallDirs)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(gcc_runtime_dir "${libgcc}" DIRECTORY)
  set(qt_plugins "${STIRREEL_MINGW_PREFIX}/plugins")
  install(TARGETS stirreel RUNTIME DESTINATION .)
  install(FILES "${qt_plugins}/platforms/qwindows.dll" DESTINATION platforms)
  install(FILES "${qt_plugins}/styles/qmodernwindowsstyle.dll" DESTINATION styles)
  # A DLL of ours that went missing would show when the ZIP's program is
  # started in a clean Wine prefix (tools/check-windows).
  install(CODE "
    set(STIRREEL_PROGRAM \"$<TARGET_FILE:stirreel>\")
    set(STIRREEL_PLUGINS \"${qt_plugins}/platforms/qwindows.dll\"
                         \"${qt_plugins}/styles/qmodernwindowsstyle.dll\")
    set(STIRREEL_DLL_DIRECTORIES \"${STIRREEL_MINGW_PREFIX}/bin\" \"${gcc_runtime_dir}\"
                                 /usr/x86_64-w64-mingw32/lib)
  ")
  install(SCRIPT cmake/install_windows_dlls.cmake)
  set(licenses "${STIRREEL_MINGW_PREFIX}/licenses")
  install(FILES LICENSE DESTINATION licenses/stirreel)
  install(DIRECTORY "${licenses}/opencv" "${licenses}/ffmpeg" "${licenses}/qt"
          DESTINATION licenses)
  install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licenses/gcc-runtime)
  install(FILES /usr/share/doc/mingw-w64-common/copyright DESTINATION licenses/mingw-w64-winpthreads)
  install(FILES /usr/share/doc/libz-mingw-w64/copyright DESTINATION licenses/zlib)
  install(FILES data/README-windows.txt DESTINATION . RENAME README.txt)

  # The ZIP, and the installer built from the same staged files by wixl
  # (cmake/wixl_package.cmake, deploy/windows/stirreel.wxs).
  set(CPACK_GENERATOR ZIP External)
  set(CPACK_PACKAGE_FILE_NAME stirreel-${PROJECT_VERSION}-win64)
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT "${PROJECT_SOURCE_DIR}/cmake/wixl_package.cmake")
  set(CPACK_STIRREEL_WXS "${PROJECT_SOURCE_DIR}/deploy/windows/stirreel.wxs")
  set(CPACK_STIRREEL_ICON "${PROJECT_BINARY_DIR}/app/stirreel.ico")
  include(CPack)
  return()
endif()

if(WIN32)
  # One folder: the program, its DLLs and Qt's plugins side by side.
  set(CMAKE_INSTALL_BINDIR .)
  include(GNUInstallDirs)
  install(TARGETS stirreel RUNTIME_DEPENDENCY_SET stirreel_libraries
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # OpenCV's and FFmpeg's DLLs (and what they need) from the vcpkg tree; the
  # system's own DLLs stay out, and Qt's come with the deploy script below.
  install(RUNTIME_DEPENDENCY_SET stirreel_libraries
          DESTINATION ${CMAKE_INSTALL_BINDIR}
          PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" "^[Qq]t6"
          POST_EXCLUDE_REGEXES "[/\\\\][Ss]ystem32[/\\\\]"
          DIRECTORIES "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
  # Qt's DLLs and plugins (the Windows platform plugin and styles), by windeployqt.
  qt_generate_deploy_app_script(TARGET stirreel OUTPUT_SCRIPT stirreel_qt_deploy NO_TRANSLATIONS
                                NO_COMPILER_RUNTIME)
  install(SCRIPT ${stirreel_qt_deploy})
  # The MSVC runtime, for machines without the Visual C++ redistributable.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
  include(InstallRequiredSystemLibraries)

  # The ZIP only: the installer is the MSI of the MinGW-w64 build, which
  # tools/check-windows installs, upgrades and removes under Wine.
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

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

# The licence notice Debian expects of every package, naming the OpenCV
# linked into the program by its exact source version.
configure_file(data/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package depends on the libraries of the release it is built on
# (dpkg-shlibdeps), so its version names that release, the way Debian's own
# stable updates do: 0.2.0-1~deb12 on Debian 12, 0.2.0-1~deb13 on Debian 13.
# The two sort in release order, so a machine upgraded from 12 to 13 takes
# the 13 package as an upgrade; the tilde keeps both below a plain 0.2.0-1,
# and any later version of ours sorts above both. A cross build reads the
# release of the root it runs in, whose -dev packages it links.
set(STIRREEL_DEBIAN_REVISION 1)
file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID)=")
set(os_id "")
set(os_version "")
foreach(line IN LISTS os_release)
  if(line MATCHES "^ID=\"?([^\"]*)\"?$")
    set(os_id "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^VERSION_ID=\"?([^\"]*)\"?$")
    set(os_version "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(os_id STREQUAL "debian" AND os_version)
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${STIRREEL_DEBIAN_REVISION}~deb${os_version}")
elseif(os_id AND os_version)
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${STIRREEL_DEBIAN_REVISION}~${os_id}${os_version}")
else()
  # Debian testing and unstable name no version.
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${STIRREEL_DEBIAN_REVISION}")
endif()
# The Debian changelog says what CHANGELOG.md says, under this package's
# version and the release it was built on.
set(os_codename unstable)
file(STRINGS /etc/os-release codename_line REGEX "^VERSION_CODENAME=")
if(codename_line MATCHES "^VERSION_CODENAME=\"?([a-z]+)\"?$")
  set(os_codename "${CMAKE_MATCH_1}")
endif()
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
          -DOUTPUT=${PROJECT_BINARY_DIR}/changelog.Debian
          -DREVISION=${CPACK_DEBIAN_PACKAGE_RELEASE} -DDISTRIBUTION=${os_codename}
          "-DMAINTAINER=${CPACK_PACKAGE_CONTACT}"
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  COMMAND gzip -9 -n -f ${PROJECT_BINARY_DIR}/changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  VERBATIM)
add_custom_target(stirreel_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # CPack would label the package with the build machine's architecture; a
  # cross-built program is labelled after its target's multiarch triplet.
  execute_process(
    COMMAND dpkg-architecture --host-type ${CMAKE_LIBRARY_ARCHITECTURE} --query DEB_HOST_ARCH
    OUTPUT_VARIABLE debian_architecture OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
endif()
# Qt finds the Wayland platform plugin at run time; shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
