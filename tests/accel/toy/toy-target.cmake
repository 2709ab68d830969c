# The toy guest target that the execution tests and benchmarks run programs
# on: its CPU type, translator and a machine to run programs, linked into
# each program as objects (they define the guest-target hooks).
set(toy_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(zyva_toy OBJECT ${toy_dir}/toy-cpu.cc ${toy_dir}/toy-translate.cc ${toy_dir}/toy-machine.cc)
target_include_directories(zyva_toy PRIVATE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(zyva_toy PRIVATE PkgConfig::GLIB)
add_dependencies(zyva_toy zyva_trace_headers zyva_zapi_headers)
