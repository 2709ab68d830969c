# Trace events: every source directory lists its events in <dir>/trace-events;
# scripts/tracetool.py turns the list into a header with the inline emitters
# and a source with the records, the printers and the group registration.
#
#   zyva_add_trace_events(<library> <dir>)
#
# <dir> is relative to the top of the tree ("." for the top itself).  Sources
# then include "trace/trace-<dir with / as _>.h" ("trace/trace-root.h" for
# the top) and call trace_<event>(...).  The group order lives in the script.

set(ZYVA_TRACETOOL ${PROJECT_SOURCE_DIR}/scripts/tracetool.py)

# Any source of any library may include any group's header, so every library
# and program waits for all of them (zyva_add_library, zyva_link_program).
add_custom_target(zyva_trace_headers)

function(zyva_add_trace_events library dir)
  if(dir STREQUAL "." OR dir STREQUAL "")
    set(group root)
    set(events ${PROJECT_SOURCE_DIR}/trace-events)
  else()
    string(REPLACE "/" "_" group "${dir}")
    string(REPLACE "-" "_" group "${group}")
    set(events ${PROJECT_SOURCE_DIR}/${dir}/trace-events)
  endif()
  zyva_add_trace_events_from(${library} ${dir} ${group} ${events})
endfunction()

# The same for an events list outside its directory (used by the tests of the
# generator, whose list is a fixture).
function(zyva_add_trace_events_from library dir group events)
  set(include_name trace/trace-${group}.h)
  set(header ${PROJECT_BINARY_DIR}/include/${include_name})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/trace-${group}.cc)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND Python3::Interpreter ${ZYVA_TRACETOOL}
      --dir ${dir} --events ${events}
      --header ${header} --source ${source} --include-name ${include_name}
    DEPENDS ${ZYVA_TRACETOOL} ${events}
    COMMENT "Generating trace events of ${dir}"
    VERBATIM)
  target_sources(${library} PRIVATE ${source} ${header})
  add_custom_target(zyva-trace-${group} DEPENDS ${header} ${source})
  add_dependencies(zyva_trace_headers zyva-trace-${group})
endfunction()
