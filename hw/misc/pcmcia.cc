// "pcmcia-card": the abstract base of PC Card devices.
#include "util/osdep.h"

#include "hw/pcmcia.h"
#include "util/module.h"

namespace {

const TypeRegistration pcmcia_card_info = {
    .name = TYPE_PCMCIA_CARD,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(PCMCIACardState),
    .abstract = true,
    .class_size = sizeof(PCMCIACardClass),
};

void pcmcia_register_types()
{
    type_register_static(&pcmcia_card_info);
}

} // namespace

type_init(pcmcia_register_types)
