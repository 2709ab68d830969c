// Advanced Error Reporting of a PCI Express function: the extended
// capability with its status, mask, severity and header-log registers, the
// queue of further errors behind the logged one, the root-port registers
// that collect error messages, the propagation of a message up to its root
// port, and error injection (the monitor's "pcie_aer_inject_error").
//
// A device model that wants the capability calls pcie_aer_init() from its
// realize and pcie_aer_write_config() after each configuration write; a
// root port adds pcie_aer_root_init() and pcie_aer_root_write_config().
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci.h"
#include "hw/pci/pcie_regs.h"

struct Monitor;
struct VMStateDescription;
struct ZDict;

// The largest queue a port may ask for ("aer_log_max").
inline constexpr uint16_t PCIE_AER_LOG_MAX_LIMIT = 128;

enum : uint16_t {
    PCIE_AER_ERR_IS_CORRECTABLE = 0x1,
    // An uncorrectable error that may be reported as advisory non-fatal.
    PCIE_AER_ERR_MAYBE_ADVISORY = 0x2,
    PCIE_AER_ERR_HEADER_VALID = 0x4,
    // Only together with a valid header.
    PCIE_AER_ERR_TLP_PREFIX_PRESENT = 0x8,
};

struct PCIEErrorRecord {
    // Exactly one error bit.
    uint32_t status;
    // The reporting function's requester ID.
    uint16_t source_id;
    uint16_t flags;
    uint32_t header[4];
    uint32_t prefix[4];
};
static_assert(sizeof(PCIEErrorRecord) == 40);

// 0, or -EINVAL with *errp set when the queue asked for is too long (the
// capability stays added).
int pcie_aer_init(PCIDevice *dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error **errp);
void pcie_aer_exit(PCIDevice *dev);
// After the bytes of a configuration write are stored: the guest's
// acknowledgement of the logged error.
void pcie_aer_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);

void pcie_aer_root_init(PCIDevice *dev);
void pcie_aer_root_reset(PCIDevice *dev);
// The interrupt message number of root error reports (below 32).
void pcie_aer_root_set_vector(PCIDevice *dev, unsigned int vector);
// root_cmd_prev: the root error command before the write.
void pcie_aer_root_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len,
                                uint32_t root_cmd_prev);

// 0, -ENOSYS when the function is not PCI Express, -EINVAL when the status
// is not exactly one supported error bit.
int pcie_aer_inject(PCIDevice *dev, const PCIEErrorRecord *err);

// An error name of the monitor command ("DLP", "RCVR", ...): its status
// bit and whether it is correctable; false for an unknown name.
bool pcie_aer_parse_error_name(const char *name, uint32_t *status, bool *correctable);

// "PCIE_AER_ERROR_LOG", for device descriptions that embed the queue.
extern const VMStateDescription vmstate_pcie_aer_log;

// The monitor command "pcie_aer_inject_error".
void hmp_pcie_aer_inject_error(Monitor *mon, const ZDict *args);
