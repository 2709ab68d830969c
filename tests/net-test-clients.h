// Real net clients for tests that need a back-end or a NIC by name: a
// back-end of any kind that takes every packet, and a NIC on a
// configuration of its own.  They live until the test deletes them (or the
// process ends).
#pragma once

#include "net/net.h"

namespace zyva_test {

inline ssize_t net_test_take_all(NetClientState *, const uint8_t *, size_t size)
{
    return size;
}

// The operations of a taking client of kind type.
inline const NetClientInfo *net_test_info(NetClientDriver type)
{
    static NetClientInfo infos[NET_CLIENT_DRIVER__MAX];
    NetClientInfo &info = infos[type];
    info.type = type;
    info.size = type == NET_CLIENT_DRIVER_NIC ? sizeof(NICState) : sizeof(NetClientState);
    info.receive = net_test_take_all;
    return &info;
}

inline NetClientState *net_test_backend_new(NetClientDriver type, const char *name,
                                            NetClientState *peer = nullptr)
{
    return net_client_new(net_test_info(type), peer, "test", name);
}

// A one-queue NIC whose queue has peer as its back-end.
inline NetClientState *net_test_nic_new(const char *name, NetClientState *peer = nullptr)
{
    auto *conf = new NICConf{};
    conf->peers.backends[0] = peer;
    NICState *nic =
        net_nic_new(net_test_info(NET_CLIENT_DRIVER_NIC), conf, "test-nic", name, nullptr);
    return net_nic_get_client(nic);
}

} // namespace zyva_test
