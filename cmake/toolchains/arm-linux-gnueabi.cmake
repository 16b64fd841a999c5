# Older camera SoCs: 32-bit ARMv5, soft float. OpenSSL is Debian's libssl-dev:armel, unpacked by
# tools/setup-machine into /opt/installer-armel-openssl (or wherever ARMEL_OPENSSL names), and
# libseccomp (for simcam's init in the emulated machine) its libseccomp-dev:armel, unpacked into
# /opt/installer-armel-seccomp (ARMEL_SECCOMP).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ARMEL_OPENSSL /opt/installer-armel-openssl CACHE PATH "Debian's libssl-dev:armel, unpacked")
set(OPENSSL_ROOT_DIR "${ARMEL_OPENSSL}/usr")
set(OPENSSL_INCLUDE_DIR "${ARMEL_OPENSSL}/usr/include")
set(OPENSSL_CRYPTO_LIBRARY "${ARMEL_OPENSSL}/usr/lib/arm-linux-gnueabi/libcrypto.a")
# Its configuration headers stand in the multiarch folder, before the workstation's own.
include_directories(BEFORE SYSTEM "${ARMEL_OPENSSL}/usr/include/arm-linux-gnueabi" "${ARMEL_OPENSSL}/usr/include")
set(ENV{PKG_CONFIG_LIBDIR} "${ARMEL_OPENSSL}/usr/lib/arm-linux-gnueabi/pkgconfig")
set(ARMEL_SECCOMP /opt/installer-armel-seccomp CACHE PATH "Debian's libseccomp-dev:armel, unpacked")
set(SECCOMP_LIBRARY "${ARMEL_SECCOMP}/usr/lib/arm-linux-gnueabi/libseccomp.a")
set(SECCOMP_INCLUDE_DIR "${ARMEL_SECCOMP}/usr/include")
# ARMv5 has no 64-bit atomic instructions; OpenSSL takes them from libatomic.
set(CMAKE_CXX_STANDARD_LIBRARIES -latomic)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabi)
