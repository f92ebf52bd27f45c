# tarq_add_module: a plug-in module in one call.
#
#   tarq_add_module(NAME
#     SOURCES <file> ...            the module's own code
#     [OBJECTS <object library> ...] code generated elsewhere (e.g. nanopb records)
#     [INCLUDES <dir> ...]          extra include directories (headers only)
#     [DEFINES <definition> ...]
#     [OUTPUT_DIRECTORY <dir>])     where NAME.so goes (default: <build>/modules)
#
# It makes three targets from one compilation of the sources:
#   NAME_objects  the objects, with hidden visibility and TARQ_MODULE_NAME="NAME";
#                 white-box tests link them beside the host (tarqhost_internal)
#   NAME          the module library NAME.so, which the host loads
#   NAME_static   the same objects as a static library for the benchmarks and
#                 fuzzers, which link only what they call (so no module record
#                 registers itself); built only when something links it
#
# A module sees only include/tarq and links nothing of the host: every tarq_,
# __tarq_, __ao2_ and pb_ symbol stays undefined in NAME.so and is resolved
# from the host process when the host loads the library.
function(tarq_add_module name)
  cmake_parse_arguments(M "" "OUTPUT_DIRECTORY" "SOURCES;OBJECTS;INCLUDES;DEFINES" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "tarq_add_module(${name}): no SOURCES")
  endif()
  if(NOT M_OUTPUT_DIRECTORY)
    set(M_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  endif()

  set(hidden C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  add_library(${name}_objects OBJECT ${M_SOURCES})
  set_target_properties(${name}_objects PROPERTIES ${hidden})
  target_compile_definitions(${name}_objects PRIVATE TARQ_MODULE_NAME="${name}" ${M_DEFINES})
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${M_INCLUDES})
  target_link_libraries(${name}_objects PUBLIC tarq_api ${M_OBJECTS})

  set(objects $<TARGET_OBJECTS:${name}_objects>)
  foreach(lib IN LISTS M_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()

  add_library(${name} MODULE ${objects})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIRECTORY}
    ${hidden})
  target_link_libraries(${name} PRIVATE tarq_api)
  # What the module exports (its self accessor, its table) is still its own
  # inside: a like-named symbol of the host or another library cannot stand in.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)

  add_library(${name}_static STATIC EXCLUDE_FROM_ALL ${objects})
  target_include_directories(${name}_static PUBLIC
    $<TARGET_PROPERTY:${name}_objects,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${name}_static PUBLIC tarqhost_internal)
endfunction()
