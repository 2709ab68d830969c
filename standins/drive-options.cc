// Stand-in for the block layer's drive options (see
// standins/drive-options.h).
#include "util/osdep.h"

#include "standins/drive-options.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"

ZyvaOptsList zyva_drive_opts = {
    .name = "drive",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {{}},
};

namespace {

constexpr const char *if_name[IF_COUNT] = {
    "none", "ide", "scsi", "floppy", "pflash", "mtd", "sd", "virtio", "xen",
};

} // namespace

ZyvaOpts *drive_def(const char *optstr)
{
    return zyva_opts_parse_noisily(&zyva_drive_opts, optstr, false);
}

ZyvaOpts *drive_add_opts(int type, int index, const char *file, const char *optstr)
{
    GString *text = g_string_new(optstr);
    if (type != IF_DEFAULT) {
        g_string_append_printf(text, "%sif=%s", text->len ? "," : "", if_name[type]);
    }
    if (index >= 0) {
        g_string_append_printf(text, "%sindex=%d", text->len ? "," : "", index);
    }
    ZyvaOpts *opts = drive_def(text->str);
    g_string_free(text, true);
    if (opts && file) {
        // Set directly, so that commas in the file name need no escaping.
        zyva_opt_set(opts, "file", file, &error_abort);
    }
    return opts;
}

bool drive_new(ZyvaOpts *opts, int block_default_type, Error **errp)
{
    error_set_generic(errp, "drives are not available yet: this build has no block layer");
    return false;
}

bool blockdev_create(const char *text, Error **errp)
{
    error_set_generic(errp, "block devices are not available yet: this build has no block "
                            "layer");
    return false;
}

bool drive_get_by_index(int type, int index)
{
    return false;
}
