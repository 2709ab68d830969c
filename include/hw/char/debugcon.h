// The debug console: a one-byte port (0xE9 unless "iobase" says otherwise)
// whose writes go to a character device and whose reads return "readback".
#pragma once

#define TYPE_ISA_DEBUGCON_DEVICE "isa-debugcon"
