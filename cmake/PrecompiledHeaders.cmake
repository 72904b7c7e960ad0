# Header sets that the targets precompile. A file gets its target's set ahead of its own
# includes, so only headers that no include order can upset belong here: the standard library
# and third-party headers that define no short macros (no GL, SDL or X11).
#
# kavrin_pch_host(<name> <target whose usage it takes> <headers>...) makes an object library
# that only builds the precompiled header; programs with the same flags take it with
# target_precompile_headers(<program> REUSE_FROM <name>). It builds for executables (-fPIE,
# which GCC checks when it loads the header).

set(KAVRIN_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdlib>
  <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <stdexcept> <string> <string_view> <thread> <utility> <vector>)
set(KAVRIN_PCH_JSON_HTTP <nlohmann/json.hpp> <httplib.h>)
set(KAVRIN_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

function(kavrin_pch_host name usage)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Compiled only for its precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${usage})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()
