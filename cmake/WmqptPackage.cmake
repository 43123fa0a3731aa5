# Installation and the two packages.
#
# `cmake --install BUILD --prefix DIR` puts everything into one folder: the
# programs, a commented wmqpt.deploy, the publisher certificate (when
# WMQPT_PUBLISHER_CERT names one), the desktop entry and the icon. A folder
# the user can write is a portable copy: its settings and log live beside the
# programs and it upgrades itself. Installed under WMQPT_SYSTEM_PREFIX
# (/opt/wmqpt, what the .deb does) the folder belongs to the package manager,
# and the install adds the menu entry, the icons of the hicolor theme and the
# commands wmqpt and wmqpt-cli in /usr/bin.
#
# `cpack --config BUILD/CPackConfig.cmake` (in BUILD: `cpack`) makes both
#   wmqpt-VERSION-Linux.tar.gz   the portable folder
#   wmqpt_VERSION_ARCH.deb       the same folder under /opt/wmqpt
# and `cpack -G DEB` or `-G TGZ` one of them. The programs find nothing in
# the build tree (no RPATH); Qt comes from the system's packages.

set(WMQPT_SYSTEM_PREFIX /opt/wmqpt CACHE PATH
    "The install prefix of the system package; installing there adds the menu entry and the commands in /usr/bin")
set(WMQPT_PUBLISHER_CERT "" CACHE FILEPATH
    "The publisher certificate (PEM) shipped as publisher.pem and named in wmqpt.deploy; empty: none")
set(WMQPT_PACKAGE_MAINTAINER "WM-QPT developers <packages@wmqpt.invalid>" CACHE STRING
    "The maintainer field of the .deb")

# Without --prefix an install is the system's one.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${WMQPT_SYSTEM_PREFIX} CACHE PATH "Install prefix" FORCE)
endif()

set(_wmqpt_programs wmqpt-cli wmqpt-exchange)
foreach(_optional wmqpt wmqpt-dialer)
  if(TARGET ${_optional})
    list(APPEND _wmqpt_programs ${_optional})
  endif()
endforeach()
install(TARGETS ${_wmqpt_programs} RUNTIME DESTINATION .)

set(_wmqpt_package_dir ${PROJECT_SOURCE_DIR}/packaging)
if(WMQPT_PUBLISHER_CERT)
  if(NOT EXISTS "${WMQPT_PUBLISHER_CERT}")
    message(FATAL_ERROR "WMQPT_PUBLISHER_CERT: no file ${WMQPT_PUBLISHER_CERT}")
  endif()
  install(FILES ${WMQPT_PUBLISHER_CERT} DESTINATION . RENAME publisher.pem)
  set(WMQPT_CERT_LINE "upgrade.certificate = publisher.pem")
else()
  set(WMQPT_CERT_LINE "# upgrade.certificate = publisher.pem")
endif()
configure_file(${_wmqpt_package_dir}/wmqpt.deploy.in ${PROJECT_BINARY_DIR}/packaging/wmqpt.deploy @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/wmqpt.deploy ${_wmqpt_package_dir}/wmqpt.desktop DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/hicolor/256x256/apps/wmqpt.png DESTINATION .)

# The system's part of a system install. file(INSTALL) adds DESTDIR (the
# staging folder of the .deb) by itself; the links are made under it too.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"${WMQPT_SYSTEM_PREFIX}\")
    file(INSTALL \"${_wmqpt_package_dir}/wmqpt.desktop\" DESTINATION /usr/share/applications)
    file(INSTALL \"${PROJECT_SOURCE_DIR}/resources/icons/hicolor\" DESTINATION /usr/share/icons)
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/bin\")
    foreach(_command wmqpt wmqpt-cli)
      message(STATUS \"Installing: \$ENV{DESTDIR}/usr/bin/\${_command} -> ${WMQPT_SYSTEM_PREFIX}/\${_command}\")
      file(CREATE_LINK \"${WMQPT_SYSTEM_PREFIX}/\${_command}\" \"\$ENV{DESTDIR}/usr/bin/\${_command}\" SYMBOLIC)
    endforeach()
  else()
    # A portable copy: the script that puts it into the user's menu.
    file(INSTALL \"${_wmqpt_package_dir}/add-to-menu\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()")

set(CPACK_PACKAGE_NAME wmqpt)
set(CPACK_PACKAGE_VENDOR "WM Freight Exchange")
set(CPACK_PACKAGE_VERSION ${WMQPT_VERSION_FULL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of a road-freight information exchange")
set(CPACK_PACKAGE_DESCRIPTION
    "WM-QPT shows the continuously refreshed board of freight and vehicle offers of a road-freight information exchange, opens an offer with the publisher's telephone numbers and calls through a companion dialer, publishes the user's own offers and runs identity look-ups. The package holds the client (wmqpt), the headless client (wmqpt-cli), the companion dialer and a local exchange for trying it out.")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WMQPT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the programs link (Qt, OpenSSL, SQLite, zlib) from the
# programs themselves; a Chinese font for the windows' texts, and Qt's
# Wayland platform plugin for the handhelds whose screens are Wayland
# compositors (X needs nothing more than Qt itself brings).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk, qt6-wayland")
# Per generator: the .deb installs the folder under the system prefix.
configure_file(${_wmqpt_package_dir}/CPackOptions.cmake.in ${PROJECT_BINARY_DIR}/packaging/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackOptions.cmake)
include(CPack)
