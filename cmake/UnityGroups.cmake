# kavrin_unity_groups(<target> <batch> [<file>...]) builds the target's files in batches of
# <batch> files of one folder (unity build), which parses the headers they share once per batch.
# The files listed compile on their own: their file-local names clash with a neighbour's, or
# their platform headers (X11 names a type Window) with the engine's. CMake 3.25 ignores
# SKIP_UNITY_BUILD_INCLUDE in batch mode, so the batches are groups made here.
function(kavrin_unity_groups target batch)
  get_target_property(sources ${target} SOURCES)
  list(REMOVE_ITEM sources ${ARGN})
  list(SORT sources)
  set(folder "")
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(dir ${source} DIRECTORY)
    get_filename_component(dir ${dir} NAME)
    if(NOT dir STREQUAL folder)
      set(folder ${dir})
      set(index 0)
    endif()
    math(EXPR group "${index} / ${batch}")
    set_property(SOURCE ${source} PROPERTY UNITY_GROUP ${target}_${dir}_${group})
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Batched, a source file is an included file, and GCC takes a class in its anonymous
  # namespace for one in a header.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
