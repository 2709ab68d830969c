// "pcmcia-card": the abstract base of PC Card devices.  A socket holds at
// most one card; the card's class gives the operations that the socket's
// host controller calls.  No concrete card exists yet.
#pragma once

#include "util/osdep.h"

#include "hw/zdev-core.h"

struct IrqLine;

#define TYPE_PCMCIA_CARD "pcmcia-card"

struct PCMCIASocket {
    // The card's interrupt request line to the host controller.
    IrqLine *irq;
    bool attached;
    const char *slot_string;
    const char *card_string;
};

struct PCMCIACardState {
    Device parent_obj;

    PCMCIASocket *slot;
};

struct PCMCIACardClass {
    DeviceClass parent_class;

    // 0 on success.
    int (*attach)(PCMCIACardState *state);
    int (*detach)(PCMCIACardState *state);

    // The card information structure and its length.
    const uint8_t *cis;
    int cis_len;

    // Attribute memory, common memory and I/O space accesses.
    uint8_t (*attr_read)(PCMCIACardState *card, uint32_t address);
    void (*attr_write)(PCMCIACardState *card, uint32_t address, uint8_t value);
    uint16_t (*common_read)(PCMCIACardState *card, uint32_t address);
    void (*common_write)(PCMCIACardState *card, uint32_t address, uint16_t value);
    uint16_t (*io_read)(PCMCIACardState *card, uint32_t address);
    void (*io_write)(PCMCIACardState *card, uint32_t address, uint16_t value);
};

#define PCMCIA_CARD(obj) OBJECT_CHECK(PCMCIACardState, (obj), TYPE_PCMCIA_CARD)
#define PCMCIA_CARD_CLASS(cls) OBJECT_CLASS_CHECK(PCMCIACardClass, (cls), TYPE_PCMCIA_CARD)
#define PCMCIA_CARD_GET_CLASS(obj) OBJECT_GET_CLASS(PCMCIACardClass, (obj), TYPE_PCMCIA_CARD)
