// Advanced Error Reporting: logging, the header-log queue, message
// propagation to the root port, root-port interrupts and injection.

#include "util/osdep.h"

#include "hw/pci/pcie_aer.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "migration/vmstate.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "zobject/zdict.h"
#include "util/error.h"

namespace {

// Message severities, valued as the device-control enables that let them
// through.
enum PCIEAERSeverity : uint16_t {
    // These values are also tested against the root command register in aer_msg_root_port. That
    // works because both registers use bit 0 for correctable, bit 1 for non-fatal and bit 2 for
    // fatal errors.
    AER_SEV_COR = PCI_EXP_DEVCTL_CERE,
    AER_SEV_NONFATAL = PCI_EXP_DEVCTL_NFERE,
    AER_SEV_FATAL = PCI_EXP_DEVCTL_FERE,
};

struct PCIEAERMsg {
    PCIEAERSeverity severity;
    // Requester ID of the function that reported the error; it stays the same while the message
    // climbs through the ports.
    uint16_t source_id;
};

bool msg_is_uncor(const PCIEAERMsg &msg)
{
    return msg.severity == AER_SEV_NONFATAL || msg.severity == AER_SEV_FATAL;
}

// The correctable flag is needed because a bit has a different meaning in each status register:
// 0x1000 is POISON_TLP as an uncorrectable error and REP_TIMER as a correctable one.
struct AerErrorName {
    const char *name;
    uint32_t status;
    bool correctable;
};

constexpr AerErrorName aer_error_names[] = {
    {"DLP", PCI_ERR_UNC_DLP, false},
    {"SDN", PCI_ERR_UNC_SDN, false},
    {"POISON_TLP", PCI_ERR_UNC_POISON_TLP, false},
    {"FCP", PCI_ERR_UNC_FCP, false},
    {"COMP_TIME", PCI_ERR_UNC_COMP_TIME, false},
    {"COMP_ABORT", PCI_ERR_UNC_COMP_ABORT, false},
    {"UNX_COMP", PCI_ERR_UNC_UNX_COMP, false},
    {"RX_OVER", PCI_ERR_UNC_RX_OVER, false},
    {"MALF_TLP", PCI_ERR_UNC_MALF_TLP, false},
    {"ECRC", PCI_ERR_UNC_ECRC, false},
    {"UNSUP", PCI_ERR_UNC_UNSUP, false},
    {"ACSV", PCI_ERR_UNC_ACSV, false},
    {"INTN", PCI_ERR_UNC_INTN, false},
    {"MCBTLP", PCI_ERR_UNC_MCBTLP, false},
    {"ATOP_EBLOCKED", PCI_ERR_UNC_ATOP_EBLOCKED, false},
    {"TLP_PRF_BLOCKED", PCI_ERR_UNC_TLP_PRF_BLOCKED, false},
    {"RCVR", PCI_ERR_COR_RCVR, true},
    {"BAD_TLP", PCI_ERR_COR_BAD_TLP, true},
    {"BAD_DLLP", PCI_ERR_COR_BAD_DLLP, true},
    {"REP_ROLL", PCI_ERR_COR_REP_ROLL, true},
    {"REP_TIMER", PCI_ERR_COR_REP_TIMER, true},
    {"ADV_NONFATAL", PCI_ERR_COR_ADV_NONFATAL, true},
    {"INTERNAL", PCI_ERR_COR_INTERNAL, true},
    {"HL_OVERFLOW", PCI_ERR_COR_HL_OVERFLOW, true},
};

// Needs a nonzero aer_cap_offset, since 0 would give the start of configuration space.
// aer_msg_root_port and aer_inject test for that; the other callers rely on the capability being
// there.
uint8_t *aer_regs(PCIDevice *dev)
{
    return dev->config + dev->exp.aer_cap_offset;
}

void store_be_words(uint8_t *p, const uint32_t words[4])
{
    for (int i = 0; i < 4; i++) {
        for (int b = 0; b < 4; b++) {
            // The most significant byte goes first, whatever the host's byte order: 0x04000001 is
            // stored as 04 00 00 01.
            p[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
        }
    }
}

// ---- The logged error and the queue ----

void aer_update_uncor_status(PCIDevice *dev)
{
    uint8_t *aer = aer_regs(dev);
    PCIEErrorLog *log = &dev->exp.aer_log;
    uint32_t status = pci_get_long(aer + PCI_ERR_UNCOR_STATUS);
    // Only adds bits: each error still in the queue shows as set, even if the guest has just
    // written 1 to clear it.
    for (uint16_t i = 0; i < log->log_num; i++) {
        status |= log->log[i].status;
    }
    pci_set_long(aer + PCI_ERR_UNCOR_STATUS, status);
}

void aer_log_header(PCIDevice *dev, const PCIEErrorRecord *err)
{
    uint8_t *aer = aer_regs(dev);
    uint32_t errcap = pci_get_long(aer + PCI_ERR_CAP);
    // The first-error pointer is a bit number, so status must have exactly one bit set, which
    // aer_inject checks: 0x00040000 gives 18. The count is undefined for 0.
    errcap = (errcap & ~PCI_ERR_CAP_FEP_MASK) | static_cast<uint32_t>(__builtin_ctz(err->status));
    if (err->flags & PCIE_AER_ERR_HEADER_VALID) {
        store_be_words(aer + PCI_ERR_HEADER_LOG, err->header);
    } else {
        // Without a valid header the old bytes are wiped, so that they are not taken for this
        // error's header.
        memset(aer + PCI_ERR_HEADER_LOG, 0, 16);
    }
    uint32_t devcap2 = dev->exp.exp_cap ? pci_get_long(dev->config + dev->exp.exp_cap +
                                                       PCI_EXP_DEVCAP2)
                                        : 0;
    // A prefix is logged only if the device also advertises end-to-end TLP prefixes in device
    // capabilities 2; a device without the PCI Express capability counts as not supporting them.
    if ((err->flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT) && (devcap2 & PCI_EXP_DEVCAP2_EETLPP)) {
        store_be_words(aer + PCI_ERR_TLP_PREFIX_LOG, err->prefix);
        errcap |= PCI_ERR_CAP_TLP;
    } else {
        memset(aer + PCI_ERR_TLP_PREFIX_LOG, 0, 16);
        errcap &= ~PCI_ERR_CAP_TLP;
    }
    pci_set_long(aer + PCI_ERR_CAP, errcap);
}

void aer_clear_log(PCIDevice *dev)
{
    uint8_t *aer = aer_regs(dev);
    uint32_t errcap = pci_get_long(aer + PCI_ERR_CAP);
    // Resets only the pointer and the prefix flag; the capability and enable bits in the same
    // register keep their values.
    pci_set_long(aer + PCI_ERR_CAP, errcap & ~(PCI_ERR_CAP_FEP_MASK | PCI_ERR_CAP_TLP));
    memset(aer + PCI_ERR_HEADER_LOG, 0, 16);
    memset(aer + PCI_ERR_TLP_PREFIX_LOG, 0, 16);
}

// Logs the record, or queues it behind the logged one.  True when the
// queue was full and the record is lost.
bool aer_record_error(PCIDevice *dev, const PCIEErrorRecord *err)
{
    uint8_t *aer = aer_regs(dev);
    uint32_t errcap = pci_get_long(aer + PCI_ERR_CAP);
    uint32_t fep = errcap & PCI_ERR_CAP_FEP_MASK;
    // An error counts as still logged while the status bit that the first-error pointer names is
    // set. Only then, and with multiple-header recording enabled, is the new record queued;
    // otherwise it goes straight into the log registers.
    if ((errcap & PCI_ERR_CAP_MHRE) &&
        (pci_get_long(aer + PCI_ERR_UNCOR_STATUS) & (1u << fep))) {
        PCIEErrorLog *log = &dev->exp.aer_log;
        if (log->log_num >= log->log_max) {
            return true;
        }
        // The record is copied into the queue, so the caller's may live on the stack.
        log->log[log->log_num++] = *err;
        return false;
    }
    aer_log_header(dev, err);
    return false;
}

// Takes the oldest queued record off the queue and logs it.
void aer_log_next(PCIDevice *dev)
{
    PCIEErrorLog *log = &dev->exp.aer_log;
    // The queue must not be empty, or the length below would go negative. The record is copied out
    // first because the move overwrites slot 0.
    PCIEErrorRecord next = log->log[0];
    memmove(&log->log[0], &log->log[1], (log->log_num - 1) * sizeof(log->log[0]));
    log->log_num--;
    aer_log_header(dev, &next);
}

// ---- Injection ----

struct AerInject {
    PCIDevice *dev;
    // Null without the capability: no AER register is touched.
    uint8_t *aer;
    // Borrowed from the caller for the length of the injection.
    const PCIEErrorRecord *err;
    // Stays 0 without the PCI Express capability, which reads as every report being disabled.
    uint16_t devctl;
    // Working copy of device status; changes reach configuration space only through store_devsta.
    uint16_t devsta;
    uint32_t error_status;
    bool unsupported_request;
    // Set when the queue had no room; pcie_aer_inject then reports a header-log overflow.
    bool log_overflow;
    PCIEAERMsg msg;
};

void store_devsta(AerInject *inj)
{
    if (inj->dev->exp.exp_cap) {
        pci_set_word(inj->dev->config + inj->dev->exp.exp_cap + PCI_EXP_DEVSTA, inj->devsta);
    }
}

// uncor_status is the uncorrectable error behind an advisory non-fatal
// report, 0 otherwise.  True when a message results.
bool aer_inject_cor(AerInject *inj, uint32_t cor_status, uint32_t uncor_status)
{
    inj->devsta |= PCI_EXP_DEVSTA_CED;
    if (inj->unsupported_request) {
        inj->devsta |= PCI_EXP_DEVSTA_URD;
    }
    // Stored before any mask or enable is looked at, because a detected error shows in device
    // status even when it is not reported.
    store_devsta(inj);

    if (inj->aer) {
        uint8_t *aer = inj->aer;
        // The status bit is set ahead of the mask test, so a masked error is still visible to the
        // guest and merely sends nothing.
        pci_set_long(aer + PCI_ERR_COR_STATUS, pci_get_long(aer + PCI_ERR_COR_STATUS) | cor_status);
        if (pci_get_long(aer + PCI_ERR_COR_MASK) & cor_status) {
            return false;
        }
        if (uncor_status) {
            // The uncorrectable mask only keeps the advisory error out of the log; its status bit
            // is set either way.
            if (!(pci_get_long(aer + PCI_ERR_UNCOR_MASK) & uncor_status)) {
                // Recorded before the status bit is set, because aer_record_error judges from the
                // old status whether an earlier error is still held.
                inj->log_overflow = aer_record_error(inj->dev, inj->err);
            }
            pci_set_long(aer + PCI_ERR_UNCOR_STATUS,
                         pci_get_long(aer + PCI_ERR_UNCOR_STATUS) | uncor_status);
        }
    }
    // An unsupported request gets here only as an advisory error, and needs its own reporting
    // enable besides the correctable one.
    if (inj->unsupported_request && !(inj->devctl & PCI_EXP_DEVCTL_URRE)) {
        return false;
    }
    if (!(inj->devctl & PCI_EXP_DEVCTL_CERE)) {
        return false;
    }
    inj->msg.severity = AER_SEV_COR;
    return true;
}

// Returns true when a message results. Device status is updated first, then the AER status and log
// if the capability exists, and last the reporting enables are checked; an error that goes
// unreported therefore still leaves its traces.
bool aer_inject_uncor(AerInject *inj, bool is_fatal)
{
    inj->devsta |= is_fatal ? PCI_EXP_DEVSTA_FED : PCI_EXP_DEVSTA_NFED;
    if (inj->unsupported_request) {
        inj->devsta |= PCI_EXP_DEVSTA_URD;
    }
    store_devsta(inj);

    if (inj->aer) {
        uint8_t *aer = inj->aer;
        // A masked error sets its status bit but is neither logged nor sent.
        if (pci_get_long(aer + PCI_ERR_UNCOR_MASK) & inj->error_status) {
            pci_set_long(aer + PCI_ERR_UNCOR_STATUS,
                         pci_get_long(aer + PCI_ERR_UNCOR_STATUS) | inj->error_status);
            return false;
        }
        inj->log_overflow = aer_record_error(inj->dev, inj->err);
        // Comes after the recording for the same reason as in aer_inject_cor: the old status
        // decides between logging and queueing.
        pci_set_long(aer + PCI_ERR_UNCOR_STATUS,
                     pci_get_long(aer + PCI_ERR_UNCOR_STATUS) | inj->error_status);
    }
    // SERR# enable in the command register stands in for the device-control enables, so either one
    // lets the message out.
    bool serr = pci_get_word(inj->dev->config + PCI_COMMAND) & PCI_COMMAND_SERR;
    if (inj->unsupported_request && !(inj->devctl & PCI_EXP_DEVCTL_URRE) && !serr) {
        return false;
    }
    if (is_fatal) {
        if (!serr && !(inj->devctl & PCI_EXP_DEVCTL_FERE)) {
            return false;
        }
        inj->msg.severity = AER_SEV_FATAL;
    } else {
        if (!serr && !(inj->devctl & PCI_EXP_DEVCTL_NFERE)) {
            return false;
        }
        inj->msg.severity = AER_SEV_NONFATAL;
    }
    return true;
}

// ---- Root port ----

// The root-command enables of the conditions root status has pending.
uint32_t root_pending(uint32_t root_status)
{
    // Translating to enable bits lets callers AND the result directly with the root command
    // register.
    uint32_t pending = 0;
    if (root_status & PCI_ERR_ROOT_COR_RCV) {
        pending |= PCI_ERR_ROOT_CMD_COR_EN;
    }
    if (root_status & PCI_ERR_ROOT_NONFATAL_RCV) {
        pending |= PCI_ERR_ROOT_CMD_NONFATAL_EN;
    }
    if (root_status & PCI_ERR_ROOT_FATAL_RCV) {
        pending |= PCI_ERR_ROOT_CMD_FATAL_EN;
    }
    return pending;
}

void root_notify(PCIDevice *dev)
{
    // The message number comes from saved state or device code; the MSI
    // layer refuses one at or above what the guest enabled.
    unsigned vector = pci_get_long(aer_regs(dev) + PCI_ERR_ROOT_STATUS) >> PCI_ERR_ROOT_IRQ_SHIFT;
    // One mechanism is used, with MSI-X ahead of MSI and INTx last. MSI-X and MSI send one message
    // per call, while INTx is a level that stays raised until pcie_aer_root_write_config lowers
    // it.
    if (msix_enabled(dev)) {
        msix_notify(dev, vector);
    } else if (msi_enabled(dev)) {
        msi_notify(dev, vector);
    } else {
        pci_set_irq(dev, 1);
    }
}

void aer_msg_root_port(PCIDevice *dev, const PCIEAERMsg &msg)
{
    // Without the capability there are no root registers to record the message in, so it ends
    // here.
    if (!dev->exp.aer_cap_offset) {
        return;
    }
    uint8_t *aer = aer_regs(dev);
    uint32_t root_cmd = pci_get_long(aer + PCI_ERR_ROOT_COMMAND);
    // The old value is kept because the decision to interrupt depends on what was pending before
    // this message.
    uint32_t old = pci_get_long(aer + PCI_ERR_ROOT_STATUS);
    uint32_t status = old;
    if (msg.severity == AER_SEV_FATAL) {
        // Must be tested before the received bit is set below, since only a fatal error that comes
        // first gets the first-fatal flag.
        if (!(status & PCI_ERR_ROOT_UNCOR_RCV)) {
            status |= PCI_ERR_ROOT_FIRST_FATAL;
        }
        status |= PCI_ERR_ROOT_FATAL_RCV;
    } else {
        status |= PCI_ERR_ROOT_NONFATAL_RCV;
    }
    // Only the first error stores its source ID. Later ones set the multiple flag, so the guest
    // still finds the source of the first after a burst.
    if (status & PCI_ERR_ROOT_UNCOR_RCV) {
        status |= PCI_ERR_ROOT_MULTI_UNCOR_RCV;
    } else {
        pci_set_word(aer + PCI_ERR_ROOT_SRC, msg.source_id);
    }
    status |= PCI_ERR_ROOT_UNCOR_RCV;
    pci_set_long(aer + PCI_ERR_ROOT_STATUS, status);

    // Interrupts only when no enabled condition was pending yet. With the non-fatal and fatal
    // enables set and a non-fatal error already pending, a fatal message updates the status but
    // raises no second interrupt.
    if ((root_cmd & msg.severity) && !(root_pending(old) & root_cmd)) {
        root_notify(dev);
    }
}

bool is_port(uint8_t type)
{
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
           type == PCI_EXP_TYPE_DOWNSTREAM;
}

// Up from the function that detected the error to its root port.
void aer_msg(PCIDevice *dev, const PCIEAERMsg &msg)
{
    // The walk ends at a device that is not PCI Express or, with a null parent_dev, above a bus
    // that has no parent device.
    while (dev && pci_is_express(dev) && dev->exp.exp_cap) {
        uint8_t type = pcie_cap_port_type(dev);
        if (is_port(type)) {
            // A port first notes the error in its secondary status, as something that came from
            // below, and then forwards it only if bridge control has SERR# enabled.
            if (msg_is_uncor(msg)) {
                uint8_t *sec = dev->config + PCI_SEC_STATUS;
                pci_set_word(sec, pci_get_word(sec) | PCI_STATUS_SIG_SYSTEM_ERROR);
            }
            if (!(pci_get_word(dev->config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_SERR)) {
                return;
            }
        }
        if (!msg_is_uncor(msg) || !(pci_get_word(dev->config + PCI_COMMAND) & PCI_COMMAND_SERR)) {
            return;
        }
        uint8_t *sta = dev->config + PCI_STATUS;
        pci_set_word(sta, pci_get_word(sta) | PCI_STATUS_SIG_SYSTEM_ERROR);
        // The severity doubles as the mask here, so every device on the way up must have that kind
        // of report enabled in its own device control.
        if (!(pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_DEVCTL) & msg.severity)) {
            return;
        }
        if (type == PCI_EXP_TYPE_ROOT_PORT) {
            aer_msg_root_port(dev, msg);
            return;
        }
        dev = pci_get_bus(dev)->parent_dev;
    }
}

int aer_inject(PCIDevice *dev, const PCIEErrorRecord *err, bool *overflowed)
{
    // Returns 0 once the error is injected, even if masks or enables kept any message from being
    // sent; negative values mean that nothing was changed.
    if (!pci_is_express(dev)) {
        return -ENOSYS;
    }
    // Exactly one error bit, and one this kind of error has: a status
    // with further bits is refused rather than cut down to one.
    bool correctable = err->flags & PCIE_AER_ERR_IS_CORRECTABLE;
    uint32_t status = err->status;
    uint32_t supported = correctable ? PCI_ERR_COR_SUPPORTED : PCI_ERR_UNC_SUPPORTED;
    // status & (status - 1) is nonzero when more than one bit is set: for 0x3000 it is 0x3000 &
    // 0x2fff = 0x2000, so the record is refused.
    if (!status || (status & (status - 1)) || !(status & supported)) {
        return -EINVAL;
    }

    AerInject inj{};
    inj.dev = dev;
    inj.aer = dev->exp.aer_cap_offset ? aer_regs(dev) : nullptr;
    inj.err = err;
    inj.error_status = status;
    if (dev->exp.exp_cap) {
        inj.devctl = pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_DEVCTL);
        inj.devsta = pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_DEVSTA);
    }
    inj.unsupported_request = !correctable && status == PCI_ERR_UNC_UNSUP;

