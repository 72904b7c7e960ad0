# `cpack -G DEB` in the build folder: one Debian package of the program and the in-process
# library, installed under /usr, whose dependencies dpkg-shlibdeps reads from the libraries
# they link.
# Packing installs what is built: it does not build the tests and benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME veyra-kavrin)
set(CPACK_PACKAGE_VENDOR Veyra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Display service for the maker's multi-view light-field displays")
set(CPACK_PACKAGE_CONTACT "Veyra Kavrin maintainers <kavrin@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Mesa's drivers, which libGL and libEGL load at run time rather than link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgl1-mesa-dri, libegl-mesa0")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
