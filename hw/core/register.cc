// Register blocks: the bit rules of table-described 32-bit registers and
// the access callbacks that find a register by its address.
#include "util/osdep.h"

#include <cassert>

#include "hw/register.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// The low bits of a register of `width` bytes that an access of `size`
// bytes covers.
uint64_t register_enabled_mask(unsigned width, unsigned size)
{
    size = MIN(size, width);
    return size >= 8 ? UINT64_MAX : (UINT64_C(1) << (size * 8)) - 1;
}

RegisterInstance *register_block_find(RegisterBlock *block, hwaddr addr)
{
    for (int i = 0; i < block->num_elements; i++) {
        if (block->r[i]->access->addr == addr) {
            return block->r[i];
        }
    }
    return nullptr;
}

void register_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);

    // Registers are parts of their owner's state, never made by the user.
    dc->user_creatable = false;
}

const TypeRegistration register_info = {
    .name = TYPE_REGISTER,
    .parent = TYPE_DEVICE,
    .class_init = register_class_init,
};

void register_register_types()
{
    type_register_static(&register_info);
}

} // namespace

type_init(register_register_types)

    void register_write_val(RegisterInstance *reg, uint64_t val)
{
    g_assert(reg->data);

    switch (reg->data_size) {
    case 1:
        *static_cast<uint8_t *>(reg->data) = val;
        break;
    case 2:
        *static_cast<uint16_t *>(reg->data) = val;
        break;
    case 4:
        *static_cast<uint32_t *>(reg->data) = val;
        break;
    case 8:
        *static_cast<uint64_t *>(reg->data) = val;
        break;
    default:
        g_assert_not_reached();
    }
}

uint64_t register_read_val(RegisterInstance *reg)
{
    switch (reg->data_size) {
    case 1:
        return *static_cast<uint8_t *>(reg->data);
    case 2:
        return *static_cast<uint16_t *>(reg->data);
    case 4:
        return *static_cast<uint32_t *>(reg->data);
    case 8:
        return *static_cast<uint64_t *>(reg->data);
    default:
        g_assert_not_reached();
    }
}

void register_write(RegisterInstance *reg, uint64_t val, uint64_t we, const char *prefix,
                    bool debug)
{
    assert(reg);
    const RegisterDescription *ac = reg->access;

    if (!ac || !ac->name) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: write to undefined device state (written value: %#" PRIx64 ")\n", prefix,
                     val);
        }
        return;
    }

    uint64_t old_val = reg->data ? register_read_val(reg) : ac->reset;

    uint64_t test = (old_val ^ val) & ac->rsvd;
    if (test && zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("%s: change of value in reserved bitfields: %#" PRIx64 ")\n", prefix, test);
    }
    if ((val & ac->unimp) && zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("%s:%s writing %#" PRIx64 " to unimplemented bits: %#" PRIx64 "\n", prefix,
                 ac->name, val, ac->unimp);
    }

    uint64_t no_w_mask = ac->ro | ac->w1c | ac->rsvd | ~we;
    uint64_t new_val = (val & ~no_w_mask) | (old_val & no_w_mask);
    new_val &= ~(val & ac->w1c);

    if (ac->pre_write) {
        new_val = ac->pre_write(reg, new_val);
    }
    if (debug) {
        zyva_log("%s:%s: write of value %#" PRIx64 "\n", prefix, ac->name, new_val);
    }
    register_write_val(reg, new_val);
    if (ac->post_write) {
        ac->post_write(reg, new_val);
    }
}

uint64_t register_read(RegisterInstance *reg, uint64_t re, const char *prefix, bool debug)
{
    assert(reg);
    const RegisterDescription *ac = reg->access;

    if (!ac || !ac->name) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: read from undefined device state\n", prefix);
        }
        return 0;
    }

    uint64_t ret = reg->data ? register_read_val(reg) : ac->reset;
    // Without storage there is nothing to clear.
    if (reg->data) {
        register_write_val(reg, ret & ~(ac->cor & re));
    }
    ret &= re;
    if (ac->post_read) {
        ret = ac->post_read(reg, ret);
    }
    if (debug) {
        zyva_log("%s:%s: read of value %#" PRIx64 "\n", prefix, ac->name, ret);
    }
    return ret;
}

void register_reset(RegisterInstance *reg)
{
    assert(reg);

    if (!reg->data || !reg->access) {
        return;
    }
    register_write_val(reg, reg->access->reset);
    if (reg->access->post_write) {
        reg->access->post_write(reg, register_read_val(reg));
    }
}

void register_block_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    auto *block = static_cast<RegisterBlock *>(opaque);
    RegisterInstance *reg = register_block_find(block, addr);

    if (!reg) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: write to unimplemented register at address: %#" PRIx64 "\n",
                     block->prefix, addr);
        }
        return;
    }
    register_write(reg, value, register_enabled_mask(reg->data_size, size), block->prefix,
                   block->debug);
}

uint64_t register_block_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *block = static_cast<RegisterBlock *>(opaque);
    RegisterInstance *reg = register_block_find(block, addr);

    if (!reg) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s:  read to unimplemented register at address: %#" PRIx64 "\n",
                     block->prefix, addr);
        }
        return 0;
    }
    uint64_t value = register_read(reg, register_enabled_mask(reg->data_size, size), block->prefix,
                                   block->debug);
    return value & register_enabled_mask(8, size);
}

RegisterBlock *register_init_block(Device *owner, const RegisterDescription *rae, int num,
                                   RegisterInstance *ri, uint32_t *data, const MemoryRegionOps *ops,
                                   bool debug_enabled, uint64_t memory_size)
{
    const char *device_prefix = object_get_type_name(OBJECT(owner));
    auto *block = g_new0(RegisterBlock, 1);

    block->r = g_new0(RegisterInstance *, num);
    block->num_elements = num;
    block->debug = debug_enabled;
    block->prefix = device_prefix;

    for (int i = 0; i < num; i++) {
        hwaddr index = rae[i].addr / 4;
        RegisterInstance *r = &ri[index];

        *r = RegisterInstance{};
        r->data = &data[index];
        r->data_size = sizeof(uint32_t);
        r->access = &rae[i];
        r->owner = owner;
        object_initialize(r, sizeof(*r), TYPE_REGISTER);
        block->r[i] = r;
    }

    memory_region_init_io(&block->mem, OBJECT(owner), ops, block, device_prefix, memory_size);
    return block;
}

void register_free_block(RegisterBlock *block)
{
    object_unparent(OBJECT(&block->mem));
    // The records stay in the owner's array; what their initialisation
    // allocated goes with the reference init gave.
    for (int i = 0; i < block->num_elements; i++) {
        object_unref(OBJECT(block->r[i]));
    }
    g_free(block->r);
    g_free(block);
}
