// A test front end: records the bytes, deliveries and events a device hands
// it and takes only as much input as a test allows.
#pragma once

#include "util/osdep.h"

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chardev/char-fe.h"
#include "util/error.h"

struct FrontendRecorder {
    CharFrontEnd fe{};
    std::string in;
    std::vector<ChrEvent> events;
    // Sizes of the deliveries.
    std::vector<int> chunks;
    // Bytes the front end takes before it is full; INT_MAX: no limit.
    int room = INT_MAX;
    // Whether what is taken uses room up (open_up() gives more); when not,
    // room caps every delivery instead.
    bool spend_room = true;
    // What the replacement callback answers; its calls are counted.  On
    // success it installs the handlers again.
    int be_change_result = 0;
    int be_change_calls = 0;

    FrontendRecorder() = default;
    FrontendRecorder(const FrontendRecorder &) = delete;
    FrontendRecorder &operator=(const FrontendRecorder &) = delete;
    ~FrontendRecorder() { zyva_chr_fe_deinit(&fe, false); }

    bool bind(Chardev *chr, Error **errp = &error_abort)
    {
        return zyva_chr_fe_init(&fe, chr, errp);
    }

    // Installs every callback, in context (null: the default one);
    // with_change also offers to adopt a replacement device.
    void set_handlers(GMainContext *context = nullptr, bool with_change = false)
    {
        zyva_chr_fe_set_handlers(&fe, can_read, read, event, with_change ? be_change : nullptr,
                                 this, context, true);
    }

    // Binds and sets the handlers, failing the test when binding fails.
    void attach(Chardev *chr, bool with_change = false)
    {
        ASSERT_TRUE(bind(chr));
        set_handlers(nullptr, with_change);
    }

    // Takes up to n more bytes and asks the device for what it holds.
    void open_up(int n = INT_MAX)
    {
        room = n;
        zyva_chr_fe_accept_input(&fe);
    }

    int count(ChrEvent e) const
    {
        int n = 0;
        for (ChrEvent x : events) {
            n += x == e;
        }
        return n;
    }

    int write(std::string_view text)
    {
        return zyva_chr_fe_write(&fe, reinterpret_cast<const uint8_t *>(text.data()),
                                 static_cast<int>(text.size()));
    }

    int write_all(std::string_view text)
    {
        return zyva_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t *>(text.data()),
                                     static_cast<int>(text.size()));
    }

private:
    static int can_read(void *opaque) { return static_cast<FrontendRecorder *>(opaque)->room; }

    static void read(void *opaque, const uint8_t *buf, int size)
    {
        auto *r = static_cast<FrontendRecorder *>(opaque);
        r->in.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(size));
        r->chunks.push_back(size);
        if (r->spend_room && r->room != INT_MAX) {
            r->room = size > r->room ? 0 : r->room - size;
        }
    }

    static void event(void *opaque, ChrEvent e)
    {
        static_cast<FrontendRecorder *>(opaque)->events.push_back(e);
    }

    static int be_change(void *opaque)
    {
        auto *r = static_cast<FrontendRecorder *>(opaque);
        r->be_change_calls++;
        if (r->be_change_result >= 0) {
            r->set_handlers(nullptr, true);
        }
        return r->be_change_result;
    }
};
