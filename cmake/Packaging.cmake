# Debian packages of an install, made by `cpack -G DEB` in a build tree:
#   libsocketlib0     the shared library (its SONAME's package)
#   libsocketlib-dev  the headers, the link name, the CMake package and the pkg-config file
#   socketlib-tools   sockcat
# They install under /usr, where the dynamic linker, find_package and pkg-config look
# without hints.
set(CPACK_PACKAGE_NAME socketlib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "SocketLib developers <socketlib@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)
if(SOCKETLIB_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
# The tools and the development package depend on the library package of this version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The library's own dependencies from its ELF file (libc, libstdc++), and a shlibs file and
# the ldconfig trigger for the library package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libsocketlib${PROJECT_VERSION_MAJOR})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Network endpoint classes for live video broadcasting: framed TCP, packet TCP and IPv4 multicast")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libsocketlib-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "SocketLib's headers, CMake package (find_package(SocketLib)) and pkg-config file")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME socketlib-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "sockcat, SocketLib's command-line host: watch and feed a link")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

include(CPack)
