# Build helpers shared by every subsystem directory.
#
# Each subsystem directory builds one static library with zyva_add_library().
# The emulator links every subsystem library as a whole archive, so the
# load-time constructors that queue registration functions are never dropped
# by the linker, and links the generated schema bindings, the stand-ins and
# the stubs of absent features as whole archives too, so that its own objects
# cannot define one of their symbols again.  Before any program links,
# zyva_duplicate_check refuses a symbol that two members of all these
# libraries define (see zyva_add_duplicate_check()).
#
# Tests link the project once per build, not once per test program: the same
# objects, compiled position-independent, also make two shared libraries
# (see zyva_add_test_libraries()), and each test program links those and its
# own objects only.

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
  # The objects go into the shared libraries of the tests as well as into
  # the program.  Without interposition inside one file, calls there bind
  # directly and inline as in the program; a test still replaces a function
  # that other files call (through the library's procedure linkage table).
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  target_link_libraries(${name} PUBLIC PkgConfig::GLIB PkgConfig::PIXMAN Threads::Threads)
  add_dependencies(${name} zyva_trace_headers zyva_zapi_headers)
  if(NOT ARG_NOT_WHOLE)
    set_property(GLOBAL APPEND PROPERTY ZYVA_LIBRARIES ${name})
  endif()
endfunction()

# Link a program (the emulator, a benchmark) against all subsystems, as
# whole archives.
#
# A program links one guest target: the x86 one (zyva_target_i386, a whole
# archive), or, with OWN_TARGET, one that the program brings itself.  A hook
# that neither defines comes from zyva_no_guest_target and aborts.
#
# With WHOLE_FILL_INS the bindings, stand-ins and stubs are whole archives
# too, so that a symbol which one of the program's own objects defines again
# fails its link (zyva_duplicate_check sees only libraries).  The emulator
# links so; benchmarks keep them ordinary archives.
function(zyva_link_program target)
  cmake_parse_arguments(ARG "WHOLE_FILL_INS;OWN_TARGET" "" "" ${ARGN})
  get_property(libs GLOBAL PROPERTY ZYVA_LIBRARIES)
  set(fill_ins zyva_zapi_gen zyva_stubs)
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
    PkgConfig::GLIB PkgConfig::PIXMAN PkgConfig::SDL2 Threads::Threads ${CMAKE_DL_LIBS} rt)
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  add_dependencies(${target} zyva_trace_headers zyva_zapi_headers zyva_duplicate_check)
endfunction()

