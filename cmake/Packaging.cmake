# A Debian package of the workstation tools: camfw, the simulated camera and the workstation
# installer that 'camfw try' runs (cpack -G DEB in the build folder). That installer carries no
# key: camfw hands it the team's key file's key when it runs it. Its version is the project's (project() in CMakeLists.txt,
# the one place it is set); lintian finds no error in it (tests/camfw/deb_test.sh checks).
set(CPACK_PACKAGE_NAME "camfw")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "seal, verify, open and try camera firmware packages")
set(CPACK_PACKAGE_DESCRIPTION "camfw seals camera firmware packages with AES-256-CBC, verifies
and opens them as the camera's installer would, and tries them with the real
installer in a simulated camera.")

# The maintainer: the team's address, given with -DINSTALLER_DEB_MAINTAINER="Name <address>". By
# default the packager, as Debian's own tools name one (DEBFULLNAME and DEBEMAIL), else the git
# identity of the clone.
set(maintainer_default "")
if(NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(maintainer_default "$ENV{DEBEMAIL}")
  if(NOT "$ENV{DEBEMAIL}" MATCHES "<" AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" config user.name WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" config user.email WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT git_name STREQUAL "" AND NOT git_email STREQUAL "")
      set(maintainer_default "${git_name} <${git_email}>")
    endif()
  endif()
endif()
if(maintainer_default STREQUAL "")
  set(maintainer_default "Camera firmware tools team <camera-firmware-tools@example.com>")
  message(STATUS "The Debian package names a placeholder maintainer: give the team's address with "
                 "-DINSTALLER_DEB_MAINTAINER=\"Name <address>\"")
endif()
set(INSTALLER_DEB_MAINTAINER "${maintainer_default}" CACHE STRING
    "The Debian package's maintainer, \"Name <address>\": the team that ships it")
if(NOT INSTALLER_DEB_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "INSTALLER_DEB_MAINTAINER is \"${INSTALLER_DEB_MAINTAINER}\": give \"Name <user@host.domain>\"")
endif()
set(CPACK_PACKAGE_CONTACT "${INSTALLER_DEB_MAINTAINER}")

set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_STRIP_FILES ON)
# camfw and the simulated camera link OpenSSL statically; the C++ run time and the C library are
# shared. The simulated camera is a sandbox made by bubblewrap, with busybox (built statically) for
# the camera's userland; qemu-user-static only for 'try --device' (whose ARM busybox simcam finds in
# /opt/camfw-armhf-busybox, and says how to get when it is not there).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, bubblewrap, busybox-static")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qemu-user-static, qemu-system-arm")

# What Debian's policy asks of every package besides its programs: the copyright file, a changelog
# (this package is native: changelog.gz) and, for the installer linked statically on purpose, an
# override of lintian's tag for it.
include(GNUInstallDirs)
set(deb_doc "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME}")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH when set
configure_file("${PROJECT_SOURCE_DIR}/cmake/deb/changelog.in" "${PROJECT_BINARY_DIR}/deb/changelog" @ONLY)
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/deb/changelog.gz"
  COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/deb/changelog" > "${PROJECT_BINARY_DIR}/deb/changelog.gz"
  DEPENDS "${PROJECT_BINARY_DIR}/deb/changelog"
  COMMENT "Compressing the Debian package's changelog")
add_custom_target(deb_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/deb/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/cmake/deb/copyright" "${PROJECT_BINARY_DIR}/deb/changelog.gz"
        DESTINATION "${deb_doc}")
# lintian's overrides belong to the Debian package alone: cpack lays them into what it packs, and
# cmake --install leaves them out of a prefix.
set(CPACK_DEB_LINTIAN_OVERRIDES "${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides")
set(CPACK_DEB_LINTIAN_OVERRIDES_TO "${CMAKE_INSTALL_DATADIR}/lintian/overrides/${CPACK_PACKAGE_NAME}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides.cmake")
include(CPack)
