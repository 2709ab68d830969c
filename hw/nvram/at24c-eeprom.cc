// "at24c-eeprom": an I2C EEPROM of configurable size with a 16-bit address
// counter, kept on a drive when one is given.
//
// The first two bytes of every write set the counter (high byte first),
// reduced modulo the size; later bytes are data.  Reads continue at the
// counter, so a random read is the address write, a repeated start and the
// reads.  Data bytes count up and wrap at the size whether or not they are
// stored.  Written memory goes to the drive as a whole at the next start or
// stop condition.
#include "util/osdep.h"

#include <cinttypes>
#include <cstdio>

#include "hw/i2c/i2c.h"
#include "hw/nvram/at24c-eeprom.h"
#include "hw/zdev-properties-system.h"
#include "block/block-backend.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

#define ERR_PREFIX "at24c-eeprom : " TYPE_AT24C_EE " : "

namespace {

struct EEPROMState {
    I2CSlave parent_obj;

    uint16_t cur;
    // From "rom-size"; never 0 once realized.
    uint32_t rsize;
    bool writable;
    // Bytes were written since the last start or stop.
    bool changed;
    // Address bytes received in the current write.
    uint8_t haveaddr;

    uint8_t *mem;
    BlockBackend *blk;
};

#define AT24C_EE(obj) OBJECT_CHECK(EEPROMState, (obj), TYPE_AT24C_EE)

void at24c_eeprom_sync(EEPROMState *ee)
{
    if (ee->blk && ee->changed) {
        int len = blk_pwrite(ee->blk, 0, ee->mem, int(ee->rsize), 0);
        if (len != int(ee->rsize)) {
            fprintf(stderr, ERR_PREFIX "failed to write backing file\n");
        }
    }
    ee->changed = false;
}

int at24c_eeprom_event(I2CSlave *s, I2CEvent event)
{
    EEPROMState *ee = AT24C_EE(s);

    switch (event) {
    case I2C_EVENT_START_SEND:
    case I2C_EVENT_START_RECV:
    case I2C_EVENT_FINISH:
        ee->haveaddr = 0;
        at24c_eeprom_sync(ee);
        break;
    case I2C_EVENT_NACK:
        break;
    }
    return 0;
}

int at24c_eeprom_recv(I2CSlave *s)
{
    EEPROMState *ee = AT24C_EE(s);

    // After a single address byte the counter is not reduced yet.
    ee->cur = uint16_t(ee->cur % ee->rsize);
    int ret = ee->mem[ee->cur];
    ee->cur = uint16_t((ee->cur + 1u) % ee->rsize);
    return ret;
}

int at24c_eeprom_send(I2CSlave *s, uint8_t data)
{
    EEPROMState *ee = AT24C_EE(s);

    if (ee->haveaddr < 2) {
        ee->cur = uint16_t((ee->cur << 8) | data);
        ee->haveaddr++;
        if (ee->haveaddr == 2) {
            ee->cur = uint16_t(ee->cur % ee->rsize);
        }
        return 0;
    }
    // A read-only EEPROM acknowledges data and moves on without storing it.
    if (ee->writable) {
        ee->mem[ee->cur] = data;
        ee->changed = true;
    }
    ee->cur = uint16_t((ee->cur + 1u) % ee->rsize);
    return 0;
}

// Failures fail the realize with their message: a board's EEPROM then ends
// start-up with status 1, a hot-added one is refused.
void at24c_eeprom_realize(Device *dev, Error **errp)
{
    EEPROMState *ee = AT24C_EE(dev);

    // Every access reduces the counter modulo the size.
    if (ee->rsize == 0) {
        error_set_generic(errp, ERR_PREFIX "rom-size must not be 0");
        return;
    }
    if (ee->blk) {
        int64_t len = blk_getlength(ee->blk);
        if (len != int64_t(ee->rsize)) {
            error_set_generic(errp, ERR_PREFIX "Backing file size %lu != %u", (unsigned long)len,
                              ee->rsize);
            return;
        }
        Error *local_err = nullptr;
        if (blk_set_perm(ee->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                         &local_err) < 0) {
            if (local_err) {
                error_propagate(errp, local_err);
            } else {
                error_set_generic(errp, ERR_PREFIX "Backing file incorrect permission");
            }
            return;
        }
    }
    ee->mem = static_cast<uint8_t *>(g_malloc0(ee->rsize));
}

void at24c_eeprom_reset(Device *dev)
{
    EEPROMState *ee = AT24C_EE(dev);

    ee->changed = false;
    ee->cur = 0;
    ee->haveaddr = 0;
    if (!ee->mem) {
        return;
    }
    memset(ee->mem, 0, ee->rsize);
    if (ee->blk) {
        int len = blk_pread(ee->blk, 0, ee->mem, int(ee->rsize));
        if (len != int(ee->rsize)) {
            fprintf(stderr, ERR_PREFIX "Failed initial sync with backing file\n");
        }
    }
}

void at24c_eeprom_finalize(Object *obj)
{
    EEPROMState *ee = AT24C_EE(obj);
    g_free(ee->mem);
    ee->mem = nullptr;
}

const DeviceProperty at24c_eeprom_props[] = {
    DEFINE_PROP_UINT32("rom-size", EEPROMState, rsize, 0),
    DEFINE_PROP_BOOL("writable", EEPROMState, writable, true),
    DEFINE_PROP_DRIVE("drive", EEPROMState, blk),
    DEFINE_PROP_END_OF_LIST(),
};

void at24c_eeprom_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    I2CSlaveClass *k = I2C_SLAVE_CLASS(klass);

    dc->realize = at24c_eeprom_realize;
    k->send = at24c_eeprom_send;
    k->recv = at24c_eeprom_recv;
    k->event = at24c_eeprom_event;
    dc->reset = at24c_eeprom_reset;
    device_class_set_props(dc, at24c_eeprom_props);
}

const TypeRegistration at24c_eeprom_type = {
    .name = TYPE_AT24C_EE,
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(EEPROMState),
    .instance_finalize = at24c_eeprom_finalize,
    .class_size = sizeof(I2CSlaveClass),
    .class_init = at24c_eeprom_class_init,
};

void at24c_eeprom_register()
{
    type_register_static(&at24c_eeprom_type);
}

} // namespace

type_init(at24c_eeprom_register)
