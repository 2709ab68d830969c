// Register blocks: a device describes a bank of memory-mapped registers as
// a table instead of writing its access callbacks by hand.  Each entry
// gives the register's offset and name, which bits are read-only,
// write-one-to-clear, clear-on-read, reserved or unimplemented, its reset
// value and optional hooks; the block finds the register of an access,
// applies the bit rules, logs guest errors and keeps the values in 32-bit
// words that the device owns.
//
// A device puts register_block_read and register_block_write into its
// MemoryRegionOps and builds the block in its instance init:
//
//     static const RegisterDescription foo_regs[] = {
//         {.name = "CTRL", .ro = 0xf, .w1c = 0xf0, .addr = 0x0},
//         {.name = "STATUS", .cor = 0x1, .addr = 0x4},
//     };
//     s->block = register_init_block(DEVICE(s), foo_regs, ARRAY_SIZE(foo_regs), s->regs_info,
//                                    s->regs, &foo_ops, false, 0x8);
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/zdev-core.h"

#define TYPE_REGISTER "zyva,register"

struct RegisterInstance;

// Static: one per register.
struct RegisterDescription {
    // Log lines name it; a description without a name is undefined state.
    const char *name;
    // Writes never change these bits.
    uint64_t ro;
    // Writing 1 clears the bit, writing 0 keeps it.
    uint64_t w1c;
    // Also what a register without storage reads.
    uint64_t reset;
    // Cleared by a read that covers them.
    uint64_t cor;
    // Writes keep them and log a guest error when they would change.
    uint64_t rsvd;
    // Writing 1 to any logs an unimplemented-feature line.
    uint64_t unimp;
    // Each may be null.  pre_write returns the value to store, post_read
    // the value to give back.
    uint64_t (*pre_write)(RegisterInstance *reg, uint64_t val);
    void (*post_write)(RegisterInstance *reg, uint64_t val);
    uint64_t (*post_read)(RegisterInstance *reg, uint64_t val);
    // Byte offset in the block.
    hwaddr addr;
};

// An object of type "zyva,register" initialised in storage that the owner
// provides.  The type's instance is only the Device part, so initialising
// keeps the fields after it.
struct RegisterInstance {
    Device parent_obj;

    // The register's value; null without storage.
    void *data;
    // 1, 2, 4 or 8.
    uint32_t data_size;
    const RegisterDescription *access;
    Device *owner;
};

#define REGISTER(obj) OBJECT_CHECK(RegisterInstance, (obj), TYPE_REGISTER)

struct RegisterBlock {
    // An I/O region of the owner, with the block as opaque.
    MemoryRegion mem;
    int32_t num_elements;
    // In description order.
    RegisterInstance **r;
    // Logs every access.
    bool debug;
    // The owner's type name.
    const char *prefix;
};

// Builds a block over the owner's arrays ri and data, both indexed by a
// register's address / 4; the region is `memory_size` bytes.  Free it with
// register_free_block, which also finalizes the register records.
RegisterBlock *register_init_block(Device *owner, const RegisterDescription *rae, int num,
                                   RegisterInstance *ri, uint32_t *data, const MemoryRegionOps *ops,
                                   bool debug_enabled, uint64_t memory_size);
void register_free_block(RegisterBlock *block);

// The access callbacks; opaque is the block.  Only an access that starts at
// a register's address reaches it.
void register_block_write(void *opaque, hwaddr addr, uint64_t value, unsigned size);
uint64_t register_block_read(void *opaque, hwaddr addr, unsigned size);

// One register access with all bit rules; bits outside the enable mask are
// neither changed nor returned.
void register_write(RegisterInstance *reg, uint64_t val, uint64_t we, const char *prefix,
                    bool debug);
uint64_t register_read(RegisterInstance *reg, uint64_t re, const char *prefix, bool debug);
// Stores the reset value and runs the post-write hook with it; nothing for
// a register without storage or description.
void register_reset(RegisterInstance *reg);

// Raw store and load at the storage width.
void register_write_val(RegisterInstance *reg, uint64_t val);
uint64_t register_read_val(RegisterInstance *reg);
