# Build helpers shared by every subsystem directory.
#
# Each subsystem directory builds one static library with zyva_add_library().
# Programs and tests link every subsystem library as a whole archive, so the
# load-time constructors that queue registration functions are never dropped
# by the linker; tests link the generated schema bindings, the stand-ins and
# the stubs of absent features last as ordinary archives, so they only fill in
# what nothing else defines.  That must never hide a second definition: before
# any program links, zyva_duplicate_check refuses a symbol that two members of
# all these libraries define (see zyva_add_duplicate_check()), and the
# emulator links the fill-ins as whole archives too, so that its own objects
# cannot define one of their symbols again either.

set_property(GLOBAL PROPERTY ZYVA_LIBRARIES "")

include(${CMAKE_CURRENT_LIST_DIR}/trace.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/zapi.cmake)

function(zyva_add_library name)
  cmake_parse_arguments(ARG "NOT_WHOLE" "" "SOURCES" ${ARGN})
  set(srcs ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  if(NOT srcs)
    # A directory whose first sources have not landed yet still builds.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}-empty.cc)
    file(WRITE ${empty} "// no sources yet\n")
    set(srcs ${empty})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  target_link_libraries(${name} PUBLIC PkgConfig::GLIB Threads::Threads)
  add_dependencies(${name} zyva_trace_headers zyva_zapi_headers)
  if(NOT ARG_NOT_WHOLE)
    set_property(GLOBAL APPEND PROPERTY ZYVA_LIBRARIES ${name})
  endif()
endfunction()

# Link a program (the emulator, a test, a benchmark) against all subsystems.
#
# A program links one guest target: the x86 one (zyva_target_i386, a whole
# archive), or, with OWN_TARGET, one that the program brings itself (the toy
# target of the execution tests, or a test's own translator and page-walk
# hooks).  A hook that neither defines comes from zyva_no_guest_target and
# aborts.
#
# With WHOLE_FILL_INS the bindings, stand-ins and stubs are whole archives
# too, so that a symbol which one of the program's own objects defines again
# fails its link (zyva_duplicate_check sees only libraries).  The emulator
# links so; tests keep them ordinary archives, where a test may supply its own
# definition of a stub's or stand-in's symbol.
function(zyva_link_program target)
  cmake_parse_arguments(ARG "WHOLE_FILL_INS;OWN_TARGET" "" "" ${ARGN})
  get_property(libs GLOBAL PROPERTY ZYVA_LIBRARIES)
  set(fill_ins zyva_zapi_gen zyva_standins zyva_stubs)
  if(NOT ARG_OWN_TARGET)
    list(APPEND libs zyva_target_i386)
  endif()
  if(ARG_WHOLE_FILL_INS)
    list(APPEND libs ${fill_ins})
    set(fill_ins "")
  endif()
  set(whole "")
  foreach(lib IN LISTS libs)
    list(APPEND whole "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  # The aborting guest-target hooks come last and stay an ordinary archive
  # even with WHOLE_FILL_INS: they only fill in what no target defines.
  target_link_libraries(${target} PRIVATE ${whole} ${fill_ins} zyva_no_guest_target
    PkgConfig::GLIB Threads::Threads ${CMAKE_DL_LIBS} rt)
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  add_dependencies(${target} zyva_trace_headers zyva_zapi_headers zyva_duplicate_check)
endfunction()

# Called once every library that programs link is declared: the target
# zyva_duplicate_check runs scripts/check-duplicate-symbols.py over all of
# them, whole archives and ordinary ones alike, and fails the build, before
# any program links, when one symbol has two strong definitions.  The linker
# alone would only see a duplicate in an ordinary archive when it happens to
# pull that member in for another symbol.
function(zyva_add_duplicate_check)
  get_property(libs GLOBAL PROPERTY ZYVA_LIBRARIES)
  list(APPEND libs zyva_target_i386 zyva_zapi_gen zyva_standins zyva_stubs)
  set(files "")
  foreach(lib IN LISTS libs)
    list(APPEND files "$<TARGET_FILE:${lib}>")
  endforeach()
  set(stamp ${PROJECT_BINARY_DIR}/duplicate-check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-duplicate-symbols.py
      --nm ${CMAKE_NM} --stamp ${stamp} ${files}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check-duplicate-symbols.py ${libs}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Checking the libraries for symbols defined twice"
    VERBATIM)
  add_custom_target(zyva_duplicate_check DEPENDS ${stamp})
endfunction()

# zyva_add_test(NAME [OWN_TARGET] src...): one GoogleTest program, registered
# with CTest; OWN_TARGET as for zyva_link_program.
function(zyva_add_test name)
  cmake_parse_arguments(ARG "OWN_TARGET" "" "" ${ARGN})
  # The machine counts as running from the start (tests/machine-running.cc).
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/tests/machine-running.cc)
  if(ARG_OWN_TARGET)
    zyva_link_program(${name} OWN_TARGET)
  else()
    zyva_link_program(${name})
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  # Helpers shared by tests of several directories.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The "call_rcu" thread runs in every program, so death tests re-execute
  # the test binary instead of forking a threaded process.  glib's slice
  # magazines live in thread-local storage that the leak checker cannot see
  # when a program exits while another thread frees: plain malloc instead.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "GTEST_DEATH_TEST_STYLE=threadsafe;G_SLICE=always-malloc")
endfunction()

# zyva_add_bench(NAME [OWN_TARGET] src...): one Google Benchmark program
# (make bench).
function(zyva_add_bench name)
  cmake_parse_arguments(ARG "OWN_TARGET" "" "" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  if(ARG_OWN_TARGET)
    zyva_link_program(${name} OWN_TARGET)
  else()
    zyva_link_program(${name})
  endif()
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main)
endfunction()
