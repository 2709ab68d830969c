#include "util/osdep.h"

#include "hci-front.h"

#include <cstdio>

#include <unistd.h>

#include "../timer/timer-clock.h"
#include "chardev/char-serial-ioctl.h"
#include "chardev/char.h"
#include "hw/bt/hci-csr.h"
#include "hw/irq.h"
#include "sysemu/device-lists.h"
#include "util/module.h"
#include "zom/object.h"

Bytes hex_bytes(const char *hex)
{
    Bytes out;
    unsigned v;
    int n;
    while (sscanf(hex, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<uint8_t>(v));
        hex += n;
    }
    return out;
}

std::string bytes_hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (uint8_t c : b) {
        snprintf(buf, sizeof(buf), "%02x", c);
        s += buf;
    }
    return s;
}

void HciFront::SetUp()
{
    static bool once = [] {
        module_call_init(MODULE_INIT_ZOM);
        return true;
    }();
    (void)once;
    timer_clock_init();
    // A scatternet of its own for each test's controller.
    static int next_vlan = 1000;
    vlan = next_vlan++;
    device_config_reset();
    std::string text = "hci,vlan=" + std::to_string(vlan);
    ASSERT_EQ(bt_parse(text.c_str()), 0);
    net = bt_scatternet_find(vlan);
    chr = csrhci_chardev_create();
    ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
    zyva_chr_fe_set_handlers(&fe, can_read, read, nullptr, nullptr, this, nullptr, true);
    pins = csrhci_get_pins(chr);
    set_pin(1, 1);
    set_pin(0, 1);
    ZyvaSerialSetParams params = {1000000000, 'N', 8, 1};
    ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_PARAMS, &params), 0);
}

void HciFront::TearDown()
{
    zyva_chr_fe_deinit(&fe, false);
    object_unref(OBJECT(chr));
    device_config_reset();
}

void HciFront::set_pin(int line, int level)
{
    irq_set_level(pins[line], level);
}

int HciFront::can_read(void *opaque)
{
    return static_cast<HciFront *>(opaque)->accepting ? 1 : 0;
}

void HciFront::read(void *opaque, const uint8_t *buf, int size)
{
    auto *t = static_cast<HciFront *>(opaque);
    t->rx.insert(t->rx.end(), buf, buf + size);
}

int HciFront::write(const Bytes &h4)
{
    return zyva_chr_fe_write(&fe, h4.data(), static_cast<int>(h4.size()));
}

void HciFront::drain()
{
    // The FIFO holds at most 8192 bytes, one per nanosecond.
    warp_to(vclock() + 10000);
}

std::vector<Bytes> HciFront::exchange(const Bytes &h4)
{
    EXPECT_EQ(write(h4), static_cast<int>(h4.size()));
    drain();
    return packets();
}

std::vector<Bytes> HciFront::packets()
{
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos < rx.size()) {
        size_t avail = rx.size() - pos;
        const uint8_t *p = rx.data() + pos;
        size_t len;
        if (p[0] == 4 && avail >= 3) {
            len = 3 + p[2];
        } else if (p[0] == 2 && avail >= 5) {
            len = 5 + (p[3] | p[4] << 8);
        } else if ((p[0] == 6 || p[0] == 7) && avail >= 2) {
            len = 2 + p[1];
        } else if (p[0] == 4 || p[0] == 2 || p[0] == 6 || p[0] == 7) {
            break;
        } else {
            ADD_FAILURE() << "unexpected type byte " << int(p[0]) << " at " << pos;
            break;
        }
        // H4 packets are padded to an even length.
        size_t padded = (p[0] == 4 || p[0] == 2) ? len + (len & 1) : len;
        if (avail < padded) {
            break;
        }
        out.emplace_back(p, p + len);
        if (padded > len) {
            EXPECT_EQ(p[len], 0) << "padding byte";
        }
        pos += padded;
    }
    rx.erase(rx.begin(), rx.begin() + pos);
    return out;
}

namespace {

// One decoder process for the whole program: scapy takes a while to load.
// It answers each batch of packets with its lines and a line "end".
struct Decoder {
    FILE *to = nullptr;
    FILE *from = nullptr;

    Decoder()
    {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) {
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", DECODE_HCI, nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
    }
};

} // namespace

std::vector<std::string> HciFront::decode(const std::vector<Bytes> &pkts)
{
    static Decoder decoder;
    std::vector<std::string> lines;
    if (!decoder.to || !decoder.from) {
        ADD_FAILURE() << "no decoder";
        return lines;
    }
    for (const Bytes &p : pkts) {
        fprintf(decoder.to, "%s\n", bytes_hex(p).c_str());
    }
    fprintf(decoder.to, "end\n");
    fflush(decoder.to);
    char buf[4096];
    while (fgets(buf, sizeof(buf), decoder.from)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (line == "end") {
            return lines;
        }
        lines.push_back(line);
    }
    ADD_FAILURE() << "the decoder ended";
    return lines;
}
