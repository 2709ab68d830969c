# Machine-protocol schema bindings: scripts/zapi-gen.py turns the schema files
# (zapi/schema/, see zapi/schema/FORMAT.txt) into records, visit and free
# functions, marshallers, emitters and the introspection data at build time.
#
#   zyva_add_zapi_schema(<library> SCHEMA <top file>
#                        [INCLUDE_DIR <dir>] [SOURCE_NAME <dir/>] [PREFIX <prefix>]
#                        [NO_BUILTINS] [SOURCES <extra sources>...])
#
# makes the ordinary archive <library> of the generated sources and the extra
# sources.  Headers go to ${PROJECT_BINARY_DIR}/include/<dir>/ (default
# "zapi-gen"), sources to the current binary directory.  The generated code
# has no load-time constructors, so the archive is linked as an ordinary one:
# an object of it is only pulled in when something uses it.

set(ZYVA_ZAPI_GEN ${PROJECT_SOURCE_DIR}/scripts/zapi-gen.py)

# Every library and program waits for the generated headers, as for the
# trace headers: any source may include them.
add_custom_target(zyva_zapi_headers)

function(zyva_add_zapi_schema library)
  cmake_parse_arguments(ARG "NO_BUILTINS" "SCHEMA;INCLUDE_DIR;SOURCE_NAME;PREFIX" "SOURCES"
    ${ARGN})
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR zapi-gen)
  endif()
  if(NOT ARG_SOURCE_NAME)
    set(ARG_SOURCE_NAME zapi/)
  endif()
  set(args --schema ${ARG_SCHEMA}
    --header-dir ${PROJECT_BINARY_DIR}/include --source-dir ${CMAKE_CURRENT_BINARY_DIR}
    --include-dir ${ARG_INCLUDE_DIR} --source-name ${ARG_SOURCE_NAME})
  if(ARG_PREFIX)
    list(APPEND args --prefix ${ARG_PREFIX})
  endif()
  if(ARG_NO_BUILTINS)
    list(APPEND args --no-builtins)
  endif()

  # The file lists come from the schema itself; configuring again when the
  # module list changes keeps them right.
  execute_process(COMMAND ${Python3_EXECUTABLE} ${ZYVA_ZAPI_GEN} ${args} --list-inputs
    OUTPUT_VARIABLE inputs ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "schema ${ARG_SCHEMA}: ${err}")
  endif()
  execute_process(COMMAND ${Python3_EXECUTABLE} ${ZYVA_ZAPI_GEN} ${args} --list-outputs
    OUTPUT_VARIABLE outputs ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "schema ${ARG_SCHEMA}: ${err}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})

  set(sources "")
  foreach(f IN LISTS outputs)
    if(f MATCHES "\\.cc$")
      list(APPEND sources ${f})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${ZYVA_ZAPI_GEN} ${args}
    DEPENDS ${ZYVA_ZAPI_GEN} ${inputs}
    COMMENT "Generating the schema bindings of ${ARG_SCHEMA}"
    VERBATIM)
  add_custom_target(${library}-generated DEPENDS ${outputs})
  add_dependencies(zyva_zapi_headers ${library}-generated)
  zyva_add_library(${library} NOT_WHOLE SOURCES ${sources} ${ARG_SOURCES})
endfunction()
