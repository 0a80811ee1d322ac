# Installation and packages of the programs.  The install rules live beside
# the programs (native/, console-port/, windows/, man/); this file describes
# the packages CPack makes of what they install.  Packages are made on
# demand only, never by the default build:
#   Linux build:   cmake --build build --target package           (the .deb)
#                  cmake --build build --target package_windows   (the .zip)
#   cross build:   cmake --build build/win --target package        (the .zip)
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 1.0.0)
endif()
set(CHAT_PACKAGE_MAINTAINER "chat maintainers <chat@example.org>" CACHE STRING
    "Maintainer named by the packages, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME chat)
set(CPACK_PACKAGE_VENDOR "chat maintainers")
set(CPACK_PACKAGE_CONTACT ${CHAT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP chat relay and client on one select() loop")
# The long description, wrapped as the Debian control file shows it.
set(CPACK_PACKAGE_DESCRIPTION [[
One small program, two roles. As a server it relays every chunk of bytes
that one peer sends, unchanged, to every other peer; as a client it
connects without blocking, prints what arrives and sends every line typed.

The same program is written 22 times, as a graded series to read and learn
from: a native Linux line (chat-nix-0 to 8), the Windows design on Linux
(chat-kbd-0 to 3) and the Winsock line built for Linux (chat-win-0 to 8),
each stage one reorganisation of the same single-threaded select() loop.]])
# What packaging writes stays in the build tree.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
# A source package holds the sources, not version control or build trees.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/_CPack_Packages/")

# The Windows executables, as a zip: chat-VERSION-win64/bin/chat-win-N.exe.
set(CHAT_WINDOWS_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-win64)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CHAT_WINDOWS_PACKAGE_FILE_NAME})
  include(CPack)
  return()
endif()

# The Linux programs, as a Debian package: CPack installs them to /usr/bin.
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CHAT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs need the C and C++ runtime libraries; dpkg-shlibdeps (dpkg-dev)
# works out their packages and lowest versions from the binaries.
find_program(CHAT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CHAT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without it, the dependencies it finds for a build on Debian 12.
  message(STATUS "No dpkg-shlibdeps: the Debian package states its dependencies")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 5)")
endif()
include(CPack)

# The zip of the Windows executables, made in the cross build's tree.
if(TARGET chat_windows_build)
  add_custom_target(package_windows
    COMMAND ${CMAKE_COMMAND} --build ${CHAT_WIN_BINARY_DIR} --target package
    COMMENT "Packing the Windows executables"
    USES_TERMINAL)
  add_dependencies(package_windows chat_windows_build)
endif()
