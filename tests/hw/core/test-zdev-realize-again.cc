// A management client that unrealizes a device and realizes it again, on
// q35 and on the Xbox, for every device type the program lists as
// creatable: the program run as a user runs it, the device driven over the
// test protocol, the requests sent over the machine protocol.  Each
// realized=false either is refused with a message, or is followed by a
// realized=true that succeeds; either way the device still answers, the
// program still answers and ends when asked, and nothing aborts, hangs or
// complains on standard error.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zobject.h"

namespace {

using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr int WAIT_MS = 30000;
// A PCI slot that neither board uses; a second one for a device's helper.
constexpr int SLOT = 0x10;
constexpr const char *SLOT_PROP = ",addr=0x10";
constexpr int DEVFN = SLOT << 3;

// One device type as "-device help" lists it.
struct ListedType {
    std::string name;
    std::string bus; // empty for a device without a bus
};

// Every creatable type, read from the program itself so that a new type is
// covered without a change here.
std::vector<ListedType> listed_types()
{
    std::vector<ListedType> types;
    FILE *p = popen(ZYVA_BINARY " -device help 2>&1", "r");
    if (!p) {
        return types;
    }
    char line[512];
    while (fgets(line, sizeof(line), p)) {
        std::string_view l(line);
        if (l.rfind("name \"", 0) != 0) {
            continue;
        }
        l.remove_prefix(6);
        const size_t end = l.find('"');
        if (end == std::string_view::npos) {
            continue;
        }
        ListedType t{std::string(l.substr(0, end)), ""};
        const size_t bus = l.find(", bus ");
        if (bus != std::string_view::npos) {
            std::string_view b = l.substr(bus + 6);
            t.bus = std::string(b.substr(0, b.find_first_of(",\n")));
        }
        types.push_back(t);
    }
    pclose(p);
    return types;
}

enum Board { Q35, XBOX };

// What a type needs beyond "-device TYPE,id=d", or why it cannot be tried
// alone.  A type without a row is created bare.
struct Needs {
    const char *type;
    const char *before; // options ahead of the device (back-ends, a bus for it)
    const char *props;  // the device's own properties
    const char *skip_q35;
    const char *skip_xbox;
};

constexpr const char *VIRTIO_BUS_TAKEN =
    "a virtio bus holds one device, and each transport of these boards brings its own";
constexpr const char *NO_ISA_DMA = "neither board has the ISA DMA controller a floppy needs";

constexpr Needs needs[] = {
    {"pci-bridge", "", ",chassis_nr=1", nullptr, nullptr},
    {"pci-bridge-seat", "", ",chassis_nr=1", nullptr, nullptr},
    {"ide-hd", "-drive if=none,id=dr,file=disk.img,format=raw", ",drive=dr", nullptr, nullptr},
    {"ide-drive", "-drive if=none,id=dr,file=disk.img,format=raw", ",drive=dr", nullptr, nullptr},
    {"scsi-hd", "-drive if=none,id=dr,file=disk.img,format=raw", ",drive=dr", nullptr, nullptr},
    {"scsi-disk", "-drive if=none,id=dr,file=disk.img,format=raw", ",drive=dr", nullptr, nullptr},
    {"virtio-blk-pci", "-drive if=none,id=dr,file=disk.img,format=raw", ",drive=dr", nullptr,
     nullptr},
    {"virtio-crypto-pci", "-object cryptodev-backend-builtin,id=c0", ",cryptodev=c0", nullptr,
     nullptr},
    {"isa-serial", "-chardev null,id=ch", ",chardev=ch", nullptr, nullptr},
    {"isa-parallel", "-chardev null,id=ch", ",chardev=ch", nullptr, nullptr},
    {"isa-debugcon", "-chardev null,id=ch", ",chardev=ch", nullptr, nullptr},
    {"virtconsole", "-chardev null,id=ch", ",chardev=ch", nullptr, nullptr},
    {"virtserialport", "-chardev null,id=ch", ",chardev=ch", nullptr, nullptr},
    {"loader", "", ",addr=0x1000,data=0x12345678,data-len=4", nullptr, nullptr},
    {"pc-dimm", "-object memory-backend-ram,id=m1,size=64M", ",memdev=m1", nullptr, nullptr},
    {"nvdimm", "-object memory-backend-ram,id=m1,size=64M", ",memdev=m1", nullptr, nullptr},
    {"at24c-eeprom", "", ",address=0x50,rom-size=256", "the board has no I2C bus", nullptr},
    {"intel-iommu", "", "", nullptr, "the IOMMU is for the PC boards"},
    {"floppy", "", "", NO_ISA_DMA, NO_ISA_DMA},
    {"isa-fdc", "", "", NO_ISA_DMA, NO_ISA_DMA},
};

// A bus for the devices that plug into one the board lacks.
struct BusHost {
    const char *bus;
    const char *q35;
    const char *xbox;
};

constexpr BusHost bus_hosts[] = {
    {"usb-bus", "-device pci-ohci,addr=0x11", ""},
    {"SCSI", "-device virtio-scsi-pci,addr=0x11", "-device virtio-scsi-pci,addr=0x11"},
    {"virtio-serial-bus", "-device virtio-serial-pci,addr=0x11",
     "-device virtio-serial-pci,addr=0x11"},
};

struct Case {
    Board board;
    ListedType type;
    std::string args; // what goes after the board's options
    std::string skip; // why the type is not tried alone, empty when it is
};

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const ListedType &t : listed_types()) {
        for (Board board : {Q35, XBOX}) {
            Case c{board, t, "", ""};
            const Needs *need = nullptr;
            for (const Needs &n : needs) {
                if (t.name == n.type) {
                    need = &n;
                }
            }
            const char *skip = need ? (board == Q35 ? need->skip_q35 : need->skip_xbox) : nullptr;
            if (skip) {
                c.skip = skip;
            } else if (t.bus == "virtio-bus") {
                c.skip = VIRTIO_BUS_TAKEN;
            }
            std::string before = need ? need->before : "";
            for (const BusHost &h : bus_hosts) {
                if (t.bus == h.bus) {
                    before += std::string(" ") + (board == Q35 ? h.q35 : h.xbox);
                }
            }
            std::string device = t.name + ",id=d" + (need ? need->props : "");
            if (t.bus == "PCI") {
                device += SLOT_PROP;
            }
            // A CPU takes the PC's free CPU slot; the Xbox has only its own.
            if (t.name.ends_with("-i386-cpu")) {
                if (board == XBOX) {
                    c.skip = "the Xbox has one CPU slot, taken by the board's own CPU";
                }
                before += " -smp 1,maxcpus=2";
                device += ",apic-id=1";
            }
            c.args = before + " -device " + device;
            cases.push_back(c);
        }
    }
    return cases;
}

