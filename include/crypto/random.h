// Cryptographic random bytes from the kernel.
#pragma once

#include "util/osdep.h"

struct Error;

// Probes the random source once at start-up; 0 or -1.
int zcrypto_random_init(Error **errp);
// Fills buf; 0 or -1.
int zcrypto_random_bytes(void *buf, size_t len, Error **errp);
