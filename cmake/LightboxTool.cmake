# lb_add_tool(<name> SOURCES <files...> MAIN <main.cpp> LIBS <libraries...>)
#
# One build of each tool: its sources go into a static library <name>_core (a dash in the name
# becomes an underscore: cutout-alpha -> cutout_alpha_core) that the tests, fuzzers and benchmarks
# link, and MAIN alone makes the executable, which lands in <build>/bin and installs into bin/.
# The core's folder is on its public include path, so `#include "manifest.h"` works for its users.
function(lb_add_tool name)
  cmake_parse_arguments(T "" "MAIN" "SOURCES;LIBS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lb_add_tool(${name}): unexpected arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_MAIN OR NOT T_SOURCES)
    message(FATAL_ERROR "lb_add_tool(${name}) needs SOURCES and MAIN")
  endif()
  string(REPLACE "-" "_" core "${name}_core")
  add_library(${core} STATIC ${T_SOURCES})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${core} PUBLIC ${T_LIBS})

  add_executable(${name} ${T_MAIN})
  target_link_libraries(${name} PRIVATE ${core})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LB_TOOL_OUTPUT_DIR})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY LB_TOOLS ${name})
endfunction()
