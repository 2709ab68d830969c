// Stand-in for the networking layer's NIC model listing and NIC slots,
// until networking lands: the same texts the real ones print.
#include "util/osdep.h"

#include <cstdio>
#include <cstring>

#include "standins/net-client.h"
#include "util/error-report.h"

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

NicTableEntry nic_slot_table[MAX_NIC_SLOTS];
int nic_slot_count;

int net_nic_model_find(NicTableEntry *slot, const char *const *models, const char *default_model)
{
    if (!slot->model) {
        slot->model = g_strdup(default_model);
    }
    for (int i = 0; models[i]; i++) {
        if (strcmp(slot->model, models[i]) == 0) {
            return i;
        }
    }
    error_report("Unsupported NIC model: %s", slot->model);
    return -1;
}

void net_nic_model_check_or_exit(NicTableEntry *slot, const char *model)
{
    const char *models[] = {model, nullptr};
    if (net_show_nic_models(slot->model, models)) {
        exit(0);
    }
    if (net_nic_model_find(slot, models, model) < 0) {
        exit(1);
    }
}
