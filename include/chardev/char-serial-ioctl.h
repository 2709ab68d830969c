// The control requests that a serial-port front end sends its character
// device through zyva_chr_fe_ioctl(), and their argument records.  A device
// that does not understand a request answers -ENOTSUP.
#pragma once

#include "util/osdep.h"

enum : int {
    // Argument: ZyvaSerialSetParams.
    CHR_IOCTL_SERIAL_SET_PARAMS = 1,
    // Argument: int, 1 to send a break condition, 0 to end it.
    CHR_IOCTL_SERIAL_SET_BREAK = 2,
    // Argument: int, the CHR_TIOCM_* lines the device reports.
    CHR_IOCTL_SERIAL_GET_TIOCM = 3,
    // Argument: int, the CHR_TIOCM_* lines the front end drives.
    CHR_IOCTL_SERIAL_SET_TIOCM = 4,

    // Parallel-port control requests; argument: uint8_t unless noted.
    CHR_IOCTL_PP_READ_DATA = 10,
    CHR_IOCTL_PP_WRITE_DATA = 11,
    CHR_IOCTL_PP_READ_CONTROL = 12,
    CHR_IOCTL_PP_WRITE_CONTROL = 13,
    CHR_IOCTL_PP_READ_STATUS = 14,
    CHR_IOCTL_PP_EPP_READ_ADDR = 15,
    // Argument: ZyvaParallelIOArg.
    CHR_IOCTL_PP_EPP_READ = 16,
    CHR_IOCTL_PP_EPP_WRITE_ADDR = 17,
    // Argument: ZyvaParallelIOArg.
    CHR_IOCTL_PP_EPP_WRITE = 18,
    // Argument: int, 1 for input, 0 for output.
    CHR_IOCTL_PP_DATA_DIR = 19,
};

// Modem lines of CHR_IOCTL_SERIAL_GET_TIOCM / SET_TIOCM.
enum : int {
    CHR_TIOCM_DTR = 0x002,
    CHR_TIOCM_RTS = 0x004,
    CHR_TIOCM_CTS = 0x020,
    CHR_TIOCM_CAR = 0x040,
    CHR_TIOCM_RI = 0x080,
    CHR_TIOCM_DSR = 0x100,
};

// The line settings of CHR_IOCTL_SERIAL_SET_PARAMS.
struct ZyvaSerialSetParams {
    // Bits per second.
    int speed;
    // 'N', 'E' or 'O'.
    int parity;
    int data_bits;
    int stop_bits;
};

// The bytes of one EPP data cycle (1, 2 or 4 of them, little-endian).
struct ZyvaParallelIOArg {
    void *buffer;
    int count;
};