    bool send;
    if (correctable) {
        send = aer_inject_cor(&inj, status, 0);
    } else {
        // The guest can change the severity of each error in the AER register; without the
        // capability the default severities apply.
        bool is_fatal = inj.aer ? (pci_get_long(inj.aer + PCI_ERR_UNCOR_SEVER) & status)
                                : (PCI_ERR_UNC_SEVERITY_DEFAULT & status);
        // A non-fatal error that the caller marks as possibly advisory is reported as the
        // correctable ADV_NONFATAL, with the real error passed along for the uncorrectable status
        // and the log.
        if (!is_fatal && (err->flags & PCIE_AER_ERR_MAYBE_ADVISORY)) {
            send = aer_inject_cor(&inj, PCI_ERR_COR_ADV_NONFATAL, status);
        } else {
            send = aer_inject_uncor(&inj, is_fatal);
        }
    }
    if (send) {
        inj.msg.source_id = err->source_id;
        aer_msg(dev, inj.msg);
    }
    *overflowed = inj.log_overflow;
    return 0;
}

// Checks a loaded state: a log_num above log_max would run past the array that pcie_aer_init
// allocated.
bool aer_log_num_valid(void *opaque, int)
{
    auto *log = static_cast<PCIEErrorLog *>(opaque);
    return log->log_num <= log->log_max;
}

