# A Debian package of what `cmake --install` places. The package installs under the
# configured prefix, because the documentation address in the binary is built from it:
# configure with -DCMAKE_INSTALL_PREFIX=/usr (the "package" preset does) for a .deb.

set(VELQUORAN_PACKAGE_MAINTAINER "velquoran-cli maintainers <maintainers@velquoran-cli.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
# velquoran-cli is linked fully statically and the tools with a static C++ runtime. The
# tools need the C library; velquoran-cli needs its name-service modules of the same version
# to look up a host given by name (built on Debian 12: glibc 2.36).
set(VELQUORAN_PACKAGE_DEPENDS "libc6 (>= 2.36)"
  CACHE STRING "Depends field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquoran-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELQUORAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "command-line client for the Velquoran desktop client's Local API")
set(CPACK_PACKAGE_DESCRIPTION
  "velquoran-cli drives the Velquoran desktop client from a terminal or a script: each
subcommand posts one JSON body to one Local API endpoint and prints the reply.
velquoran-sim, a simulator of the desktop client's Local API and IPC socket, is
included for trying the commands and testing scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELQUORAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VELQUORAN_PACKAGE_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

include(CPack)