// One machine-protocol connection; every read is bounded.
class ZmpClient {
public:
    ~ZmpClient()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Connects to the program's socket path and negotiates.
    bool open(const std::string &path)
    {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path)) {
            ADD_FAILURE() << "socket path too long: " << path;
            return false;
        }
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        for (;;) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
                break;
            }
            close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no machine-protocol socket at " << path;
                return false;
            }
            poll(nullptr, 0, 20);
        }
        if (line().find("\"ZMP\"") == std::string::npos) {
            ADD_FAILURE() << "no greeting";
            return false;
        }
        return request("{\"execute\": \"zmp_capabilities\"}") == "{\"return\": {}}";
    }

    // The reply to one request (events are passed over), "" when none came.
    std::string request(const std::string &json)
    {
        const std::string out = json + "\n";
        if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) {
            ADD_FAILURE() << "request lost: " << json;
            return "";
        }
        for (;;) {
            std::string reply = line();
            if (reply.empty() || reply.find("\"event\"") == std::string::npos) {
                return reply;
            }
        }
    }

private:
    std::string line()
    {
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') {
                    l.pop_back();
                }
                return l;
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) {
                ADD_FAILURE() << "no reply in " << WAIT_MS / 1000 << " s";
                return "";
            }
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                ADD_FAILURE() << "the machine-protocol connection ended";
                return "";
            }
            buf_.append(chunk, size_t(n));
        }
    }

    int fd_ = -1;
    std::string buf_;
};

// What one reply said: a return, or an error with its message.
struct Reply {
    bool ok = false;
    bool error = false;
    std::string desc;
    bool value = false; // a boolean return
};

Reply parse_reply(const std::string &text)
{
    Reply r;
    ZObject *obj = zobject_from_json(text.c_str(), nullptr);
    ZDict *dict = zobject_to<ZDict>(obj);
    if (dict && zdict_haskey(dict, "return")) {
        r.ok = true;
        if (ZBool *b = zobject_to<ZBool>(zdict_get(dict, "return"))) {
            r.value = zbool_get_bool(b);
        }
    } else if (ZDict *err = dict ? zobject_to<ZDict>(zdict_get(dict, "error")) : nullptr) {
        r.error = true;
        const char *desc = zdict_get_str(err, "desc");
        r.desc = desc ? desc : "";
    }
    zobject_unref(obj);
    return r;
}

std::string set_realized(bool value)
{
    return std::string("{\"execute\": \"zom-set\", \"arguments\": {\"path\": "
                       "\"/machine/peripheral/d\", \"property\": \"realized\", \"value\": ") +
           (value ? "true" : "false") + "}}";
}

constexpr const char *GET_REALIZED =
    "{\"execute\": \"zom-get\", \"arguments\": {\"path\": \"/machine/peripheral/d\", "
    "\"property\": \"realized\"}}";

// What the program must never print, whatever was asked of it.
constexpr std::string_view complaints[] = {
    "CRITICAL", "assertion", "Assertion", "ERROR:", "runtime error", "Sanitizer", "Bail out",
};

// Names a case in failure messages instead of its bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << (c.board == Q35 ? "q35: " : "xbox: ") << c.args;
}

class RealizeAgain : public ::testing::TestWithParam<Case> {};

