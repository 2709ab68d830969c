// Test support for the back-ends over host descriptors and sockets: devices
// made from "chardev" option texts, a front end that records what reaches
// it and takes only what a test allows, and bounded runs of the default
// main context.
#pragma once

#include "util/osdep.h"

#include <csignal>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "frontend-recorder.h"
#include "take-error.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"

// Registers the types once per process; a gone peer is an EPIPE failure,
// as start-up arranges for the program.
inline void host_backend_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        module_call_init(MODULE_INIT_ZOM);
        signal(SIGPIPE, SIG_IGN);
    });
}

// A device from a "chardev" option text ("socket,id=s,host=..."); null with
// the error's message in *msg.
inline Chardev *host_chardev_new(const std::string &text, std::string *msg = nullptr)
{
    host_backend_test_init();
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_from_string(&zyva_chardev_opts, text.c_str(), true, &err);
    if (!opts) {
        std::string m = take_error(err);
        if (msg) {
            *msg = m;
        }
        ADD_FAILURE() << "bad option text " << text << ": " << m;
        return nullptr;
    }
    Chardev *chr = zyva_chr_new_from_opts(opts, &err);
    zyva_opts_del(opts);
    std::string m = take_error(err);
    if (msg) {
        *msg = m;
    }
    return chr;
}

// Runs the default main context until pred holds or timeout_ms passed;
// pred's last answer.
inline bool pump_until(const std::function<bool()> &pred, int timeout_ms = 3000)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!pred()) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(500);
        }
    }
    return true;
}

// Runs the default main context for about ms milliseconds.
inline void pump_for(int ms)
{
    pump_until([] { return false; }, ms);
}

// A front end bound to one device; room caps every delivery.
struct HostFrontEnd : FrontendRecorder {
    HostFrontEnd() { spend_room = false; }
};

// Removes a device that is a child of "/chardevs".
inline void host_chardev_remove(Chardev *chr)
{
    object_unparent(OBJECT(chr));
}
