// The control requests that a serial-port front end sends its character
// device through zyva_chr_fe_ioctl(), and their argument records.  A device
// that does not understand a request answers -ENOTSUP.
#pragma once

#include "util/osdep.h"

enum : int {
    // Argument: ZyvaSerialSetParams.
    CHR_IOCTL_SERIAL_SET_PARAMS = 1,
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
