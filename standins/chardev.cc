// Stand-in for the character devices: a registry of labels and single
// front-end binding.
#include "util/osdep.h"

#include <vector>

#include "standins/chardev.h"
#include "util/error.h"

namespace {

std::vector<Chardev *> &chardevs()
{
    static auto *list = new std::vector<Chardev *>;
    return *list;
}

} // namespace

Chardev *zyva_chr_find(const char *label)
{
    for (Chardev *chr : chardevs()) {
        if (strcmp(chr->label, label) == 0) {
            return chr;
        }
    }
    return nullptr;
}

bool zyva_chr_fe_init(CharFrontEnd *fe, Chardev *chr, Error **errp)
{
    if (chr) {
        if (chr->fe) {
            error_set_generic(errp, "Device '%s' is in use", chr->label);
            return false;
        }
        chr->fe = fe;
    }
    fe->tag = 0;
    fe->chr = chr;
    return true;
}

void zyva_chr_fe_deinit(CharFrontEnd *fe, bool del)
{
    Chardev *chr = fe->chr;
    if (!chr) {
        return;
    }
    if (chr->fe == fe) {
        chr->fe = nullptr;
    }
    fe->chr = nullptr;
    if (del) {
        auto &list = chardevs();
        std::erase(list, chr);
        g_free(chr->label);
        g_free(chr);
    }
}

Chardev *zyva_chr_standin_new(const char *label)
{
    g_assert(label && !zyva_chr_find(label));
    Chardev *chr = g_new0(Chardev, 1);
    chr->label = g_strdup(label);
    chardevs().push_back(chr);
    return chr;
}
