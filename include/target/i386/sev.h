// Secure encrypted virtualisation and the hardware accelerator's CPU
// services: this program has neither, and answers with constants.
#pragma once

#include "util/osdep.h"

// Whether the hardware accelerator lets the machine override IRQ 0: true.
bool hw_accel_irq0_override_allowed();
// Whether guest memory is encrypted: false.
bool mem_encryption_enabled();
// The encryption bit's position and the physical-address bits it takes: 0.
uint32_t mem_encryption_cbit_position();
uint32_t mem_encryption_reduced_phys_bits();