TEST_P(RealizeAgain, IsRefusedOrLeavesTheDeviceWorking)
{
    const Case &c = GetParam();
    if (!c.skip.empty()) {
        GTEST_SKIP() << c.skip;
    }
    TempDir dir("realize-again");
    ASSERT_TRUE(zyva_test::write_file(dir.path("bios.bin"), std::string(65536, '\xf4')));
    ASSERT_TRUE(zyva_test::write_file(dir.path("flash.bin"), std::string(256 << 10, '\xf4')));
    ASSERT_TRUE(zyva_test::write_file(dir.path("disk.img"), std::string(1 << 20, '\0')));
    const std::string board = c.board == Q35
                                  ? "-machine q35 -m 128M,slots=2,maxmem=1G -bios bios.bin"
                                  : "-machine xbox -bios flash.bin";
    ZtestMachine m;
    ASSERT_TRUE(m.start(dir.dir(), board + " -zmp unix:z.sock,server=on,wait=off " + c.args))
        << c.args;
    ZmpClient zmp;
    ASSERT_TRUE(zmp.open(dir.path("z.sock")));
    const bool pci = c.type.bus == "PCI";
    const uint32_t id = pci ? m.pci_read(DEVFN, 0, 4) : 0;
    if (pci) {
        ASSERT_NE(id, 0xffffffffu) << "the device is not at slot " << SLOT;
    }

    const std::string down = zmp.request(set_realized(false));
    const Reply r = parse_reply(down);
    ASSERT_TRUE(r.ok || r.error) << down;
    if (r.error) {
        EXPECT_FALSE(r.desc.empty()) << down;
    } else {
        const std::string up = zmp.request(set_realized(true));
        EXPECT_TRUE(parse_reply(up).ok) << "realized=true after an accepted realized=false: " << up;
    }
    const Reply now = parse_reply(zmp.request(GET_REALIZED));
    EXPECT_TRUE(now.ok && now.value) << "the device is left unrealized";
    if (pci) {
        EXPECT_EQ(m.pci_read(DEVFN, 0, 4), id) << "its configuration space no longer answers";
    }
    EXPECT_TRUE(parse_reply(zmp.request("{\"execute\": \"query-status\"}")).ok);

    EXPECT_EQ(m.hang_up_and_wait(), 0) << "the program does not end when its harness goes";
    const std::string err = zyva_test::read_file(dir.path("stderr.txt"));
    for (std::string_view bad : complaints) {
        EXPECT_EQ(err.find(bad), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryType, RealizeAgain, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name =
                                 std::string(info.param.board == Q35 ? "Q35_" : "Xbox_") +
                                 info.param.type.name;
                             for (char &ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

} // namespace

namespace {

// A refused realized=false leaves the device removable: device_del still
// takes it (a SCSI disk, whose bus unplugs at once), and the program ends.
TEST(RealizeAgainRemoval, ARefusedDeviceIsStillRemovedByDeviceDel)
{
    TempDir dir("realize-again-del");
    ASSERT_TRUE(zyva_test::write_file(dir.path("flash.bin"), std::string(256 << 10, '\xf4')));
    ASSERT_TRUE(zyva_test::write_file(dir.path("disk.img"), std::string(1 << 20, '\0')));
    ZtestMachine m;
    ASSERT_TRUE(m.start(dir.dir(),
                        "-machine xbox -bios flash.bin -zmp unix:z.sock,server=on,wait=off "
                        "-device virtio-scsi-pci,addr=0x11 "
                        "-drive if=none,id=dr,file=disk.img,format=raw "
                        "-device scsi-hd,id=d,drive=dr"));
    ZmpClient zmp;
    ASSERT_TRUE(zmp.open(dir.path("z.sock")));
    const Reply refused = parse_reply(zmp.request(set_realized(false)));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.desc, "Device 'd' cannot be unrealized while it stays in the machine: "
                            "remove it with device_del instead");
    EXPECT_TRUE(parse_reply(zmp.request(GET_REALIZED)).value);

    EXPECT_TRUE(
        parse_reply(zmp.request("{\"execute\": \"device_del\", \"arguments\": {\"id\": \"d\"}}"))
            .ok);
    EXPECT_TRUE(parse_reply(zmp.request(GET_REALIZED)).error) << "the disk is still there";
    EXPECT_EQ(m.hang_up_and_wait(), 0);
    const std::string err = zyva_test::read_file(dir.path("stderr.txt"));
    for (std::string_view bad : complaints) {
        EXPECT_EQ(err.find(bad), std::string::npos) << err;
    }
}

// The table above comes from the program: an empty list would test nothing.
TEST(RealizeAgainTypes, TheProgramListsTheDevicesOfBothBoards)
{
    bool net = false;
    bool ide = false;
    for (const ListedType &t : listed_types()) {
        net = net || (t.name == "virtio-net-pci" && t.bus == "PCI");
        ide = ide || (t.name == "piix3-ide" && t.bus == "PCI");
    }
    EXPECT_TRUE(net);
    EXPECT_TRUE(ide);
}

} // namespace
