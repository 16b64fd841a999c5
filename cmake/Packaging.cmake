# A Debian package of the workstation tools: pkgtool, the simulated camera and the workstation
# installer that 'pkgtool try' runs (cpack -G DEB in the build folder). The installer in it carries
# the key this build was configured with.
set(CPACK_PACKAGE_NAME "camera-pkgtool")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "seal, verify, open and try camera firmware packages")
set(CPACK_PACKAGE_DESCRIPTION "pkgtool seals camera firmware packages with AES-256-CBC, verifies and opens them as
the camera's installer would, and tries them with the real installer in a simulated camera.")
set(CPACK_PACKAGE_CONTACT "Camera firmware tools <firmware-tools@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
# pkgtool links OpenSSL statically; the C++ run time and the C library are shared. The simulated
# camera is a bash script that needs unshare and findmnt (util-linux), mount, killall (psmisc) and
# coreutils; qemu-user-static only for 'try --device'.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, bash, coreutils, util-linux, mount, psmisc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qemu-user-static")
include(CPack)
