// Socket addresses: parsing, listening (with port ranges), connecting,
// datagram sockets, descriptors passed by name and the conversion of a
// socket's addresses back into records.  Only loopback is used; ports are
// picked by the kernel or found free at run time.
#include "util/osdep.h"

#include "util/sockets.h"

#include "capture-monitor.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-types-sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef PYTHON3
// The string literal is joined to the failure text in PortHolder, so an override must be a quoted
// literal too. Without a slash in it, the name is looked up on PATH by the spawn call.
#define PYTHON3 "python3"
#endif

namespace {

// The message of err, which is freed and cleared; "" when there is none.
std::string take_message(Error *&err)
{
    // Callers rely on this: comparing the result with "" tells success from failure without
    // looking at err itself.
    if (!err) {
        return "";
    }
    std::string msg = error_get_message(err);
    // The parameter is a reference, so the caller's own variable becomes null here. That lets one
    // Error pointer serve for several failing calls in a row, as many tests below do.
    error_free_and_clear(&err);
    return msg;
}

// The C library is the oracle for the host's error texts.
std::string with_strerror(const std::string &msg, int err)
{
    return msg + ": " + strerror(err);
}

// Suits only records allocated on the heap together with their strings. The records that tests
// build on the stack around literals must not be put in an AddressPtr, since the free would run on
// memory that was not allocated.
struct AddressDeleter {
    void operator()(SocketAddress *addr) const { zapi_free_SocketAddress(addr); }
};
using AddressPtr = std::unique_ptr<SocketAddress, AddressDeleter>;

// An open descriptor, closed at the end of the scope.
class Fd {
public:
    // A negative number means that nothing is held, so the result of a failed call can be stored
    // directly and tested with get(). Declaring the move operations removes the implicit copies,
    // which would close one descriptor twice.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    // Moving an object to itself is harmless. With 5 held, release() returns 5 and leaves -1,
    // reset() then finds nothing to close and stores 5 again.
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Ownership goes to the caller, who must close the result or hand it on; the destructor then
    // has nothing to do.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the old descriptor before taking the new one, so fd must not be the number already
    // held: it would be closed and then kept.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Returns null for a text that is refused. The message is fetched even when msg is null, because
// that is what frees the error; on success msg is set to "".
AddressPtr parse(const std::string &text, std::string *msg = nullptr)
{
    Error *err = nullptr;
    AddressPtr addr(socket_parse(text.c_str(), &err));
    std::string m = take_message(err);
    if (msg) {
        *msg = m;
    }
    return addr;
}

// Listens on text; on failure returns -1 and the message.
int listen_on(const std::string &text, std::string *msg = nullptr)
{
    AddressPtr addr = parse(text);
    // A text that does not parse fails the test here, so a message handed back through msg comes
    // from listening and not from parsing.
    EXPECT_TRUE(addr) << text;
    if (!addr) {
        return -1;
    }
    Error *err = nullptr;
    int fd = socket_listen(addr.get(), &err);
    std::string m = take_message(err);
    // Checked both ways: a failure must carry a message, and a success must not leave one behind.
    EXPECT_EQ(fd < 0, !m.empty()) << text << ": " << m;
    if (msg) {
        *msg = m;
    }
    return fd;
}

// The text goes to inet_connect() unparsed, so parse and lookup failures also arrive in msg. A
// caller reads errno after this returns, so the steps between the connect and the return must
// leave errno alone.
int connect_to(const std::string &text, std::string *msg = nullptr)
{
    Error *err = nullptr;
    int fd = inet_connect(text.c_str(), &err);
    std::string m = take_message(err);
    EXPECT_EQ(fd < 0, !m.empty()) << text << ": " << m;
    if (msg) {
        *msg = m;
    }
    return fd;
}

// The bound address of fd as a record; fails the test when it cannot be read.
AddressPtr local_of(int fd)
{
    Error *err = nullptr;
    AddressPtr addr(socket_local_address(fd, &err));
    // The streamed part is evaluated only when the check fails, which is when err is set, so the
    // error is freed there and nothing is left over on success.
    EXPECT_TRUE(addr) << take_message(err);
    return addr;
}

// Needs a connected socket. The case without a peer is tested by calling socket_remote_address()
// directly, since here it would fail the test.
AddressPtr remote_of(int fd)
{
    Error *err = nullptr;
    AddressPtr addr(socket_remote_address(fd, &err));
    EXPECT_TRUE(addr) << take_message(err);
    return addr;
}

// Accepts null and other address types with -1, so calls can be nested as
// port_of(local_of(fd).get()); the temporary record lives until the whole expression is done. The
// port must be numeric, as it is in records read back from a socket.
int port_of(const SocketAddress *addr)
{
    return addr && addr->type == SOCKET_ADDRESS_TYPE_INET ? atoi(addr->u.inet.port) : -1;
}

// A loopback port that was free a moment ago, of the given socket type.
int free_port(int type)
{
    // The socket is closed on return, which is what frees the port for the caller. Another process
    // could take it in between. TCP and UDP ports are separate, so type must match the later use.
    Fd s(socket(AF_INET, type, 0));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, which asks the kernel to pick a port; getsockname() then overwrites sin
    // with the one chosen.
    EXPECT_EQ(bind(s.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    EXPECT_EQ(getsockname(s.get(), reinterpret_cast<struct sockaddr *>(&sin), &len), 0);
    return ntohs(sin.sin_port);
}

// ---------------------------------------------------------------------------
// Parsing

struct ParseCase {
    const char *text;
    SocketAddressType type;
    // inet: host and port; unix: path in host; fd: name in host.
    const char *host;
    // Stays null in the Unix and descriptor rows, which leave it out.
    const char *port;
    // An empty optional means the option is absent from the text: has_to must be false and to must
    // be 0. "to=0" gives the same number but with has_to true. The two family options work
    // likewise.
    std::optional<uint16_t> to;
    std::optional<bool> ipv4;
    std::optional<bool> ipv6;
};

// The longest host accepted. With 64 characters the address parses; the next test adds one more,
// plain or in brackets, and expects a refusal.
const std::string kHost64(64, 'h');

TEST(SocketParseTest, TextsBecomeRecords)
{
    // Needs a name of its own because the table keeps only the pointer from c_str(), which must
    // stay valid through the loop.
    const std::string long_host = kHost64 + ":80";
    // The host may hold a comma, as in "a,b:80", and the port stays text, so "80xyz" is accepted
    // at this stage. For "unix:" everything after the prefix is the path, commas included.
    const ParseCase cases[] = {
        { "localhost:4444", SOCKET_ADDRESS_TYPE_INET, "localhost", "4444" },
        { ":5900", SOCKET_ADDRESS_TYPE_INET, "", "5900" },
        { "[::1]:22", SOCKET_ADDRESS_TYPE_INET, "::1", "22" },
        { "[fe80::1%lo]:22,ipv6", SOCKET_ADDRESS_TYPE_INET, "fe80::1%lo", "22", {}, {}, true },
        { "127.0.0.1:http", SOCKET_ADDRESS_TYPE_INET, "127.0.0.1", "http" },
        { "localhost:4444,ipv4", SOCKET_ADDRESS_TYPE_INET, "localhost", "4444", {}, true },
        { "localhost:4444,ipv4=on", SOCKET_ADDRESS_TYPE_INET, "localhost", "4444", {}, true },
        { "localhost:4444,ipv4=off", SOCKET_ADDRESS_TYPE_INET, "localhost", "4444", {}, false },
        { "h:1000,to=1005", SOCKET_ADDRESS_TYPE_INET, "h", "1000", 1005 },
        { "h:1000,to=65535", SOCKET_ADDRESS_TYPE_INET, "h", "1000", 65535 },
        { "h:1000,to=0", SOCKET_ADDRESS_TYPE_INET, "h", "1000", 0 },
        // The last port is read as a C decimal: sign and leading blanks allowed.
        { "h:1000,to=+1005", SOCKET_ADDRESS_TYPE_INET, "h", "1000", 1005 },
        { "h:1000,to= 1005", SOCKET_ADDRESS_TYPE_INET, "h", "1000", 1005 },
        { "h:1000,to=1005,ipv6", SOCKET_ADDRESS_TYPE_INET, "h", "1000", 1005, {}, true },
        { "h:80,ipv6=off,to=90,ipv4", SOCKET_ADDRESS_TYPE_INET, "h", "80", 90, true, false },
        // Options are found anywhere after the port; other text is ignored.
        { "h:80,foo,ipv6,bar", SOCKET_ADDRESS_TYPE_INET, "h", "80", {}, {}, true },
        { "h:80xyz", SOCKET_ADDRESS_TYPE_INET, "h", "80xyz" },
        { "a,b:80", SOCKET_ADDRESS_TYPE_INET, "a,b", "80" },
        { long_host.c_str(), SOCKET_ADDRESS_TYPE_INET, kHost64.c_str(), "80" },
        { "unix:/tmp/s", SOCKET_ADDRESS_TYPE_UNIX, "/tmp/s" },
        { "unix:/tmp/s,server", SOCKET_ADDRESS_TYPE_UNIX, "/tmp/s,server" },
        { "fd:7", SOCKET_ADDRESS_TYPE_FD, "7" },
        { "fd:monfd", SOCKET_ADDRESS_TYPE_FD, "monfd" },
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::string msg;
        AddressPtr addr = parse(c.text, &msg);
        ASSERT_TRUE(addr) << msg;
        // The type selects the union member read below, so a mismatch has to end the test before
        // the switch.
        ASSERT_EQ(addr->type, c.type);
        switch (c.type) {
        case SOCKET_ADDRESS_TYPE_INET: {
            const InetSocketAddress &in = addr->u.inet;
            EXPECT_STREQ(in.host, c.host);
            EXPECT_STREQ(in.port, c.port);
            EXPECT_FALSE(in.has_numeric);
            EXPECT_EQ(in.has_to, c.to.has_value());
            // Values are compared even when the option is absent, which shows that the parser
            // leaves unused members zeroed.
            EXPECT_EQ(in.to, c.to.value_or(0));
            EXPECT_EQ(in.has_ipv4, c.ipv4.has_value());
            EXPECT_EQ(in.ipv4, c.ipv4.value_or(false));
            EXPECT_EQ(in.has_ipv6, c.ipv6.has_value());
            EXPECT_EQ(in.ipv6, c.ipv6.value_or(false));
            break;
        }
        case SOCKET_ADDRESS_TYPE_UNIX:
            EXPECT_STREQ(addr->u.z_unix.path, c.host);
            break;
        case SOCKET_ADDRESS_TYPE_FD:
            EXPECT_STREQ(addr->u.fd.str, c.host);
            break;
        default:
            // The table holds no row of another type, so reaching this means a row was added
            // without a check for it.
            FAIL();
        }
    }
}

TEST(SocketParseTest, MalformedTextsAreRefused)
{
    const std::string long_host = kHost64 + "h:80";
    // 64 letters and a digit make 65 characters between the brackets, one over the limit.
    const std::string long_v6 = "[" + kHost64 + "1]:80";
    // 33 digits are refused while the 32 of port32 are accepted, so together they fix the limit
    // from both sides.
    const std::string long_port = "h:" + std::string(33, '1');
    const std::string port32 = "h:" + std::string(32, '1');
    // An empty msg marks a text that must parse. A bad flag is quoted with everything that follows
    // its name, so "ipv6=on,,x" reports "=on,,x". One comma after a flag may lead to ignored text,
    // as in "ipv6=off,x", but two in a row are an error.
    struct {
        std::string text;
        std::string msg;
    } const cases[] = {
        { "unix:", "invalid Unix socket address" },
        { "fd:", "invalid file descriptor address" },
        { "vsock:3:1234", "socket family AF_VSOCK unsupported" },
        { ":", "error parsing port in address ':'" },
        { ":,ipv4", "error parsing port in address ':,ipv4'" },
        { "[::1]", "error parsing IPv6 address '[::1]'" },
        { "[::1]:", "error parsing IPv6 address '[::1]:'" },
        { "[::1]22", "error parsing IPv6 address '[::1]22'" },
        { "[]:22", "error parsing IPv6 address '[]:22'" },
        { long_v6, "error parsing IPv6 address '" + long_v6 + "'" },
        { "", "error parsing address ''" },
        { "localhost", "error parsing address 'localhost'" },
        { "h:", "error parsing address 'h:'" },
        { "h:,to=5", "error parsing address 'h:,to=5'" },
        { long_host, "error parsing address '" + long_host + "'" },
        // Not cut to 32 characters, which would name another port.
        { long_port, "error parsing address '" + long_port + "'" },
        { long_port + ",to=1", "error parsing address '" + long_port + ",to=1'" },
        { "h:80,to=", "error parsing to= argument" },
        { "h:80,to=x", "error parsing to= argument" },
        { "h:80,to=90x", "error parsing to= argument" },
        { "h:80,to=90 ", "error parsing to= argument" },
        // Outside 16 bits is an error, not the port it wraps to.
        { "h:80,to=70000", "error parsing to= argument" },
        { "h:80,to=65536", "error parsing to= argument" },
        { "h:80,to=-1", "error parsing to= argument" },
        { "h:80,to=99999999999", "error parsing to= argument" },
        { "h:80,ipv4=yes", "error parsing 'ipv4' flag '=yes'" },
        { "h:80,ipv4=", "error parsing 'ipv4' flag '='" },
        { "h:80,ipv4x", "error parsing 'ipv4' flag 'x'" },
        { "h:80,ipv6=off,x", "" },
        { "h:80,ipv6=on,,x", "error parsing 'ipv6' flag '=on,,x'" },
        { "h:80,ipv4,,x", "error parsing 'ipv4' flag ',,x'" },
        { port32 + ",ipv4", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string msg;
        AddressPtr addr = parse(c.text, &msg);
        EXPECT_EQ(msg, c.msg);
        // The record must be null exactly in the rows that expect a message, so neither a silent
        // failure nor an error beside a result gets through.
        EXPECT_EQ(!addr, !c.msg.empty());
    }
}

TEST(SocketParseTest, InetParseLeavesAClearRecordOnFailure)
{
    InetSocketAddress addr;
    // The pattern makes any member the parser leaves untouched show up, where stack memory could
    // be zero by chance.
    memset(&addr, 0xa5, sizeof(addr));
    Error *err = nullptr;
    // The bad flag follows a valid host and port, so the failure can come after both have been
    // read. Null pointers afterwards mean that the caller has nothing to free.
    EXPECT_EQ(inet_parse(&addr, "h:80,ipv4=bad", &err), -1);
    EXPECT_EQ(take_message(err), "error parsing 'ipv4' flag '=bad'");
    EXPECT_EQ(addr.host, nullptr);
    EXPECT_EQ(addr.port, nullptr);
    EXPECT_FALSE(addr.has_ipv4);

    // A reused record starts clear.
    memset(&addr, 0xa5, sizeof(addr));
    // error_abort is passed where no failure is expected, here and in the tests below.
    ASSERT_EQ(inet_parse(&addr, "h:80", &error_abort), 0);
    EXPECT_FALSE(addr.has_to || addr.has_ipv4 || addr.has_ipv6 || addr.has_numeric);
    // The record is on the stack and only its strings were allocated, so they are freed one by one
    // instead of through an AddressPtr.
    g_free(addr.host);
    g_free(addr.port);
}

// ---------------------------------------------------------------------------
// Families and the schema's family values

TEST(SocketFamilyTest, NetFamilyOfHostFamilies)
{
    EXPECT_EQ(inet_netfamily(AF_INET), NETWORK_ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(inet_netfamily(AF_INET6), NETWORK_ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(inet_netfamily(AF_UNIX), NETWORK_ADDRESS_FAMILY_UNIX);
    EXPECT_EQ(inet_netfamily(AF_UNSPEC), NETWORK_ADDRESS_FAMILY_UNKNOWN);
    // A family the host knows but the schema has no value for gives the same answer as AF_UNSPEC.
    EXPECT_EQ(inet_netfamily(AF_PACKET), NETWORK_ADDRESS_FAMILY_UNKNOWN);
}

TEST(SocketFamilyTest, DisablingBothFamiliesFailsBeforeResolution)
{
    const std::string msg = "Cannot disable IPv4 and IPv6 at same time";
    // The host would not resolve: the family check comes first.
    AddressPtr addr = parse("no-such-host.invalid:80,ipv4=off,ipv6=off");
    ASSERT_TRUE(addr);
    Error *err = nullptr;
    // The same record goes through listening, connecting and datagram set-up, so each of the three
    // has to make the check for itself and word it alike.
    EXPECT_EQ(socket_listen(addr.get(), &err), -1);
    EXPECT_EQ(take_message(err), msg);
    EXPECT_EQ(socket_connect(addr.get(), &err), -1);
    EXPECT_EQ(take_message(err), msg);
    EXPECT_EQ(socket_dgram(addr.get(), nullptr, &err), -1);
    EXPECT_EQ(take_message(err), msg);
}

// The family the ipv4/ipv6 members select, read back from the kernel.
TEST(SocketFamilyTest, FlagsSelectTheListeningFamily)
{
    // Switching one family off selects the other: ",ipv6=off" gives IPv4 and ",ipv4=off" gives
    // IPv6. The -1 in the IPv4 rows is a filler that is not compared.
    struct {
        const char *flags;
        int family;
        int v6only;  // for IPv6 sockets
    } const cases[] = {
        { ",ipv4", AF_INET, -1 },
        { ",ipv6=off", AF_INET, -1 },
        { ",ipv6", AF_INET6, 1 },
        { ",ipv4=off", AF_INET6, 1 },
        // Both on with no host: one IPv6 socket that takes IPv4 too.
        { ",ipv4,ipv6", AF_INET6, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        // An empty host asks for the wildcard address and port 0 for one the kernel picks, so the
        // flags alone decide the family.
        Fd s(listen_on(std::string(":0") + c.flags));
        ASSERT_GE(s.get(), 0);
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        ASSERT_EQ(getsockname(s.get(), reinterpret_cast<struct sockaddr *>(&ss), &len), 0);
        EXPECT_EQ(ss.ss_family, c.family);
        if (c.family == AF_INET6) {
            int v6only = -1;
            // getsockname() left the size of the address in len, so it must be set again for the
            // option.
            len = sizeof(v6only);
            ASSERT_EQ(getsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
            EXPECT_EQ(v6only, c.v6only);
        }
        AddressPtr local = local_of(s.get());
        ASSERT_TRUE(local);
        EXPECT_STREQ(local->u.inet.host, c.family == AF_INET ? "0.0.0.0" : "::");
    }
}

// ---------------------------------------------------------------------------
// Listening and connecting

// The server side closes first, so its end of the connection stays in
// TIME_WAIT: a new listener on the same port must still be possible.
TEST(SocketListenTest, APortWithAConnectionInTimeWaitCanBeListenedOnAgain)
{
    // Declared outside the block because the sockets and the bound record end with it, while the
    // port is needed for the second listener.
    std::string port;
    {
        Fd listener(listen_on("127.0.0.1:0"));
        ASSERT_GE(listener.get(), 0);
        AddressPtr bound = local_of(listener.get());
        ASSERT_TRUE(bound);
        port = bound->u.inet.port;
        Fd client(connect_to("127.0.0.1:" + port));
        ASSERT_GE(client.get(), 0);
        Fd served(accept(listener.get(), nullptr, nullptr));
        ASSERT_GE(served.get(), 0);
        // Whichever side closes first goes through TIME_WAIT. Closing here, ahead of the client,
        // puts that state on the listener's port; the other order would leave it on the client's
        // port and test nothing.
        served.reset();
        char c;
        // A read of 0 is the end of the stream, so the server's close has reached the client
        // before the client closes at the end of the block.
        EXPECT_EQ(read(client.get(), &c, 1), 0);
    }
    std::string msg;
    Fd again(listen_on("127.0.0.1:" + port, &msg));
    EXPECT_GE(again.get(), 0) << msg;
    // A live listener still keeps the port to itself.
    Fd second(listen_on("127.0.0.1:" + port, &msg));
    // Permission to reuse the port must cover only old connections. While the listener in again is
    // open, a second one has to be refused.
    EXPECT_LT(second.get(), 0);
}

TEST(SocketConnectTest, ConnectToAListenerAndReadBothEnds)
{
    for (const char *host : { "127.0.0.1", "::1" }) {
        SCOPED_TRACE(host);
        // A colon in the host marks an IPv6 address, which needs brackets so that the colon before
        // the port can be told apart.
        const bool v6 = strchr(host, ':');
        const std::string bracketed = v6 ? std::string("[") + host + "]" : host;
        Fd listener(listen_on(bracketed + ":0"));
        ASSERT_GE(listener.get(), 0);
        AddressPtr bound = local_of(listener.get());
        ASSERT_TRUE(bound);
        ASSERT_EQ(bound->type, SOCKET_ADDRESS_TYPE_INET);
        EXPECT_STREQ(bound->u.inet.host, host);
        EXPECT_GT(port_of(bound.get()), 0);
        EXPECT_EQ(bound->u.inet.has_ipv4, !v6);
        EXPECT_EQ(bound->u.inet.ipv4, !v6);
        EXPECT_EQ(bound->u.inet.has_ipv6, v6);
        EXPECT_EQ(bound->u.inet.ipv6, v6);

        const std::string target = bracketed + ":" + bound->u.inet.port;
        // The kernel completes the connection from the listener's queue, so connecting returns
        // before the accept below and one thread can play both sides.
        Fd client(connect_to(target));
        ASSERT_GE(client.get(), 0);
        Fd server(zyva_accept(listener.get(), nullptr, nullptr));
        ASSERT_GE(server.get(), 0);

        // The ends are checked against each other: the client's peer is the listener's address,
        // and the server's peer is the client's own address with the port the kernel gave it.
        AddressPtr peer = remote_of(client.get());
        AddressPtr client_local = local_of(client.get());
        AddressPtr server_peer = remote_of(server.get());
        ASSERT_TRUE(peer && client_local && server_peer);
        EXPECT_STREQ(peer->u.inet.host, host);
        EXPECT_STREQ(peer->u.inet.port, bound->u.inet.port);
        EXPECT_STREQ(server_peer->u.inet.host, client_local->u.inet.host);
        EXPECT_STREQ(server_peer->u.inet.port, client_local->u.inet.port);

        // sizeof counts the terminating null, so 6 bytes travel and the received buffer can be
        // compared as a string.
        const char msg[] = "hello";
        EXPECT_EQ(zyva_write_full(client.get(), msg, sizeof(msg)), ssize_t(sizeof(msg)));
        char buf[sizeof(msg)] = {};
        // A stream may deliver the bytes in pieces; MSG_WAITALL keeps the call waiting for all of
        // them, so the length can be compared exactly.
        EXPECT_EQ(recv(server.get(), buf, sizeof(buf), MSG_WAITALL), ssize_t(sizeof(msg)));
        EXPECT_STREQ(buf, msg);
    }
}

TEST(SocketConnectTest, RefusedConnectionReportsTheLastAddress)
{
    // free_port() has closed its socket again, so nobody listens on the port and the kernel
    // refuses at once.
    const int port = free_port(SOCK_STREAM);
    std::string msg;
    EXPECT_EQ(connect_to("127.0.0.1:" + std::to_string(port), &msg), -1);
    // This message carries no system text; the reason is left in errno, which is why the next
    // check reads it.
    EXPECT_EQ(msg, "Failed to connect socket");
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SocketConnectTest, MissingHostOrPort)
{
    // The first round has a port and no host, the second a host and no port; both must give the
    // same message.
    for (bool host : { false, true }) {
        InetSocketAddress addr = {};
        // The members are plain char pointers, so the literals need a cast. They are only lent:
        // the record is on the stack and is not passed to a free function.
        addr.host = host ? const_cast<char *>("127.0.0.1") : nullptr;
        addr.port = host ? nullptr : const_cast<char *>("80");
        Error *err = nullptr;
        EXPECT_EQ(inet_connect_saddr(&addr, &err), -1);
        EXPECT_EQ(take_message(err), "host and/or port not specified");
    }
    InetSocketAddress addr = {};
    addr.port = const_cast<char *>("80");
    Error *err = nullptr;
    // Listening reports the host alone. The port is set here so that the missing host is the sole
    // reason for the refusal.
    EXPECT_EQ(inet_listen_saddr(&addr, 0, &err), -1);
    EXPECT_EQ(take_message(err), "host not specified");
}

TEST(SocketConnectTest, ResolutionFailuresNameHostAndPort)
{
    // A numeric-only lookup of a name fails without asking any resolver.
    InetSocketAddress addr = {};
    addr.host = const_cast<char *>("localhost");
    addr.port = const_cast<char *>("0");
    // Both members are needed: has_numeric says that the option is present, numeric gives its
    // value.
    addr.has_numeric = addr.numeric = true;
    Error *err = nullptr;
    EXPECT_EQ(inet_listen_saddr(&addr, 0, &err), -1);
    EXPECT_EQ(take_message(err), std::string("address resolution failed for localhost:0: ") +
                                     gai_strerror(EAI_NONAME));

    std::string msg;
    EXPECT_EQ(connect_to("127.0.0.1:no-such-service-zyva", &msg), -1);
    // rfind() with start position 0 can match only at the beginning, so this tests for a prefix.
    // The rest is the resolver's own text, which is left open.
    EXPECT_EQ(msg.rfind("address resolution failed for 127.0.0.1:no-such-service-zyva: ", 0), 0u)
        << msg;
}

TEST(SocketListenTest, PortOffsetMovesThePort)
{
    const int port = free_port(SOCK_STREAM);
    // The text must name a port one lower that is still a real one; from port 1 it would be 0.
    ASSERT_GT(port, 1);
    // addr.port points into this string, so it must live until the listen call is done.
    const std::string base = std::to_string(port - 1);
    InetSocketAddress addr = {};
    addr.host = const_cast<char *>("127.0.0.1");
    addr.port = const_cast<char *>(base.c_str());
    // With port 40000 free, the record says "39999" and the offset of 1 brings the listener to
    // 40000.
    Fd s(inet_listen_saddr(&addr, 1, &error_abort));
    ASSERT_GE(s.get(), 0);
    EXPECT_EQ(port_of(local_of(s.get()).get()), port);
}

// The offset raises the end of the range too, but never past the last
// port, which would wrap to port 0 and bind anywhere.
TEST(SocketListenTest, RaisedRangeStopsAtTheLastPort)
{
    // Occupies the last port, so the single candidate left to the listener below cannot be bound.
    Fd hold(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(65535);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failing to bind means someone else holds the port, which serves as well.
    bind(hold.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    // If the bind failed, the kernel gives this socket some other port, which does not disturb the
    // test.
    listen(hold.get(), 1);

    InetSocketAddress addr = {};
    addr.host = const_cast<char *>("127.0.0.1");
    addr.port = const_cast<char *>("65534");
    addr.has_to = true;
    // The range 65534 to 65535 moved by 1 would be 65535 to 65536. With the end held at 65535 one
    // port is left to try, so the expected message names a single port and not a range.
    addr.to = 65535;
    Error *err = nullptr;
    int fd = inet_listen_saddr(&addr, 1, &err);
    // The port actually bound is reported before closing; a wrap to 0 would show here as a port
    // picked by the kernel.
    if (fd >= 0) {
        ADD_FAILURE() << "listening on port " << port_of(local_of(fd).get());
        close(fd);
    }
    EXPECT_EQ(take_message(err),
              with_strerror("Failed to find an available port (127.0.0.1:65535)", EADDRINUSE));
}

TEST(SocketListenTest, PortOffsetErrors)
{
    // The check is on the sum, while the message quotes the port before the offset. 65530 + 6 is
    // 65536, one past the end, and 5 - 6 is -1, below zero. A null and an empty port count alike
    // as not given.
    struct {
        const char *port;
        int offset;
        const char *msg;
    } const cases[] = {
        { nullptr, 1, "port not specified" },
        { "", 1, "port not specified" },
        { "http", 1, "can't convert to a number: http" },
        { "80x", 1, "can't convert to a number: 80x" },
        { "65535", 1, "port 65535 out of range" },
        { "65536", 1, "port 65536 out of range" },
        { "65530", 6, "port 65530 out of range" },
        { "-5", 1, "port -5 out of range" },
        { "5", -6, "port 5 out of range" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        InetSocketAddress addr = {};
        addr.host = const_cast<char *>("127.0.0.1");
        addr.port = const_cast<char *>(c.port);
        Error *err = nullptr;
        EXPECT_EQ(inet_listen_saddr(&addr, c.offset, &err), -1);
        EXPECT_EQ(take_message(err), c.msg);
    }
}

// A numeric port past the last one is refused wherever an address is
// resolved, with or without an offset: the resolver would keep only its
// low 16 bits.
TEST(SocketAddressTest, PortPastTheLastIsRefused)
{
    // Cut to 16 bits the first three would become 0, 34463 and 35463, all of them usable. The last
    // is too large even for a 64-bit integer, so the range check must cope with overflow as well.
    for (const char *port : { "65536", "99999", "100999", "99999999999999999999999" }) {
        SCOPED_TRACE(port);
        // The port is quoted as written, not as a converted number, which matters for the value
        // that overflows.
        const std::string msg = std::string("port ") + port + " out of range";
        InetSocketAddress addr = {};
        addr.host = const_cast<char *>("127.0.0.1");
        addr.port = const_cast<char *>(port);
        Error *err = nullptr;
        EXPECT_EQ(inet_listen_saddr(&addr, 0, &err), -1);
        EXPECT_EQ(take_message(err), msg);
        EXPECT_EQ(inet_connect_saddr(&addr, &err), -1);
        EXPECT_EQ(take_message(err), msg);
    }
}

// A Python process that holds `count` consecutive loopback ports listening
// until it is stopped.
class PortHolder {
public:
    // Returns once the peer has printed its first port, or has ended without doing so. After a
    // successful start the ports are therefore already listening and tests need no delay.
    explicit PortHolder(int count)
    {
        // The kernel picks a starting port and the program tries to take count ports from there;
        // if one is in use, it drops them all and starts over. The spare 8 leave room for a test
        // to name a range that runs beyond the held ports. Printing the port is the ready signal,
        // and reading standard input keeps the process alive until that pipe closes.
        static const char program[] =
            "import socket, sys\n"
            "n = int(sys.argv[1])\n"
            "while True:\n"
            "    probe = socket.socket()\n"
            "    probe.bind(('127.0.0.1', 0))\n"
            "    base = probe.getsockname()[1]\n"
            "    probe.close()\n"
            "    if base + n + 8 > 65535:\n"
            "        continue\n"
            "    held = []\n"
            "    try:\n"
            "        for p in range(base, base + n):\n"
            "            s = socket.socket()\n"
            "            held.append(s)\n"
            "            s.bind(('127.0.0.1', p))\n"
            "            s.listen(1)\n"
            "    except OSError:\n"
            "        for s in held:\n"
            "            s.close()\n"
            "        continue\n"
            "    break\n"
            "print(base, flush=True)\n"
            "sys.stdin.read()\n";
        const std::string n = std::to_string(count);
        const char *argv[] = { PYTHON3, "-c", program, n.c_str(), nullptr };
        GError *gerr = nullptr;
        int out_fd = -1;
        // Not reaping keeps the process a direct child of this one, which the waitpid() in the
        // destructor depends on.
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                      nullptr, &pid_, &in_fd_, &out_fd, nullptr, &gerr)) {
            ADD_FAILURE() << "cannot run " PYTHON3 ": " << gerr->message;
            g_error_free(gerr);
            // base_ is still -1 here, so the tests stop at their check of base().
            return;
        }
        FILE *out = fdopen(out_fd, "r");
        // Blocks until the peer prints its line. If the peer dies first, the pipe ends, nothing is
        // converted and base_ is set to -1.
        if (fscanf(out, "%d", &base_) != 1) {
            base_ = -1;
        }
        // Closes out_fd too, as the stream took it over. The peer prints nothing more after its
        // one line.
        fclose(out);
    }

    // The order matters: the peer waits for the end of its input, so waiting for it before closing
    // the pipe would block forever. Once waitpid() has returned, the peer has exited and its ports
    // are released.
    ~PortHolder()
    {
        if (in_fd_ >= 0) {
            close(in_fd_);  // ends the peer's read
        }
        if (pid_ > 0) {
            int status;
            waitpid(pid_, &status, 0);
        }
    }

    // The first held port, or -1 when the peer did not start.
    int base() const { return base_; }

private:
    GPid pid_ = 0;
    int in_fd_ = -1;
    int base_ = -1;
};

TEST(SocketListenTest, RangeSkipsPortsHeldByAnotherProcess)
{
    constexpr int kHeld = 3;
    PortHolder peer(kHeld);
    const int base = peer.base();
    ASSERT_GT(base, 0);
    // The peer still holds its ports: a plain listen on the first one fails.
    std::string msg;
    EXPECT_EQ(listen_on("127.0.0.1:" + std::to_string(base), &msg), -1);
    EXPECT_EQ(msg, with_strerror("Failed to find an available port (127.0.0.1:" +
                                  std::to_string(base) + ")",
                                 EADDRINUSE));

    // With base 40000 the peer holds 40000 to 40002 and the range runs to 40007. That leaves five
    // candidates, so the test still passes if some other program has one of them, and for the same
    // reason no exact port is expected.
    const int last = base + kHeld + 4;
    Fd s(listen_on("127.0.0.1:" + std::to_string(base) + ",to=" + std::to_string(last)));
    ASSERT_GE(s.get(), 0);
    const int got = port_of(local_of(s.get()).get());
    EXPECT_GE(got, base + kHeld);
    EXPECT_LE(got, last);
}

TEST(SocketListenTest, RangeAllTakenFindsNoPort)
{
    constexpr int kHeld = 6;
    PortHolder peer(kHeld);
    const int base = peer.base();
    ASSERT_GT(base, 0);
    std::string msg;
    // Cleared so that a value left by an earlier call cannot satisfy the errno check.
    errno = 0;
    EXPECT_EQ(listen_on("127.0.0.1:" + std::to_string(base) + ",to=" +
                            std::to_string(base + kHeld - 1),
                        &msg),
              -1);
    EXPECT_EQ(errno, EADDRINUSE);
    // For a range the message names its first and last port, here base and base + 5, which are
    // exactly the ports held. A single port is reported without the dash.
    EXPECT_EQ(msg, with_strerror("Failed to find an available port (127.0.0.1:" +
                                  std::to_string(base) + "-" + std::to_string(base + kHeld - 1) +
                                  ")",
                                 EADDRINUSE));
}

TEST(SocketListenTest, WildcardIPv6SettlesForIPv6WhenIPv4PortIsTaken)
{
    // The peer listens on IPv4 loopback only. An IPv6 wildcard socket that also takes IPv4
    // conflicts with it, while one limited to IPv6 does not.
    PortHolder peer(1);
    const int port = peer.base();
    ASSERT_GT(port, 0);
    Fd s(listen_on("[::]:" + std::to_string(port)));
    ASSERT_GE(s.get(), 0);
    // Starts as the opposite of the expected value, so the check depends on what the kernel
    // writes.
    int v6only = 0;
    socklen_t len = sizeof(v6only);
    ASSERT_EQ(getsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
    EXPECT_EQ(v6only, 1);
    AddressPtr local = local_of(s.get());
    ASSERT_TRUE(local);
    EXPECT_STREQ(local->u.inet.host, "::");
    EXPECT_EQ(port_of(local.get()), port);
}

// With no descriptor left, every address of a range fails at its first
// port and the listener reports that no socket could be made.
TEST(SocketListenTest, NoSocketAtAllIsReportedAsSuch)
{
    const int port = free_port(SOCK_STREAM);
    AddressPtr addr = parse("127.0.0.1:" + std::to_string(port) + ",to=" +
                            std::to_string(port + 3));
    ASSERT_TRUE(addr);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open() returns the lowest free number, so every descriptor below this one is in use.
    Fd probe(open("/dev/null", O_RDONLY));
    ASSERT_GE(probe.get(), 0);
    // Descriptors stop just below the lowest free one.
    struct rlimit low = saved;
    // The limit is one more than the highest number allowed. If probe got 7, the limit becomes 7:
    // numbers 0 to 6 are taken and 7 may not be used, so the next socket() fails with EMFILE.
    low.rlim_cur = static_cast<rlim_t>(probe.get());
    probe.reset();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Error *err = nullptr;
    int fd = socket_listen(addr.get(), &err);
    // Saved at once, because the calls that follow may change errno.
    int saved_errno = errno;
    // Put back before the result is checked, so that an early return cannot leave the rest of the
    // program short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(saved_errno, EMFILE);
    EXPECT_EQ(take_message(err), with_strerror("Failed to create a socket", EMFILE));
}

// ---------------------------------------------------------------------------
// Descriptors passed by name

TEST(SocketFdTest, NumberedSocketIsHandedBack)
{
    Fd listener(listen_on("127.0.0.1:0"));
    ASSERT_GE(listener.get(), 0);
    const std::string text = "fd:" + std::to_string(listener.get());
    AddressPtr addr = parse(text);
    ASSERT_TRUE(addr);
    // The very same number comes back, not a duplicate. It is not put in a second Fd, as listener
    // still owns it and would close it again.
    EXPECT_EQ(socket_listen(addr.get(), &error_abort), listener.get());
    // A descriptor address is handed back as it is, even for a listening socket; no connection is
    // made.
    EXPECT_EQ(socket_connect(addr.get(), &error_abort), listener.get());
}

TEST(SocketFdTest, BadNumbersAndNonSockets)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Only the write end is owned here. The read end is passed by number below and is closed by
    // the refusal, so owning it as well would close it twice.
    Fd keep(p[1]);
    // Text that is not wholly a number gives EINVAL, and a number too large for a descriptor gives
    // ERANGE. The last row is a valid open descriptor that is merely of the wrong kind.
    struct {
        std::string name;
        std::string msg;
    } const cases[] = {
        { "abc", with_strerror("Unable to parse FD number abc", EINVAL) },
        { "5x", with_strerror("Unable to parse FD number 5x", EINVAL) },
        { "99999999999", with_strerror("Unable to parse FD number 99999999999", ERANGE) },
        { std::to_string(p[0]), "File descriptor '" + std::to_string(p[0]) + "' is not a socket" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SocketAddress addr = {};
        addr.type = SOCKET_ADDRESS_TYPE_FD;
        addr.u.fd.str = const_cast<char *>(c.name.c_str());
        Error *err = nullptr;
        EXPECT_EQ(socket_connect(&addr, &err), -1);
        EXPECT_EQ(take_message(err), c.msg);
    }
    // The descriptor that was not a socket has been closed.
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
    // EBADF shows that the number is no longer open, and not that fcntl() failed for some other
    // reason.
    EXPECT_EQ(errno, EBADF);
}

TEST(SocketFdTest, DuringAMonitorCommandTheNameIsTheMonitors)
{
    Fd listener(listen_on("127.0.0.1:0"));
    ASSERT_GE(listener.get(), 0);
    const std::string number = std::to_string(listener.get());
    CaptureMonitor mon;
    // The previous monitor is kept and put back at the end. Only EXPECT checks stand in between,
    // since an ASSERT would return from the test with mon still current.
    Monitor *old = monitor_set_cur(mon.get());
    // The second name is the number of a socket that is really open. With a monitor current it is
    // looked up as a name like any other and not found, so the client cannot reach descriptors by
    // number.
    for (const std::string &name : { std::string("netfd"), number }) {
        SocketAddress addr = {};
        addr.type = SOCKET_ADDRESS_TYPE_FD;
        addr.u.fd.str = const_cast<char *>(name.c_str());
        Error *err = nullptr;
        EXPECT_EQ(socket_listen(&addr, &err), -1);
        EXPECT_EQ(take_message(err), "File descriptor named '" + name + "' has not been found");
    }
    // A descriptor the client stored under the name is taken out.
    auto *named = g_new0(MonFd, 1);
    named->name = g_strdup("netfd");
    // Ownership moves into the monitor's entry and comes back through taken; otherwise listener
    // and taken would both close the same socket.
    named->fd = listener.release();
    ilist_insert_head<&MonFd::link>(&mon.get()->fds, named);
    SocketAddress addr = {};
    addr.type = SOCKET_ADDRESS_TYPE_FD;
    addr.u.fd.str = const_cast<char *>("netfd");
    Fd taken(socket_listen(&addr, &error_abort));
    EXPECT_EQ(std::to_string(taken.get()), number);
    // Looking up the name uses it up, so a second request for "netfd" would not find the
    // descriptor again.
    EXPECT_TRUE(ilist_empty(&mon.get()->fds));
    monitor_set_cur(old);
    EXPECT_TRUE(fd_is_socket(taken.get()));
}

TEST(SocketFdTest, FdIsSocket)
{
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_TRUE(fd_is_socket(s.get()));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(fd_is_socket(p[0]));
    close(p[0]);
    close(p[1]);
    EXPECT_FALSE(fd_is_socket(p[0]));
    EXPECT_FALSE(fd_is_socket(-1));
}

// ---------------------------------------------------------------------------
// Unix-domain and vsock addresses

// A directory of its own, removed with the files in it.
class SocketDir {
public:
    SocketDir()
    {
        // mkdtemp() replaces the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zyva-unix-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    ~SocketDir()
    {
        // The files go first because rmdir() removes only an empty directory. Names handed out but
        // not used make unlink() fail, which is ignored.
        for (const std::string &f : made_) {
            unlink(f.c_str());
        }
        rmdir(dir_.c_str());
    }
    // Creates no file. It builds a name and notes it for removal, so a test must get its names
    // here for the directory to be removable.
    std::string path(const char *name)
    {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }

private:
    std::string dir_;
    std::vector<std::string> made_;
};

AddressPtr unix_address(const std::string &path)
{
    return parse("unix:" + path);
}

TEST(SocketUnixTest, ListenConnectAndTheAddressesOfBothEnds)
{
    // Declared first so that it is destroyed last, after the sockets in it have been closed.
    SocketDir dir;
    const std::string path = dir.path("s");
    AddressPtr addr = unix_address(path);
    Fd listener(socket_listen(addr.get(), &error_abort));
    ASSERT_GE(listener.get(), 0);
    Fd client(socket_connect(addr.get(), &error_abort));
    ASSERT_GE(client.get(), 0);
    Fd server(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(server.get(), 0);
    ASSERT_EQ(write(client.get(), "hi", 2), 2);
    char buf[2];
    ASSERT_EQ(read(server.get(), buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");

    // Both records are of the Unix kind: the listener's bound path, and
    // the client's peer.
    for (auto [fd, remote] : {std::pair{listener.get(), false}, std::pair{client.get(), true}}) {
        Error *err = nullptr;
        AddressPtr got(remote ? socket_remote_address(fd, &err) : socket_local_address(fd, &err));
        ASSERT_TRUE(got) << take_message(err);
        EXPECT_EQ(got->type, SOCKET_ADDRESS_TYPE_UNIX);
        EXPECT_STREQ(got->u.z_unix.path, path.c_str());
    }
    // The client's own end is unnamed.
    AddressPtr own(socket_local_address(client.get(), &error_abort));
    ASSERT_TRUE(own);
    // An unnamed end still gives a record of the Unix kind, whose path is an empty string and not
    // null.
    EXPECT_STREQ(own->u.z_unix.path, "");

    // The legacy text's path ends at the first comma.
    Fd legacy(unix_connect((path + ",server").c_str(), &error_abort));
    EXPECT_GE(legacy.get(), 0);
}

TEST(SocketUnixTest, AnOldSocketFileIsReplacedAnyOtherFileIsNot)
{
    SocketDir dir;
    const std::string path = dir.path("s");
    AddressPtr addr = unix_address(path);
    // A socket left behind by an earlier listener.
    int first = socket_listen(addr.get(), &error_abort);
    ASSERT_GE(first, 0);
    // A plain close leaves the file in place; the next check confirms that, or the second listen
    // would have nothing to replace.
    close(first);
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    Fd again(socket_listen(addr.get(), &error_abort));
    ASSERT_GE(again.get(), 0);
    // Connecting shows that the path leads to the new listener and not to the dead file of the
    // first.
    Fd client(socket_connect(addr.get(), &error_abort));
    EXPECT_GE(client.get(), 0);

    const std::string plain = dir.path("file");
    ASSERT_TRUE(g_file_set_contents(plain.c_str(), "keep", 4, nullptr));
    AddressPtr on_file = unix_address(plain);
    Error *err = nullptr;
    EXPECT_EQ(socket_listen(on_file.get(), &err), -1);
    EXPECT_EQ(take_message(err),
              with_strerror("Failed to bind socket to " + plain, EADDRINUSE));
    g_autofree char *kept = nullptr;
    ASSERT_TRUE(g_file_get_contents(plain.c_str(), &kept, nullptr, nullptr));
    // The content is compared because a file removed and created anew would also exist.
    EXPECT_STREQ(kept, "keep");
}

TEST(SocketUnixTest, AListenerFileGoesWhenTheProcessExitsWithoutClosingIt)
{
    SocketDir dir;
    const std::string path = dir.path("s");
    AddressPtr addr = unix_address(path);
    // A process that binds and ends through exit(), as a failed start-up does.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // exit() runs the exit-time code that removes the file; _exit() would skip it. Status 1
        // means that the child listened and saw the file, 2 that it did not, so the missing file
        // checked later really was there once.
        exit(socket_listen(addr.get(), nullptr) >= 0 && access(path.c_str(), F_OK) == 0 ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A child that exits leaves the listener of its parent in place.
    Fd listener(socket_listen(addr.get(), &error_abort));
    ASSERT_GE(listener.get(), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child has a copy of everything the parent knows about its listener and runs the same
        // exit-time code, which must not remove a file that belongs to another process.
        exit(0);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    Fd client(socket_connect(addr.get(), &error_abort));
    EXPECT_GE(client.get(), 0);
}

TEST(SocketUnixTest, RefusalsOfPathsAndOfTheOtherKinds)
{
    SocketDir dir;
    struct sockaddr_un su;
    // One byte of sun_path is left for the terminating null. With the 108 bytes of Linux this is
    // 107 characters, so the two refused paths have 108 and 109.
    const std::string longest(sizeof(su.sun_path) - 1, 'x');
    const std::string too_long = longest + "x";
    Error *err = nullptr;
    for (const std::string &p : {too_long, "/" + too_long}) {
        AddressPtr addr = unix_address(p);
        EXPECT_EQ(socket_listen(addr.get(), &err), -1);
        EXPECT_EQ(take_message(err), "UNIX socket path '" + p + "' is too long");
        EXPECT_EQ(socket_connect(addr.get(), &err), -1);
        EXPECT_EQ(take_message(err), "UNIX socket path '" + p + "' is too long");
    }
    const std::string nobody = dir.path("nobody");
    EXPECT_EQ(unix_connect(nobody.c_str(), &err), -1);
    // dir.path() only made up the name, so nothing exists there and the connect fails with ENOENT.
    EXPECT_EQ(take_message(err), with_strerror("Failed to connect socket " + nobody, ENOENT));
    AddressPtr addr = unix_address(nobody);
    EXPECT_EQ(socket_dgram(addr.get(), nullptr, &err), -1);
    EXPECT_EQ(take_message(err), "socket type unsupported for datagram");

    SocketAddress vsock = {};
    // Built by hand because the parser already refuses a "vsock:" text, and these checks are about
    // connecting and listening.
    vsock.type = SOCKET_ADDRESS_TYPE_VSOCK;
    vsock.u.vsock.cid = const_cast<char *>("3");
    vsock.u.vsock.port = const_cast<char *>("1234");
    EXPECT_EQ(socket_connect(&vsock, &err), -1);
    EXPECT_EQ(take_message(err), "socket family AF_VSOCK unsupported");
    EXPECT_EQ(socket_listen(&vsock, &err), -1);
    EXPECT_EQ(take_message(err), "socket family AF_VSOCK unsupported");
}

// ---------------------------------------------------------------------------
// Datagram sockets

TEST(SocketDgramTest, PairExchangesDatagrams)
{
    // Chosen before socket b exists, since a must be given its peer's port when it is created.
    const int port_b = free_port(SOCK_DGRAM);
    AddressPtr to_b = parse("127.0.0.1:" + std::to_string(port_b));
    ASSERT_TRUE(to_b);
    // No local address: any address (which the connect narrows to the
    // route's source), a port the kernel picks.
    Fd a(socket_dgram(to_b.get(), nullptr, &error_abort));
    ASSERT_GE(a.get(), 0);
    AddressPtr a_local = local_of(a.get());
    ASSERT_TRUE(a_local);
    EXPECT_STREQ(a_local->u.inet.host, "127.0.0.1");
    EXPECT_GT(port_of(a_local.get()), 0);
    AddressPtr a_remote = remote_of(a.get());
    EXPECT_EQ(port_of(a_remote.get()), port_b);

    // The port of a was picked by the kernel, so it has to be read back before b can be pointed at
    // it.
    AddressPtr to_a = parse(std::string("127.0.0.1:") + a_local->u.inet.port);
    AddressPtr b_local = parse("127.0.0.1:" + std::to_string(port_b));
    ASSERT_TRUE(to_a && b_local);
    Fd b(socket_dgram(to_a.get(), b_local.get(), &error_abort));
    ASSERT_GE(b.get(), 0);
    AddressPtr b_bound = local_of(b.get());
    EXPECT_STREQ(b_bound->u.inet.host, "127.0.0.1");
    EXPECT_EQ(port_of(b_bound.get()), port_b);

    char buf[16] = {};
    // Sent only after b is bound; earlier there would be no receiver on that port.
    ASSERT_EQ(send(a.get(), "ping", 4, 0), 4);
    ASSERT_EQ(recv(b.get(), buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(send(b.get(), "pong!", 5, 0), 5);
    // The buffer is larger than the message, and recv() returns the length of one datagram, so 5
    // also shows that the message arrived whole and alone.
    ASSERT_EQ(recv(a.get(), buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf, 5), "pong!");
}

TEST(SocketDgramTest, EmptyRemoteHostIsLocalhost)
{
    AddressPtr remote = parse(":9,ipv4");
    ASSERT_TRUE(remote);
    // Connecting a datagram socket only records the peer and sends nothing, so no receiver is
    // needed on the port. The ipv4 flag fixes the family, as localhost could resolve to an IPv6
    // address too.
    Fd s(socket_dgram(remote.get(), nullptr, &error_abort));
    ASSERT_GE(s.get(), 0);
    AddressPtr peer = remote_of(s.get());
    ASSERT_TRUE(peer);
    EXPECT_STREQ(peer->u.inet.host, "127.0.0.1");
    EXPECT_EQ(port_of(peer.get()), 9);
}

TEST(SocketDgramTest, Errors)
{
    InetSocketAddress remote = {};
    remote.host = const_cast<char *>("127.0.0.1");
    SocketAddress raddr = {};
    raddr.type = SOCKET_ADDRESS_TYPE_INET;
    raddr.u.inet = remote;
    Error *err = nullptr;
    // The cast gives both list items the same type; a bare nullptr beside a string literal would
    // not let the list type be deduced.
    for (const char *port : { static_cast<const char *>(nullptr), "" }) {
        raddr.u.inet.port = const_cast<char *>(port);
        EXPECT_EQ(socket_dgram(&raddr, nullptr, &err), -1);
        EXPECT_EQ(take_message(err), "remote port not specified");
    }

    raddr.u.inet.port = const_cast<char *>("9");
    // The kind of address is what gets refused, so it does not matter whether descriptor 3 is
    // open.
    AddressPtr fd_local = parse("fd:3");
    ASSERT_TRUE(fd_local);
    EXPECT_EQ(socket_dgram(&raddr, fd_local.get(), &err), -1);
    EXPECT_EQ(take_message(err), "socket type unsupported for datagram");

    // A local port that cannot be resolved.
    AddressPtr bad_local = parse("127.0.0.1:no-such-service-zyva");
    ASSERT_TRUE(bad_local);
    EXPECT_EQ(socket_dgram(&raddr, bad_local.get(), &err), -1);
    std::string msg = take_message(err);
    EXPECT_EQ(msg.rfind("address resolution failed for 127.0.0.1:no-such-service-zyva: ", 0), 0u)
        << msg;

    // A local address of the other family cannot be bound.
    AddressPtr v6_local = parse("[::1]:0");
    ASSERT_TRUE(v6_local);
    EXPECT_EQ(socket_dgram(&raddr, v6_local.get(), &err), -1);
    msg = take_message(err);
    // The remote address is IPv4, so the lookup of the local one is expected to fail for an IPv6
    // host, before any bind is tried.
    EXPECT_EQ(msg.rfind("address resolution failed for ::1:0: ", 0), 0u) << msg;

    // A local port that is taken.
    Fd taken(socket(AF_INET, SOCK_DGRAM, 0));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    AddressPtr taken_addr = local_of(taken.get());
    ASSERT_TRUE(taken_addr);
    // A record read back from a socket is itself a valid local address, which gives the exact port
    // that taken holds.
    EXPECT_EQ(socket_dgram(&raddr, taken_addr.get(), &err), -1);
    EXPECT_EQ(take_message(err), "Failed to bind socket");
    EXPECT_EQ(errno, EADDRINUSE);
}

// ---------------------------------------------------------------------------
// Addresses of a socket

TEST(SocketAddressTest, HostAddressesBecomeNumericRecords)
{
    struct sockaddr_storage ss = {};
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(8080);
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &sin->sin_addr), 1);
    // The length passed is that of the family's own structure, not of the larger storage around
    // it.
    AddressPtr v4(socket_sockaddr_to_address(&ss, sizeof(*sin), &error_abort));
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(v4->u.inet.host, "192.0.2.7");
    EXPECT_STREQ(v4->u.inet.port, "8080");
    EXPECT_TRUE(v4->u.inet.has_ipv4 && v4->u.inet.ipv4);
    EXPECT_FALSE(v4->u.inet.has_ipv6 || v4->u.inet.has_to || v4->u.inet.has_numeric);

    // Cleared so that no bytes of the IPv4 address remain in the IPv6 one, where they could end up
    // in its other members.
    ss = {};
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    // The highest port; handled as a signed 16-bit value it would come out as -1.
    sin6->sin6_port = htons(65535);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::5", &sin6->sin6_addr), 1);
    AddressPtr v6(socket_sockaddr_to_address(&ss, sizeof(*sin6), &error_abort));
    ASSERT_TRUE(v6);
    EXPECT_STREQ(v6->u.inet.host, "2001:db8::5");
    EXPECT_STREQ(v6->u.inet.port, "65535");
    EXPECT_TRUE(v6->u.inet.has_ipv6 && v6->u.inet.ipv6);
    EXPECT_FALSE(v6->u.inet.has_ipv4);

    // A length too short for the family cannot be formatted.
    Error *err = nullptr;
    // ss still holds the IPv6 address, but 4 bytes cover no more than its family and port.
    EXPECT_EQ(socket_sockaddr_to_address(&ss, 4, &err), nullptr);
    EXPECT_EQ(take_message(err).rfind("Cannot format numeric socket address: ", 0), 0u);

    ss = {};
    // A family the host defines but the conversion does not handle. The message gives its number,
    // so the expected text is built from the constant.
    ss.ss_family = AF_APPLETALK;
    EXPECT_EQ(socket_sockaddr_to_address(&ss, sizeof(ss), &err), nullptr);
    EXPECT_EQ(take_message(err), "socket family " + std::to_string(AF_APPLETALK) + " unsupported");
}

TEST(SocketAddressTest, QueriesOfUnboundOrClosedSockets)
{
    Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
    Error *err = nullptr;
    EXPECT_EQ(socket_remote_address(unconnected.get(), &err), nullptr);
    EXPECT_EQ(take_message(err), with_strerror("Unable to query remote socket address", ENOTCONN));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    // The read end of a pipe is a valid descriptor but not a socket, so the query fails with
    // ENOTSOCK and not with EBADF.
    EXPECT_EQ(socket_local_address(p[0], &err), nullptr);
    EXPECT_EQ(take_message(err), with_strerror("Unable to query local socket address", ENOTSOCK));
    close(p[0]);
}

TEST(SocketAddressTest, ListenCleanupLeavesInetListenersAlone)
{
    Fd s(listen_on("127.0.0.1:0"));
    ASSERT_GE(s.get(), 0);
    socket_listen_cleanup(s.get(), &error_abort);
    // Cleaning up concerns the listener's file and not its descriptor, which stays open and is
    // closed by its owner.
    EXPECT_TRUE(fd_is_socket(s.get()));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Error *err = nullptr;
    socket_listen_cleanup(p[0], &err);
    EXPECT_EQ(take_message(err), with_strerror("Unable to query local socket address", ENOTSOCK));
    close(p[0]);
    close(p[1]);
}

// A Unix listener that arrived as a passed descriptor loses its file too.
TEST(SocketAddressTest, ListenCleanupRemovesTheFileOfAUnixListener)
{
    char dir[] = "/tmp/zyva-sock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/listener";
    Fd s(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_GE(s.get(), 0);
    struct sockaddr_un su = {};
    su.sun_family = AF_UNIX;
    g_strlcpy(su.sun_path, path.c_str(), sizeof(su.sun_path));
    // Bound directly and not through socket_listen(), so the cleanup has to learn the path from
    // the socket itself.
    ASSERT_EQ(bind(s.get(), reinterpret_cast<struct sockaddr *>(&su), sizeof(su)), 0);
    ASSERT_EQ(listen(s.get(), 1), 0);

    socket_listen_cleanup(s.get(), &error_abort);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // Already gone: not an error.
    socket_listen_cleanup(s.get(), &error_abort);

    // An unnamed Unix socket has no file to remove.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends of a pair have an empty path, and error_abort here means that this must not be
    // treated as a failed removal.
    socket_listen_cleanup(pair[0], &error_abort);
    close(pair[0]);
    close(pair[1]);
    rmdir(dir);
}

TEST(SocketAddressTest, FlattenCopiesTheWrappedMember)
{
    EXPECT_EQ(socket_address_flatten(nullptr), nullptr);

    struct {
        SocketAddressLegacyKind kind;
        SocketAddressType type;
    } const cases[] = {
        { SOCKET_ADDRESS_LEGACY_KIND_INET, SOCKET_ADDRESS_TYPE_INET },
        { SOCKET_ADDRESS_LEGACY_KIND_UNIX, SOCKET_ADDRESS_TYPE_UNIX },
        { SOCKET_ADDRESS_LEGACY_KIND_VSOCK, SOCKET_ADDRESS_TYPE_VSOCK },
        { SOCKET_ADDRESS_LEGACY_KIND_FD, SOCKET_ADDRESS_TYPE_FD },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // Allocated piece by piece on the heap, strings included, because the whole tree is freed
        // by zapi_free_SocketAddressLegacy() below.
        auto *legacy = g_new0(SocketAddressLegacy, 1);
        legacy->type = c.kind;
        switch (c.kind) {
        case SOCKET_ADDRESS_LEGACY_KIND_INET:
            legacy->u.inet.data = g_new0(InetSocketAddress, 1);
            legacy->u.inet.data->host = g_strdup("::1");
            legacy->u.inet.data->port = g_strdup("22");
            legacy->u.inet.data->has_to = true;
            legacy->u.inet.data->to = 30;
            legacy->u.inet.data->has_ipv6 = legacy->u.inet.data->ipv6 = true;
            break;
        case SOCKET_ADDRESS_LEGACY_KIND_UNIX:
            legacy->u.z_unix.data = g_new0(UnixSocketAddress, 1);
            legacy->u.z_unix.data->path = g_strdup("/run/s");
            break;
        case SOCKET_ADDRESS_LEGACY_KIND_VSOCK:
            legacy->u.vsock.data = g_new0(VsockSocketAddress, 1);
            legacy->u.vsock.data->cid = g_strdup("3");
            legacy->u.vsock.data->port = g_strdup("1024");
            break;
        // Stands for the descriptor kind, the one row without a case of its own; the switch on the
        // flat type does the same.
        default:
            legacy->u.fd.data = g_new0(String, 1);
            legacy->u.fd.data->str = g_strdup("netfd");
            break;
        }
        AddressPtr flat(socket_address_flatten(legacy));
        // The copy shares nothing with the source.
        zapi_free_SocketAddressLegacy(legacy);
        // The source is gone by now, so the comparisons below read strings that must belong to the
        // copy alone.
        ASSERT_TRUE(flat);
        ASSERT_EQ(flat->type, c.type);
        switch (c.type) {
        case SOCKET_ADDRESS_TYPE_INET:
            EXPECT_STREQ(flat->u.inet.host, "::1");
            EXPECT_STREQ(flat->u.inet.port, "22");
            EXPECT_TRUE(flat->u.inet.has_to);
            EXPECT_EQ(flat->u.inet.to, 30);
            EXPECT_TRUE(flat->u.inet.has_ipv6 && flat->u.inet.ipv6);
            // An option absent in the source must stay absent in the copy, not appear as present
            // with the value false.
            EXPECT_FALSE(flat->u.inet.has_ipv4);
            break;
        case SOCKET_ADDRESS_TYPE_UNIX:
            EXPECT_STREQ(flat->u.z_unix.path, "/run/s");
            break;
        case SOCKET_ADDRESS_TYPE_VSOCK:
            EXPECT_STREQ(flat->u.vsock.cid, "3");
            EXPECT_STREQ(flat->u.vsock.port, "1024");
            break;
        default:
            EXPECT_STREQ(flat->u.fd.str, "netfd");
            break;
        }
    }
}

} // namespace
