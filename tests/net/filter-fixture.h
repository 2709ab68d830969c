// A link for the net filter tests: a back-end "b0" and a NIC "n0" that
// record what reaches them, filters made and deleted through the machine
// protocol's object-add and object-del, and the ztest accelerator's
// virtual clock, which moves only when a test steps it.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hw/timer/timer-clock.h"
#include "net/filter.h"
#include "net/net.h"
#include "util/module.h"
#include "zapi-gen/zapi-commands.h"
#include "zapi/zmp/dispatch.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace zyva_test {

// One end of the link with the frames it received, in order.
struct FilterEnd {
    std::vector<std::string> got;
    // Refuses every frame (answers 0) while set.
    bool refusing = false;
};

struct FilterBackend {
    NetClientState nc;
    FilterEnd *end;
};

struct FilterNic {
    NICState nic;
};

inline ssize_t filter_end_take(FilterEnd *end, const uint8_t *buf, size_t size)
{
    if (end->refusing) {
        return 0;
    }
    end->got.emplace_back(reinterpret_cast<const char *>(buf), size);
    // Its size, as every receiver answers: 0 for an empty frame.
    return ssize_t(size);
}

inline ssize_t filter_backend_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    return filter_end_take(reinterpret_cast<FilterBackend *>(nc)->end, buf, size);
}

inline ssize_t filter_nic_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    return filter_end_take(static_cast<FilterEnd *>(net_client_get_nic_opaque(nc)), buf, size);
}

inline const NetClientInfo filter_backend_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(FilterBackend),
    .receive = filter_backend_receive,
};

inline const NetClientInfo filter_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(FilterNic),
    .receive = filter_nic_receive,
};

// The reply of one machine-protocol request (JSON): "" for success, else
// the error's description.
inline std::string zmp_request(const std::string &request)
{
    ZmpCommandList cmds = {};
    zmp_register_commands(&cmds);
    ZObject *req = zobject_from_json(request.c_str(), &error_abort);
    ZDict *reply = zmp_dispatch(&cmds, req);
    std::string out;
    if (ZDict *err = zdict_get_zdict(reply, "error")) {
        out = zdict_get_str(err, "desc");
    }
    zobject_unref(reply);
    zobject_unref(req);
    while (cmds.first) {
        zmp_unregister_command(&cmds, cmds.first->name);
    }
    return out;
}

// The value of a zom-get as JSON text.
inline std::string zmp_get(const std::string &path, const std::string &property)
{
    ZmpCommandList cmds = {};
    zmp_register_commands(&cmds);
    std::string request = "{'execute': 'zom-get', 'arguments': {'path': '" + path +
                          "', 'property': '" + property + "'}}";
    ZObject *req = zobject_from_json(request.c_str(), &error_abort);
    ZDict *reply = zmp_dispatch(&cmds, req);
    std::string out;
    if (ZObject *ret = zdict_get(reply, "return")) {
        ZString *text = zobject_to_json(ret);
        out = zstring_get_str(text);
        zobject_unref(text);
    }
    zobject_unref(reply);
    zobject_unref(req);
    while (cmds.first) {
        zmp_unregister_command(&cmds, cmds.first->name);
    }
    return out;
}

class FilterLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::once_flag types_once;
        std::call_once(types_once, [] { module_call_init(MODULE_INIT_ZOM); });
        timer_clock_init();
        b0_ = reinterpret_cast<FilterBackend *>(
            net_client_new(&filter_backend_info, nullptr, "test", "b0"));
        b0_->end = &backend_end;
        conf_.peers.backends[0] = &b0_->nc;
        nic_ = net_nic_new(&filter_nic_info, &conf_, "test-nic", "n0", &nic_end);
    }
    void TearDown() override { net_cleanup(); }

    NetClientState *backend() { return &b0_->nc; }
    NetClientState *nic() { return nic_ ? net_nic_get_client(nic_) : nullptr; }
    void delete_nic()
    {
        net_nic_delete(nic_);
        nic_ = nullptr;
    }

    // object-add of type with id and the JSON members props; "" or the
    // error.
    std::string add(const std::string &type, const std::string &id, const std::string &props)
    {
        return zmp_request("{'execute': 'object-add', 'arguments': {'zom-type': '" + type +
                           "', 'id': '" + id + "', 'props': {" + props + "}}}");
    }
    std::string del(const std::string &id)
    {
        return zmp_request("{'execute': 'object-del', 'arguments': {'id': '" + id + "'}}");
    }
    // zom-set of a string property of /objects/id.
    std::string set(const std::string &id, const std::string &property, const std::string &value)
    {
        return zmp_request("{'execute': 'zom-set', 'arguments': {'path': '/objects/" + id +
                           "', 'property': '" + property + "', 'value': " + value + "}}");
    }
    bool exists(const std::string &id)
    {
        return zmp_request("{'execute': 'zom-list', 'arguments': {'path': '/objects/" + id + "'}}")
            .empty();
    }

    static ssize_t send(NetClientState *from, const std::string &frame)
    {
        return net_send_packet(from, reinterpret_cast<const uint8_t *>(frame.data()),
                               int(frame.size()));
    }
    // Steps the virtual clock by us microseconds.
    static void step_us(int64_t us) { warp_to(vclock() + us * 1000); }

    FilterEnd backend_end;
    FilterEnd nic_end;

private:
    FilterBackend *b0_ = nullptr;
    NICConf conf_ = {};
    NICState *nic_ = nullptr;
};

} // namespace zyva_test