# The two shared libraries that test programs link, built once every library
# is declared: zyva_core holds every subsystem library with the bindings,
# the stand-ins and the stubs, as the program links them; zyva_x86 holds the
# x86 guest target.  A test that brings its own target (the toy target, or a
# test's own translator and page-walk hooks) links zyva_core alone.
#
# Each library is whole in its shared object, so every registration
# constructor runs as in the program.  A test that defines its own version of
# a stub's or a stand-in's function replaces the library's for every call
# from another file, since the dynamic linker looks in the program first.
# The guest-target hooks that zyva_core calls and no shared library defines
# come, as in the program, from the aborting zyva_no_guest_target archive
# linked into the test program after both.
function(zyva_add_test_libraries)
  get_property(libs GLOBAL PROPERTY ZYVA_LIBRARIES)
  list(APPEND libs zyva_zapi_gen zyva_stubs)
  set(empty ${PROJECT_BINARY_DIR}/zyva-shared-empty.cc)
  file(WRITE ${empty} "// the members come from the static libraries\n")
  foreach(shared IN ITEMS zyva_core zyva_x86)
    add_library(${shared} SHARED ${empty})
    set_target_properties(${shared} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  endforeach()
  set(whole "")
  foreach(lib IN LISTS libs)
    list(APPEND whole "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  target_link_libraries(zyva_core PRIVATE ${whole}
    PUBLIC PkgConfig::GLIB PkgConfig::PIXMAN PkgConfig::SDL2 Threads::Threads ${CMAKE_DL_LIBS} rt)
  target_link_libraries(zyva_x86 PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zyva_target_i386>"
    PUBLIC zyva_core)
  # The duplicate check over the shared objects: a symbol that both define
  # would come from whichever the dynamic linker searches first.
  set(stamp ${PROJECT_BINARY_DIR}/shared-duplicate-check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-duplicate-symbols.py
      --nm ${CMAKE_NM} --stamp ${stamp} $<TARGET_FILE:zyva_core> $<TARGET_FILE:zyva_x86>
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check-duplicate-symbols.py zyva_core zyva_x86
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Checking the shared libraries for symbols defined twice"
    VERBATIM)
  add_custom_target(zyva_shared_duplicate_check DEPENDS ${stamp})
  foreach(shared IN ITEMS zyva_core zyva_x86)
    # The compiler driver binds a shared object's references to its own
    # definitions by default here, which would keep a test's replacement
    # from the library's callers.
    target_link_options(${shared} PRIVATE -Wl,-Bno-symbolic)
    target_include_directories(${shared} INTERFACE
      ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
    add_dependencies(${shared} zyva_duplicate_check)
  endforeach()
endfunction()

# Link a test program against the shared libraries: zyva_core, zyva_x86
# unless OWN_TARGET, then the aborting guest-target hooks.  The largest test
# programs are 5 MB now (10 MB with the sanitizers); a test program past the
# limit fails its build (cmake/check-program-size.cmake).
if(ZYVA_SANITIZE)
  set(ZYVA_TEST_PROGRAM_LIMIT_MB 16)
else()
  set(ZYVA_TEST_PROGRAM_LIMIT_MB 8)
endif()
function(zyva_link_test target)
  cmake_parse_arguments(ARG "OWN_TARGET" "" "" ${ARGN})
  set(shared zyva_core)
  if(NOT ARG_OWN_TARGET)
    list(APPEND shared zyva_x86)
  endif()
  target_link_libraries(${target} PRIVATE ${shared} zyva_no_guest_target
    PkgConfig::GLIB PkgConfig::PIXMAN PkgConfig::SDL2 Threads::Threads ${CMAKE_DL_LIBS} rt)
  # A test's own objects seldom call into the x86 target, whose library
  # must be loaded all the same.
  target_link_options(${target} PRIVATE -Wl,--no-as-needed)
  add_dependencies(${target} zyva_shared_duplicate_check)
  # The project stays out of the test programs.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DLIMIT_MB=${ZYVA_TEST_PROGRAM_LIMIT_MB}
      -P ${PROJECT_SOURCE_DIR}/cmake/check-program-size.cmake
    VERBATIM)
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
  list(APPEND libs zyva_target_i386 zyva_zapi_gen zyva_stubs)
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
    zyva_link_test(${name} OWN_TARGET)
  else()
    zyva_link_test(${name})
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
# (make bench).  In the test build it links the tests' shared libraries
# instead of whole archives, which keeps some eighty programs small, and
# runs once as the test bench/NAME: one short repetition under a bound
# (scripts/bench-smoke.py), failing on a crash, a hang, an error or a time
# or rate that is zero or not finite.  The program sees ZYVA_BENCH_SMOKE=1
# and may take a smaller shape then (bench/bench-smoke.h).
function(zyva_add_bench name)
  cmake_parse_arguments(ARG "OWN_TARGET" "" "" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  set(own "")
  if(ARG_OWN_TARGET)
    set(own OWN_TARGET)
  endif()
  if(ZYVA_TESTS)
    zyva_link_test(${name} ${own})
  else()
    zyva_link_program(${name} ${own})
  endif()
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  if(ZYVA_BENCH_SMOKE)
    add_test(NAME bench/${name}
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/bench-smoke.py
        --timeout ${ZYVA_BENCH_SMOKE_TIMEOUT} -- $<TARGET_FILE:${name}>
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # The script bounds the run itself and prints where it hung (gdb, at
    # most 120 s more); CTest's bound is the last resort.
    math(EXPR ctest_bound "${ZYVA_BENCH_SMOKE_TIMEOUT} + 180")
    set_tests_properties(bench/${name} PROPERTIES TIMEOUT ${ctest_bound} LABELS bench-smoke
      ENVIRONMENT "ZYVA_BENCH_SMOKE=1;G_SLICE=always-malloc")
  endif()
endfunction()
