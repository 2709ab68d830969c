# cmake -DPROGRAM=<file> -DLIMIT_MB=<n> -P check-program-size.cmake
#
# Fails when a test program is larger than the limit.  Test programs link the
# project from its shared libraries; one that grows past a few MB has most
# likely taken a copy of the project into itself again, and 300 of those fill
# the disk.
file(SIZE "${PROGRAM}" size)
math(EXPR limit "${LIMIT_MB} * 1024 * 1024")
if(size GREATER limit)
  math(EXPR mb "${size} / (1024 * 1024)")
  message(FATAL_ERROR "${PROGRAM} is ${mb} MiB, more than the ${LIMIT_MB} MiB a test program "
    "may have: link the project through zyva_link_test, not into the program")
endif()
