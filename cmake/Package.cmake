# `cpack -G DEB` in the build folder: Debian packages installed under /usr, one per component,
# each with its copyright and changelog, stripped, with the debug symbols in -dbgsym packages,
# and with the dependencies that dpkg-shlibdeps reads from the libraries they link.
#   veyra-kavrin            the program and everything it installs (component service)
#   libkavrin-inproc<N>     the in-process library, SONAME libkavrin_inproc.so.<N> (inproc)
#   libkavrin-inproc-dev    its header, .pc and the .so link (inproc_dev)
# Packing installs what is built: it does not build the tests and benchmarks first.
include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/cmake/InstallFiles.cmake)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(KAVRIN_MAINTAINER "Veyra Kavrin maintainers <kavrin@veyra.example>")
set(KAVRIN_DEBIAN_REVISION 1)
set(KAVRIN_DEBIAN_VERSION ${PROJECT_VERSION}-${KAVRIN_DEBIAN_REVISION})
set(KAVRIN_LIBRARY_PACKAGE libkavrin-inproc${PROJECT_VERSION_MAJOR})

# Every package's own doc folder holds the copyright and the changelog; `cmake --install`
# installs them too.
kavrin_configure_gzipped(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/package-docs/changelog.Debian.gz)
foreach(component_package IN ITEMS "service;veyra-kavrin" "inproc;${KAVRIN_LIBRARY_PACKAGE}"
                                    "inproc_dev;libkavrin-inproc-dev")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/package-docs/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME veyra-kavrin)
set(CPACK_PACKAGE_VENDOR Veyra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KAVRIN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service inproc inproc_dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KAVRIN_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/FixDebugPackages.cmake)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME veyra-kavrin)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION graphics)
# Mesa's drivers, which libGL and libEGL load at run time rather than link.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "libgl1-mesa-dri, libegl-mesa0")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "display service for multi-view light-field displays
Veyra Kavrin finds the maker's light-field (lenticular) displays, opens a
borderless full-screen window on each and renders quilts, quilt videos and
colour-and-depth images on them through an OpenGL filter graph that ends in
the lenticular interleaving pass.

Clients on the same machine drive it over loopback: HTTP PUT routes with
JSON bodies, a WebSocket event channel and a legacy NNG channel. The package
holds the program, its resources, a desktop entry, a udev rule for the
displays' USB controllers and a systemd user unit.")

set(CPACK_DEBIAN_INPROC_PACKAGE_NAME ${KAVRIN_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_INPROC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_INPROC_PACKAGE_SOURCE veyra-kavrin)
set(CPACK_DEBIAN_INPROC_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_INPROC_DESCRIPTION "light-field display engine inside the client's process
The Veyra Kavrin display engine as a shared library: a client application
starts it in its own process, gets windows on the maker's light-field
displays that share its OpenGL context, and renders quilts on them without
the service program.")

set(CPACK_DEBIAN_INPROC_DEV_PACKAGE_NAME libkavrin-inproc-dev)
set(CPACK_DEBIAN_INPROC_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_INPROC_DEV_PACKAGE_SOURCE veyra-kavrin)
set(CPACK_COMPONENT_INPROC_DEV_DEPENDS inproc)
set(CPACK_DEBIAN_INPROC_DEV_DESCRIPTION "light-field display engine inside the client's process - development files
The C header, the pkg-config file (kavrin_inproc) and the link to the shared
library, for building clients of the Veyra Kavrin in-process library.")
include(CPack)
