// "chardev-testdev": lets a guest test program end the emulator with an
// exit status of its choice.  The guest writes packets of optional white
// space, an optional decimal number (default 0), optional white space and
// one command character; "q" ends the program with status number * 2 + 1,
// any other command character ends the packet and is ignored.  No input.
#include "util/osdep.h"

#include <algorithm>
#include <cctype>

#include "chardev/char.h"
#include "util/log.h"

namespace {

// The longest packet; a packet may span any number of writes within it.
constexpr int BUF_SIZE = 32;

struct TestdevChardev {
    Chardev parent;
    // Bytes written and not yet consumed as a packet.
    uint8_t in_buf[BUF_SIZE];
    int in_buf_used;
};

#define TESTDEV_CHARDEV(obj) OBJECT_CHECK(TestdevChardev, (obj), TYPE_CHARDEV_TESTDEV)

// Consumes one packet from the start of in_buf and acts on it; the bytes it
// took, or 0 when the buffer ends before a command character.
//
// The number is accumulated modulo 2^32: only the low 8 bits of the exit
// status reach the parent, and (n * 2 + 1) mod 256 depends only on n mod
// 128, so the wrapping result is the one exact arithmetic would give, and a
// long digit string cannot overflow.
int testdev_eat_packet(TestdevChardev *testdev)
{
    const uint8_t *cbuf = testdev->in_buf;
    const int len = testdev->in_buf_used;
    uint32_t arg = 0;
    int i = 0;

    while (i < len && isspace(cbuf[i])) {
        i++;
    }
    while (i < len && isdigit(cbuf[i])) {
        arg = arg * 10u + static_cast<uint32_t>(cbuf[i] - '0');
        i++;
    }
    while (i < len && isspace(cbuf[i])) {
        i++;
    }
    if (i == len) {
        return 0;
    }

    const uint8_t c = cbuf[i++];
    if (c == 'q') {
        exit(static_cast<int>(arg * 2u + 1u));
    }
    return i;
}

// Always takes every byte.  A full buffer that holds no complete packet
// can never complete one: its bytes are dropped with a guest error, so the
// rest of the write still gets room.
int testdev_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    TestdevChardev *testdev = TESTDEV_CHARDEV(chr);
    const int orig_len = len;

    while (len > 0) {
        const int tocopy = std::min(len, BUF_SIZE - testdev->in_buf_used);
        memcpy(testdev->in_buf + testdev->in_buf_used, buf, static_cast<size_t>(tocopy));
        testdev->in_buf_used += tocopy;
        buf += tocopy;
        len -= tocopy;

        while (testdev->in_buf_used > 0) {
            const int eaten = testdev_eat_packet(testdev);
            if (eaten == 0) {
                break;
            }
            testdev->in_buf_used -= eaten;
            memmove(testdev->in_buf, testdev->in_buf + eaten,
                    static_cast<size_t>(testdev->in_buf_used));
        }

        if (testdev->in_buf_used == BUF_SIZE) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("testdev: no command within %d bytes, dropping them\n", BUF_SIZE);
            }
            testdev->in_buf_used = 0;
        }
    }
    return orig_len;
}

void char_testdev_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = testdev_chr_write;
}

const TypeRegistration char_testdev_type_info = {
    .name = TYPE_CHARDEV_TESTDEV,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(TestdevChardev),
    .class_init = char_testdev_class_init,
};

void register_types()
{
    type_register_static(&char_testdev_type_info);
}

} // namespace

type_init(register_types)
