// The system bus now lives in hw/sysbus.h; this name stays for the sources
// that still include it.
#pragma once

#include "hw/sysbus.h"
