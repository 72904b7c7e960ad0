# Builds a file into a target as a byte array in a generated C++ source.
#
# Included from a CMakeLists.txt, it defines
#   kavrin_embed_file(<target> <file> <symbol> [<hint on where the file comes from>])
# which, at build time, turns <file> into <symbol>Data (const unsigned char[]) and
# <symbol>Size (const std::size_t) and adds that source to <target>. A missing file stops the
# configure. Run as a script (cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P EmbedFile.cmake) it
# writes one such source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Sixteen bytes a line keeps the source readable and the lines short.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  get_filename_component(name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp"
    "// Generated at build time from ${name} (${size} bytes). Do not edit.\n"
    "#include <cstddef>\n\n"
    "extern const unsigned char ${SYMBOL}Data[];\n"
    "extern const std::size_t ${SYMBOL}Size;\n\n"
    "alignas(16) const unsigned char ${SYMBOL}Data[] = {\n${bytes}\n};\n"
    "const std::size_t ${SYMBOL}Size = ${size};\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(KAVRIN_EMBED_FILE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(kavrin_embed_file target input symbol)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "${input} not found: ${target} builds it in as ${symbol}. ${ARGN}")
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} -P ${KAVRIN_EMBED_FILE_SCRIPT}
    DEPENDS "${input}" "${KAVRIN_EMBED_FILE_SCRIPT}"
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
