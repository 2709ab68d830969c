// The net filter base through object-add and object-del: the order in
// which a back-end's filters see each direction, queue=rx, status on and
// off, completion errors, deletion with the back-end and the info network
// lines.  A recording filter type of the test's own shows the walks.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture-monitor.h"
#include "net/filter-fixture.h"
#include "net/filter.h"
#include "net-test-clients.h"

namespace {

using zyva_test::FilterLink;

constexpr char kRecorder[] = "test-recorder";

// "<id>:tx" or "<id>:rx" per packet offered, in order.
std::vector<std::string> trace;

ssize_t recorder_receive(NetFilterState *nf, NetClientState *sender, unsigned flags,
                         const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    g_autofree char *id = object_get_canonical_path_component(OBJECT(nf));
    trace.push_back(std::string(id) + (sender == nf->netdev ? ":tx" : ":rx"));
    return 0;
}

void recorder_class_init(ObjectClass *klass, void *data)
{
    NETFILTER_CLASS(klass)->receive_iov = recorder_receive;
}

const TypeRegistration recorder_info = {
    .name = kRecorder,
    .parent = TYPE_NETFILTER,
    .instance_size = sizeof(NetFilterState),
    .class_init = recorder_class_init,
};

class NetFilter : public FilterLink {
protected:
    void SetUp() override
    {
        FilterLink::SetUp();
        if (!object_class_by_name(kRecorder)) {
            type_register_static(&recorder_info);
        }
        trace.clear();
    }
    std::string recorder(const std::string &id, const std::string &more = "")
    {
        return add(kRecorder, id, "'netdev': 'b0'" + more);
    }
    using Trace = std::vector<std::string>;
};

TEST_F(NetFilter, TxMeetsFiltersInCompletionOrderAndRxInReverse)
{
    ASSERT_EQ(recorder("A"), "");
    ASSERT_EQ(recorder("B"), "");
    EXPECT_EQ(send(backend(), "to-nic"), 6);
    EXPECT_EQ(trace, (Trace{"A:tx", "B:tx"}));
    trace.clear();
    EXPECT_EQ(send(nic(), "to-backend"), 10);
    EXPECT_EQ(trace, (Trace{"B:rx", "A:rx"}));
    // Filters that let everything pass change nothing on the way.
    EXPECT_EQ(nic_end.got, (Trace{"to-nic"}));
    EXPECT_EQ(backend_end.got, (Trace{"to-backend"}));
}

TEST_F(NetFilter, QueueRxDoesNotSeeTxAndTxDoesNotSeeRx)
{
    ASSERT_EQ(recorder("R", ", 'queue': 'rx'"), "");
    ASSERT_EQ(recorder("T", ", 'queue': 'tx'"), "");
    send(backend(), "out");
    EXPECT_EQ(trace, (Trace{"T:tx"}));
    trace.clear();
    send(nic(), "in");
    EXPECT_EQ(trace, (Trace{"R:rx"}));
    EXPECT_EQ(zyva_test::zmp_get("/objects/R", "queue"), "\"rx\"");
}

TEST_F(NetFilter, StatusOffSkipsAndOnRestoresTheOldPlace)
{
    for (const char *id : {"A", "B", "C"}) {
        ASSERT_EQ(recorder(id), "");
    }
    EXPECT_EQ(set("B", "status", "'off'"), "");
    EXPECT_EQ(zyva_test::zmp_get("/objects/B", "status"), "\"off\"");
    send(backend(), "x");
    send(nic(), "y");
    EXPECT_EQ(trace, (Trace{"A:tx", "C:tx", "C:rx", "A:rx"}));
    trace.clear();
    EXPECT_EQ(set("B", "status", "'on'"), "");
    // Setting the value it has changes nothing.
    EXPECT_EQ(set("B", "status", "'on'"), "");
    send(backend(), "x");
    send(nic(), "y");
    EXPECT_EQ(trace, (Trace{"A:tx", "B:tx", "C:tx", "C:rx", "B:rx", "A:rx"}));
}

TEST_F(NetFilter, AStatusOtherThanOnOrOffIsRefusedAndKeepsTheOldOne)
{
    ASSERT_EQ(recorder("A"), "");
    for (const char *value : {"'maybe'", "'ON'", "''"}) {
        EXPECT_EQ(set("A", "status", value),
                  "Invalid value for netfilter status, should be 'on' or 'off'")
            << value;
    }
    EXPECT_EQ(zyva_test::zmp_get("/objects/A", "status"), "\"on\"");
    // Refused at creation the same way, and nothing is left behind.
    EXPECT_EQ(recorder("S", ", 'status': 'of'"),
              "Invalid value for netfilter status, should be 'on' or 'off'");
    EXPECT_FALSE(exists("S"));
    // Created off, it starts skipped.
    ASSERT_EQ(recorder("O", ", 'status': 'off'"), "");
    send(backend(), "x");
    EXPECT_EQ(trace, (Trace{"A:tx"}));
}

TEST_F(NetFilter, CompletionNeedsOneBackEndByName)
{
    // Two back-ends of one name, as a multi-queue one has.
    net_client_new(zyva_test::net_test_info(NET_CLIENT_DRIVER_SOCKET), nullptr, "test", "mq");
    net_client_new(zyva_test::net_test_info(NET_CLIENT_DRIVER_SOCKET), nullptr, "test", "mq");
    const struct {
        const char *props;
        const char *error;
    } cases[] = {
        {"", "Parameter 'netdev' is required"},
        {"'netdev': 'n0'", "Parameter 'netdev' expects a network backend id"},
        {"'netdev': 'nothing'", "Parameter 'netdev' expects a network backend id"},
        {"'netdev': 'mq'", "multiqueue is not supported"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add(kRecorder, "F", c.props), c.error) << c.props;
        EXPECT_FALSE(exists("F")) << c.props;
    }
    EXPECT_EQ(backend()->filters.first, nullptr);
}

TEST_F(NetFilter, ObjectDelTakesTheFilterOffItsBackEnd)
{
    ASSERT_EQ(recorder("A"), "");
    ASSERT_EQ(recorder("B"), "");
    EXPECT_EQ(del("A"), "");
    send(backend(), "x");
    EXPECT_EQ(trace, (Trace{"B:tx"}));
    EXPECT_EQ(del("A"), "object 'A' not found");
}

TEST_F(NetFilter, DeletingTheBackEndDeletesItsFilters)
{
    ASSERT_EQ(recorder("A"), "");
    ASSERT_EQ(recorder("B"), "");
    ASSERT_TRUE(exists("A"));
    net_client_delete(backend());
    EXPECT_FALSE(exists("A"));
    EXPECT_FALSE(exists("B"));
    EXPECT_EQ(backend()->filters.first, nullptr);
}

TEST_F(NetFilter, InfoNetworkListsEachFilterWithItsProperties)
{
    ASSERT_EQ(recorder("A", ", 'queue': 'tx'"), "");
    CaptureMonitor mon;
    net_print_client(mon.get(), backend());
    std::string text = mon.lines();
    const std::string head = "b0: index=0,type=socket,\nfilters:\n  - A: type=test-recorder,";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    // The properties in the object's order, each once.
    std::string props = "," + text.substr(head.size());
    props.back() = ',';
    for (const char *prop : {",netdev=b0,", ",queue=tx,", ",status=on,"}) {
        EXPECT_NE(props.find(prop), std::string::npos) << text;
    }
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

} // namespace
