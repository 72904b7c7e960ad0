# Every third-party library the engine links, found once and exposed as one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nng REQUIRED)
find_package(GIF 5 REQUIRED)

pkg_check_modules(KAVRIN_PKG REQUIRED IMPORTED_TARGET
  sdl2 egl opengl
  libavcodec libavformat libavfilter libavutil libswscale
  freetype2 hidapi-hidraw uuid xrandr x11
  libjpeg libpng libtiff-4 libsystemd)
pkg_check_modules(KAVRIN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)

find_library(FREEIMAGE_LIBRARY freeimage REQUIRED)
find_path(FREEIMAGE_INCLUDE_DIR FreeImage.h REQUIRED)
find_library(SNAPPY_LIBRARY snappy REQUIRED)
find_path(SNAPPY_INCLUDE_DIR snappy.h REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)

add_library(kavrin_deps INTERFACE)
target_include_directories(kavrin_deps SYSTEM INTERFACE
  ${FREEIMAGE_INCLUDE_DIR} ${SNAPPY_INCLUDE_DIR} ${HTTPLIB_INCLUDE_DIR} ${UTFCPP_INCLUDE_DIR})
target_link_libraries(kavrin_deps INTERFACE
  PkgConfig::KAVRIN_PKG PkgConfig::KAVRIN_GTK
  ${FREEIMAGE_LIBRARY} ${SNAPPY_LIBRARY}
  GIF::GIF nng::nng OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  nlohmann_json::nlohmann_json Boost::headers fmt::fmt spdlog::spdlog
  Threads::Threads ${CMAKE_DL_LIBS})
