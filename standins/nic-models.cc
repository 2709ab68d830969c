// Stand-in for the networking layer's NIC model listing, until networking
// lands: the same text the real listing prints.
#include "util/osdep.h"

#include <cstdio>
#include <cstring>

#include "standins/net-client.h"

bool net_show_nic_models(const char *model, const char *const *models)
{
    if (!model || (strcmp(model, "?") != 0 && strcmp(model, "help") != 0)) {
        return false;
    }
    fprintf(stderr, "zyva: Supported NIC models: ");
    for (int i = 0; models[i]; i++) {
        fprintf(stderr, "%s%c", models[i], models[i + 1] ? ',' : '\n');
    }
    return true;
}
