// A multiplexer over a real TCP connection on the loopback: the serial-port
// and monitor arrangement of "-chardev socket,...,mux=on".  Bytes from the
// peer pass the gated input watch and the escape processor; a full front
// end stops the socket from being read until it takes input again.
#include "util/osdep.h"

#include <sys/socket.h>

#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "capture-chardev.h"
#include "chardev/char-mux.h"
#include "frontend-recorder.h"
#include "sysemu/runstate.h"
#include "loopback-socket.h"
#include "take-error.h"
#include "util/option.h"

namespace {

// Runs the default main context until pred holds; false after 5 s.
bool pump_until(const std::function<bool()> &pred)
{
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!pred()) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(200);
        }
    }
    return true;
}

class MuxSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_chardev_test_types();
        signal(SIGPIPE, SIG_IGN);
        machine_init_done = false;

        uint16_t port;
        lfd_ = loopback_listen(&port);
        ASSERT_GE(lfd_, 0);

        // A client device that connects at creation, wrapped in a
        // multiplexer; three front ends, then machine completion.
        const std::string text =
            "socket,id=s,host=127.0.0.1,port=" + std::to_string(port) + ",mux=on";
        ZyvaOpts *opts =
            zyva_opts_from_string(&zyva_chardev_opts, text.c_str(), true, &error_abort);
        mux_ = zyva_chr_new_from_opts(opts, &error_abort);
        zyva_opts_del(opts);
        ASSERT_NE(mux_, nullptr);
        peer_ = accept(lfd_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
        for (FrontendRecorder &r : fe_) {
            r.bind(mux_);
            r.set_handlers();
        }
        zyva_run_machine_init_done_notifiers();
        for (FrontendRecorder &r : fe_) {
            r.events.clear();
        }
    }

    void TearDown() override
    {
        for (FrontendRecorder &r : fe_) {
            zyva_chr_fe_deinit(&r.fe, false);
        }
        zyva_chr_cleanup();
        machine_init_done = false;
        if (peer_ >= 0) {
            close(peer_);
        }
        close(lfd_);
    }

    void send_text(const std::string &text)
    {
        ASSERT_EQ(send(peer_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    // What the peer received within the time limit, at least n bytes.
    std::string receive(size_t n)
    {
        std::string got;
        pump_until([&] {
            char buf[4096];
            ssize_t r;
            while ((r = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                got.append(buf, static_cast<size_t>(r));
            }
            return got.size() >= n;
        });
        return got;
    }

    int lfd_ = -1;
    int peer_ = -1;
    Chardev *mux_ = nullptr;
    FrontendRecorder fe_[3];
};

TEST_F(MuxSocketTest, EscapeCommandsFromThePeer)
{
    send_text("to two\x01"
              "c");
    ASSERT_TRUE(pump_until([&] { return MUX_CHARDEV(mux_)->focus == 0; }));
    send_text("to zero\x01"
              "\x01"
              "\x01"
              "b");
    ASSERT_TRUE(pump_until([&] { return fe_[0].count(CHR_EVENT_BREAK) == 1; }));
    EXPECT_EQ(fe_[2].in, "to two");
    EXPECT_EQ(fe_[0].in, "to zero\x01");
    EXPECT_EQ(fe_[1].in, "");
    EXPECT_EQ(fe_[2].count(CHR_EVENT_MUX_OUT), 1);
    EXPECT_EQ(fe_[0].count(CHR_EVENT_MUX_IN), 1);
}

TEST_F(MuxSocketTest, OutputOfEveryFrontEndReachesThePeer)
{
    EXPECT_EQ(fe_[0].write_all("serial "), 7);
    EXPECT_EQ(fe_[2].write_all("monitor"), 7);
    EXPECT_EQ(receive(14), "serial monitor");

    send_text("\x01"
              "h");
    const std::string help = receive(10);
    EXPECT_EQ(help.substr(0, 26), "\n\rC-a h    print this help");
}

TEST_F(MuxSocketTest, AFullFrontEndStopsReadingTheSocket)
{
    fe_[2].room = 0;
    const std::string text(100, 'x');
    send_text(text + "!");
    // 32 bytes wait in the slot's ring; the rest stays in the socket.
    Chardev *below = zyva_chr_find("s-base");
    MuxChardev *d = MUX_CHARDEV(mux_);
    ASSERT_TRUE(pump_until([&] { return zyva_chr_be_can_write(below) == 0; }));
    EXPECT_EQ(d->prod[2] - d->cons[2], static_cast<uint32_t>(MUX_BUFFER_SIZE));
    EXPECT_EQ(fe_[2].in, "");

    fe_[2].open_up();
    ASSERT_TRUE(pump_until([&] { return fe_[2].in.size() == text.size() + 1; }));
    EXPECT_EQ(fe_[2].in, text + "!");
}

TEST_F(MuxSocketTest, APeerThatGoesAwayClosesEveryFrontEnd)
{
    close(peer_);
    peer_ = -1;
    ASSERT_TRUE(pump_until([&] {
        return fe_[0].count(CHR_EVENT_CLOSED) == 1 && fe_[1].count(CHR_EVENT_CLOSED) == 1 &&
               fe_[2].count(CHR_EVENT_CLOSED) == 1;
    }));
}

} // namespace
