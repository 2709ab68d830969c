// The saved state of a stack: its section holds the guest-forward
// connections (the only ones that survive without a host socket), the
// IPv4 identification counter and the DHCP pool.
#include "util/osdep.h"

#include <cerrno>

#include "migration/register.h"
#include "migration/zyva-file.h"
#include "tcp-internal.h"

namespace {

constexpr int SLIRP_STATE_VERSION = 4;
constexpr int SLIRP_STATE_SOCKET = 42;

void slirp_state_save(ZYVAFile *f, void *opaque)
{
    auto *slirp = static_cast<Slirp *>(opaque);
    zyva_file_put_byte(f, 0);
    zyva_file_put_be16(f, slirp->ip_id);
    for (const BootpClient &bc : slirp->bootp_clients) {
        zyva_file_put_be16(f, bc.allocated);
        zyva_file_put_buffer(f, bc.macaddr, ETH_ALEN);
    }
}

int slirp_state_load(ZYVAFile *f, void *opaque, int version_id)
{
    auto *slirp = static_cast<Slirp *>(opaque);
    if (zyva_file_get_byte(f) == SLIRP_STATE_SOCKET) {
        return -EINVAL;
    }
    if (version_id >= 2) {
        slirp->ip_id = uint16_t(zyva_file_get_be16(f));
    }
    if (version_id >= 3) {
        for (BootpClient &bc : slirp->bootp_clients) {
            bc.allocated = uint16_t(zyva_file_get_be16(f));
            zyva_file_get_buffer(f, bc.macaddr, ETH_ALEN);
        }
    }
    return zyva_file_get_error(f);
}

const SaveVMHandlers slirp_state_handlers = {
    .save_state = slirp_state_save,
    .load_state = slirp_state_load,
};

} // namespace

void slirp_state_register(Slirp *slirp)
{
    register_savevm_live(nullptr, "slirp", 0, SLIRP_STATE_VERSION, &slirp_state_handlers, slirp);
}

void slirp_state_unregister(Slirp *slirp)
{
    unregister_savevm(nullptr, "slirp", slirp);
}

