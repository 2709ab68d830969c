// A scriptable back-end for the tests of the character device core, the
// front end and creation: "chardev-fixture" records what reaches its
// slots and answers from a script, and a front end that records what it
// is called with.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "frontend-recorder.h"
#include "take-error.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_CHARDEV_FIXTURE "chardev-fixture"
// No slots at all: the base class's discarding writer.
#define TYPE_CHARDEV_BARE "chardev-bare"
// Abstract and internal kinds, which lookups refuse.
#define TYPE_CHARDEV_ABSTRACT_FIXTURE "chardev-abstractfix"
#define TYPE_CHARDEV_INTERNAL_FIXTURE "chardev-internalfix"

struct FixtureChardev {
    Chardev parent;

    // Bytes taken by chr_write, in order.
    std::string *written;
    // chr_write answers: a positive n takes at most n bytes; a negative
    // value fails with errno -value.  When the script is empty everything
    // is taken.
    std::deque<int> *write_script;
    // chr_sync_read answers: a chunk of bytes, or an errno when `error` is
    // set; 0 (end) when empty.
    struct ReadStep {
        std::string bytes;
        int error;
    };
    std::deque<ReadStep> *read_script;

    int update_read_handler_calls;
    int accept_input_calls;
    std::vector<int> *fe_open_calls;
    std::vector<bool> *echo_calls;
    int disconnect_calls;
    int last_ioctl;
    // The descriptor get_msgfds hands out, or -1 for none.
    int msgfd;
    int machine_done_result;
};

#define FIXTURE_CHARDEV(obj) OBJECT_CHECK(FixtureChardev, (obj), TYPE_CHARDEV_FIXTURE)

// How the next opens of a fixture go: set by a test, cleared by the test's
// fixture: fail with this message, or leave the device closed.
inline const char *fixture_open_error;
inline bool fixture_open_closed;

inline FixtureChardev *fixture(Chardev *chr)
{
    return FIXTURE_CHARDEV(chr);
}

inline int fixture_write(Chardev *chr, const uint8_t *buf, int len)
{
    FixtureChardev *f = fixture(chr);
    int n = len;
    if (!f->write_script->empty()) {
        int step = f->write_script->front();
        f->write_script->pop_front();
        if (step < 0) {
            errno = -step;
            return -1;
        }
        n = std::min(step, len);
    }
    f->written->append(reinterpret_cast<const char *>(buf), size_t(n));
    return n;
}

inline int fixture_sync_read(Chardev *chr, uint8_t *buf, int len)
{
    FixtureChardev *f = fixture(chr);
    if (f->read_script->empty()) {
        return 0;
    }
    FixtureChardev::ReadStep step = f->read_script->front();
    f->read_script->pop_front();
    if (step.error) {
        errno = step.error;
        return -1;
    }
    int n = std::min(int(step.bytes.size()), len);
    memcpy(buf, step.bytes.data(), size_t(n));
    return n;
}

inline void fixture_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    if (fixture_open_error) {
        error_set_generic(errp, "%s", fixture_open_error);
        return;
    }
    if (fixture_open_closed) {
        *be_opened = false;
    }
}

inline void fixture_init(Object *obj)
{
    FixtureChardev *f = FIXTURE_CHARDEV(obj);
    f->written = new std::string;
    f->write_script = new std::deque<int>;
    f->read_script = new std::deque<FixtureChardev::ReadStep>;
    f->fe_open_calls = new std::vector<int>;
    f->echo_calls = new std::vector<bool>;
    f->msgfd = -1;
}

inline void fixture_finalize(Object *obj)
{
    FixtureChardev *f = FIXTURE_CHARDEV(obj);
    delete f->written;
    delete f->write_script;
    delete f->read_script;
    delete f->fe_open_calls;
    delete f->echo_calls;
}

inline void fixture_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = fixture_open;
    cc->chr_write = fixture_write;
    cc->chr_sync_read = fixture_sync_read;
    cc->chr_update_read_handler = [](Chardev *chr) { fixture(chr)->update_read_handler_calls++; };
    cc->chr_accept_input = [](Chardev *chr) { fixture(chr)->accept_input_calls++; };
    cc->chr_set_fe_open = [](Chardev *chr, int open) {
        fixture(chr)->fe_open_calls->push_back(open);
    };
    cc->chr_set_echo = [](Chardev *chr, bool echo) { fixture(chr)->echo_calls->push_back(echo); };
    cc->chr_disconnect = [](Chardev *chr) { fixture(chr)->disconnect_calls++; };
    cc->chr_ioctl = [](Chardev *chr, int cmd, void *arg) {
        fixture(chr)->last_ioctl = cmd;
        return 0;
    };
    cc->get_msgfds = [](Chardev *chr, int *fds, int num) {
        FixtureChardev *f = fixture(chr);
        if (f->msgfd < 0 || num < 1) {
            return 0;
        }
        fds[0] = f->msgfd;
        return 1;
    };
    cc->set_msgfds = [](Chardev *chr, int *fds, int num) { return 0; };
    cc->chr_add_watch = [](Chardev *chr, GIOCondition cond) { return g_idle_source_new(); };
    cc->chr_machine_done = [](Chardev *chr) { return fixture(chr)->machine_done_result; };
}

inline const TypeRegistration fixture_types[] = {
    {
        .name = TYPE_CHARDEV_FIXTURE,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(FixtureChardev),
        .instance_init = fixture_init,
        .instance_finalize = fixture_finalize,
        .class_init = fixture_class_init,
    },
    {
        .name = TYPE_CHARDEV_BARE,
        .parent = TYPE_CHARDEV,
    },
    {
        .name = TYPE_CHARDEV_ABSTRACT_FIXTURE,
        .parent = TYPE_CHARDEV,
        .abstract = true,
    },
    {
        .name = TYPE_CHARDEV_INTERNAL_FIXTURE,
        .parent = TYPE_CHARDEV,
        .class_init = [](ObjectClass *oc, void *) { CHARDEV_CLASS(oc)->internal = true; },
    },
};

inline void fixture_register_types()
{
    type_register_static_array(fixture_types, ARRAY_SIZE(fixture_types));
}

type_init(fixture_register_types)

// Registers every type of the program and of the test, once per process.
inline void char_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Background threads run in every program: death tests re-execute.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        module_call_init(MODULE_INIT_ZOM);
    });
}

// A front end that records its callbacks and takes at most 1024 bytes per
// delivery.
struct RecordingFrontEnd : FrontendRecorder {
    RecordingFrontEnd()
    {
        room = 1024;
        spend_room = false;
    }
};

// A fixture device without id: the caller holds the only reference.
inline Chardev *new_fixture(const char *id = nullptr)
{
    return zyva_chardev_new(id, TYPE_CHARDEV_FIXTURE, nullptr, &error_abort);
}