const VMStateField vmstate_pcie_aer_err_fields[] = {
    VMSTATE_UINT32(status, PCIEErrorRecord),
    VMSTATE_UINT16(source_id, PCIEErrorRecord),
    VMSTATE_UINT16(flags, PCIEErrorRecord),
    VMSTATE_UINT32_ARRAY(header, PCIEErrorRecord, 4),
    VMSTATE_UINT32_ARRAY(prefix, PCIEErrorRecord, 4),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pcie_aer_err = {
    .name = "PCIE_AER_ERROR",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pcie_aer_err_fields,
};

// Fields load in this order, so the count is read and checked before the array whose length it
// gives. log_max must equal the running device's, because the array was sized from it.
const VMStateField vmstate_pcie_aer_log_fields[] = {
    VMSTATE_UINT16(log_num, PCIEErrorLog),
    VMSTATE_UINT16_EQUAL(log_max, PCIEErrorLog, nullptr),
    VMSTATE_VALIDATE("log_num <= log_max", aer_log_num_valid),
    VMSTATE_STRUCT_VARRAY_POINTER_UINT16(log, PCIEErrorLog, log_num, vmstate_pcie_aer_err,
                                         PCIEErrorRecord),
    VMSTATE_END_OF_LIST(),
};

// ---- The monitor command ----

// A C-notation unsigned 32-bit number, the whole text.
bool parse_status_number(const char *text, uint32_t *out)
{
    // strtoull skips leading blanks and accepts a sign, turning "-1" into a huge value, so these
    // are refused up front. An empty text would otherwise parse as 0.
    if (!*text || *text == '-' || *text == '+' || g_ascii_isspace(*text)) {
        return false;
    }
    // strtoull sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char *end = nullptr;
    // Base 0 picks the radix from the prefix: "0x40000" is hexadecimal, "010" is 8.
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || v > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The monitor's command table holds the row's arguments and help.
const HmpCommand pcie_aer_hmp_rows[] = {
    {.name = "pcie_aer_inject_error", .cmd = hmp_pcie_aer_inject_error},
    {},
};

// The row goes into the monitor's command table when the program starts.
[[maybe_unused]] const bool hmp_rows_registered = (hmp_register_commands(pcie_aer_hmp_rows), true);

} // namespace

const VMStateDescription vmstate_pcie_aer_log = {
    .name = "PCIE_AER_ERROR_LOG",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pcie_aer_log_fields,
};

int pcie_aer_init(PCIDevice *dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error **errp)
{
    pcie_ext_cap_add(dev, PCI_EXT_CAP_ID_ERR, cap_ver, offset, size);
    dev->exp.aer_cap_offset = offset;
    PCIEErrorLog *log = &dev->exp.aer_log;
    // log_max must be set before this call; it fixes both the size of the queue and whether the
    // device offers multiple-header recording.
    if (log->log_max > PCIE_AER_LOG_MAX_LIMIT) {
        error_set_generic(errp, "Invalid aer_log_max %d. The max number of aer log is %d", log->log_max,
                   PCIE_AER_LOG_MAX_LIMIT);
        return -EINVAL;
    }
    log->log_num = 0;
    // With log_max 0 there is no array. The guest then cannot set the recording enable below, so
    // aer_record_error has no reason to queue.
    log->log = log->log_max ? g_new0(PCIEErrorRecord, log->log_max) : nullptr;

    uint8_t *c = dev->config + offset;
    uint8_t *w = dev->wmask + offset;
    uint8_t *w1c = dev->w1cmask + offset;
    // Status bits go into the write-1-to-clear mask, and mask and severity bits into the plain
    // write mask; the guest cannot change bits that are in neither.
    pci_set_long(w1c + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_SUPPORTED);
    pci_set_long(w + PCI_ERR_UNCOR_MASK, PCI_ERR_UNC_SUPPORTED);
    pci_set_long(c + PCI_ERR_UNCOR_SEVER, PCI_ERR_UNC_SEVERITY_DEFAULT);
    pci_set_long(w + PCI_ERR_UNCOR_SEVER, PCI_ERR_UNC_SUPPORTED);
    pci_set_long(w1c + PCI_ERR_COR_STATUS, PCI_ERR_COR_SUPPORTED);
    pci_set_long(c + PCI_ERR_COR_MASK, PCI_ERR_COR_MASK_DEFAULT);
    pci_set_long(w + PCI_ERR_COR_MASK, PCI_ERR_COR_SUPPORTED);

    // The capability bits are fixed values the guest reads, while errcap_w holds the matching
    // enables that it may write.
    uint32_t errcap = PCI_ERR_CAP_ECRC_GENC | PCI_ERR_CAP_ECRC_CHKC;
    uint32_t errcap_w = PCI_ERR_CAP_ECRC_GENE | PCI_ERR_CAP_ECRC_CHKE;
    if (log->log_max) {
        errcap |= PCI_ERR_CAP_MHRC;
        errcap_w |= PCI_ERR_CAP_MHRE;
    }
    pci_set_long(c + PCI_ERR_CAP, errcap);
    pci_set_long(w + PCI_ERR_CAP, errcap_w);

    // aer_msg tests SERR# in a port's bridge control and sets the system-error status bit, so the
    // guest must be able to enable the one and clear the other.
    if (dev->exp.exp_cap && is_port(pcie_cap_port_type(dev))) {
        uint8_t *bc = dev->wmask + PCI_BRIDGE_CONTROL;
        pci_set_word(bc, pci_get_word(bc) | PCI_BRIDGE_CTL_SERR);
        uint8_t *st = dev->w1cmask + PCI_STATUS;
        pci_set_word(st, pci_get_word(st) | PCI_STATUS_SIG_SYSTEM_ERROR);
    }
    return 0;
}

void pcie_aer_exit(PCIDevice *dev)
{
    g_free(dev->exp.aer_log.log);
    // Clearing the pointer and the count makes a second call harmless, as g_free accepts null.
    dev->exp.aer_log.log = nullptr;
    dev->exp.aer_log.log_num = 0;
}

// Call it after the write has reached configuration space: it ignores the arguments and works from
// the registers as they now stand.
void pcie_aer_write_config(PCIDevice *dev, uint32_t, uint32_t, int)
{
    uint8_t *aer = aer_regs(dev);
    uint32_t errcap = pci_get_long(aer + PCI_ERR_CAP);
    uint32_t first_error = 1u << (errcap & PCI_ERR_CAP_FEP_MASK);
    uint32_t uncorsta = pci_get_long(aer + PCI_ERR_UNCOR_STATUS);
    PCIEErrorLog *log = &dev->exp.aer_log;

    if (!(uncorsta & first_error)) {
        // The guest acknowledged the logged error.
        if ((errcap & PCI_ERR_CAP_MHRE) && log->log_num) {
            // The order matters: the status is rebuilt while the next record is still queued, so
            // that its bit is set too. If bit 18 was logged and bit 20 is queued, clearing bit 18
            // leaves bit 20 set and moves the first-error pointer to 20.
            aer_update_uncor_status(dev);
            aer_log_next(dev);
        } else {
            aer_clear_log(dev);
        }
        return;
    }
    if (errcap & PCI_ERR_CAP_MHRE) {
        // Queued errors stay set until they are logged.
        aer_update_uncor_status(dev);
    } else {
        // Recording is off, perhaps by this very write, so the queued records are dropped.
        log->log_num = 0;
    }
}

// Needs pcie_aer_init to have run, as it takes the capability offset from there.
void pcie_aer_root_init(PCIDevice *dev)
{
    uint16_t pos = dev->exp.aer_cap_offset;
    pci_set_long(dev->wmask + pos + PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_EN_MASK);
    pci_set_long(dev->w1cmask + pos + PCI_ERR_ROOT_STATUS, PCI_ERR_ROOT_STATUS_REPORT_MASK);
    // The message number is the running machine's.
    pci_set_long(dev->cmask + pos + PCI_ERR_ROOT_STATUS, ~PCI_ERR_ROOT_IRQ);
}

void pcie_aer_root_reset(PCIDevice *dev)
{
    // Clears only the interrupt enables; the root status and its message number are left alone.
    pci_set_long(aer_regs(dev) + PCI_ERR_ROOT_COMMAND, 0);
}

void pcie_aer_root_set_vector(PCIDevice *dev, unsigned int vector)
{
    assert(vector < PCI_ERR_ROOT_IRQ_MAX);
    uint8_t *status = aer_regs(dev) + PCI_ERR_ROOT_STATUS;
    // Only the message-number field is replaced, so error bits already pending survive.
    pci_set_long(status, (pci_get_long(status) & ~PCI_ERR_ROOT_IRQ) |
                             (vector << PCI_ERR_ROOT_IRQ_SHIFT));
}

void pcie_aer_root_write_config(PCIDevice *dev, uint32_t, uint32_t, int, uint32_t root_cmd_prev)
{
    uint8_t *aer = aer_regs(dev);
    uint32_t root_cmd = pci_get_long(aer + PCI_ERR_ROOT_COMMAND);
    uint32_t pending = root_pending(pci_get_long(aer + PCI_ERR_ROOT_STATUS));
    if (!msix_enabled(dev) && !msi_enabled(dev)) {
        // The INTx level is worked out afresh from enables and pending errors, so it drops once
        // the guest clears the status or the enables.
        pci_set_irq(dev, (root_cmd & pending) != 0);
        return;
    }
    // With MSI or MSI-X, only an enable this write turned on can notify. If the command goes from
    // 0x2 to 0x6 with both conditions pending, just bit 0x4 counts and one message is sent.
    if (root_cmd & ~root_cmd_prev & pending) {
        root_notify(dev);
    }
}

int pcie_aer_inject(PCIDevice *dev, const PCIEErrorRecord *err)
{
    bool overflowed = false;
    int ret = aer_inject(dev, err, &overflowed);
    if (ret == 0 && overflowed) {
        // The lost record is itself reported as a correctable error from the same source. Such an
        // error passes no uncorrectable status, so nothing is queued and a second overflow cannot
        // follow.
        PCIEErrorRecord overflow{};
        overflow.status = PCI_ERR_COR_HL_OVERFLOW;
        overflow.source_id = err->source_id;
        overflow.flags = PCIE_AER_ERR_IS_CORRECTABLE;
        bool again = false;
        ret = aer_inject(dev, &overflow, &again);
        assert(ret == 0);
    }
    return ret;
}

bool pcie_aer_parse_error_name(const char *name, uint32_t *status, bool *correctable)
{
    // The match is exact and case-sensitive; on failure the outputs are left untouched.
    for (const AerErrorName &e : aer_error_names) {
        if (!strcmp(e.name, name)) {
            *status = e.status;
            *correctable = e.correctable;
            return true;
        }
    }
    return false;
}

void hmp_pcie_aer_inject_error(Monitor *mon, const ZDict *args)
{
    const char *id = zdict_get_str(args, "id");
    const char *error_name = zdict_get_str(args, "error_status");
    PCIDevice *dev = nullptr;
    if (pci_find_device_by_id(id, &dev) < 0) {
        monitor_printf(mon, "id or pci device path is invalid or device not found. %s\n", id);
        return;
    }
    if (!pci_is_express(dev)) {
        monitor_printf(mon, "the device doesn't support pci express. %s\n", id);
        return;
    }

    PCIEErrorRecord err{};
    bool correctable;
    if (!pcie_aer_parse_error_name(error_name, &err.status, &correctable)) {
        if (!parse_status_number(error_name, &err.status)) {
            monitor_printf(mon, "invalid error status value. \"%s\"", error_name);
            return;
        }
        // A name from the table settles the error class by itself; only a bare number relies on
        // the "correctable" argument, which defaults to false.
        correctable = zdict_get_try_bool(args, "correctable", false);
    }
    err.source_id = pci_requester_id(dev);
    if (correctable) {
        err.flags |= PCIE_AER_ERR_IS_CORRECTABLE;
    }
    if (zdict_get_try_bool(args, "advisory_non_fatal", false)) {
        err.flags |= PCIE_AER_ERR_MAYBE_ADVISORY;
    }
    static const char *const header_keys[] = {"header0", "header1", "header2", "header3"};
    static const char *const prefix_keys[] = {"prefix0", "prefix1", "prefix2", "prefix3"};
    // The first word alone decides whether the header counts as given. Missing later words become
    // 0, and words given without header0 are stored but not logged.
    if (zdict_haskey(args, "header0")) {
        err.flags |= PCIE_AER_ERR_HEADER_VALID;
    }
    if (zdict_haskey(args, "prefix0")) {
        err.flags |= PCIE_AER_ERR_TLP_PREFIX_PRESENT;
    }
    for (int i = 0; i < 4; i++) {
        err.header[i] = static_cast<uint32_t>(zdict_get_try_int(args, header_keys[i], 0));
        err.prefix[i] = static_cast<uint32_t>(zdict_get_try_int(args, prefix_keys[i], 0));
    }

    int ret = pcie_aer_inject(dev, &err);
    if (ret < 0) {
        // The result is a negative errno value, so it is negated for strerror; a status with two
        // bits, for instance, prints the text for EINVAL.
        monitor_printf(mon, "failed to inject error: %s\n", strerror(-ret));
        return;
    }
    monitor_printf(mon, "OK id: %s root bus: %s, bus: %x devfn: %x.%x\n", id,
                   pci_root_bus_path(dev), pci_dev_bus_num(dev), PCI_SLOT(dev->devfn),
                   PCI_FUNC(dev->devfn));
}
