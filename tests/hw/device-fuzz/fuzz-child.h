// The program under test as one random case runs it: started under the
// test accelerator in a directory of its own, driven over the ztest
// protocol on a loopback connection, every reply bounded in time.  Unlike
// the test machines of the other tests it never fails a test by itself: it
// says what went wrong (no reply, the program gone) and the case decides.
#pragma once

#include "util/osdep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zyva_test {

class FuzzChild {
public:
    enum class State { Running, Hung, Gone };

    FuzzChild() = default;
    FuzzChild(const FuzzChild &) = delete;
    FuzzChild &operator=(const FuzzChild &) = delete;
    ~FuzzChild() { kill_now(); }

    // Starts "binary -accel ztest -nodefaults -display none ... args" in
    // dir, its standard error in dir/stderr.txt; false (with why) when it
    // does not connect within timeout_ms.
    bool start(const std::string &binary, const std::string &dir, const std::string &args,
               int timeout_ms, std::string *why)
    {
        timeout_ms_ = timeout_ms;
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listen_fd_ < 0 ||
            bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            *why = "cannot listen on the loopback";
            return false;
        }
        // No host sound: the guest's side of the audio devices is what the
        // cases drive.
        command_line_ = "ZYVA_AUDIO_DRV=none " + binary +
                        " -accel ztest -nodefaults -display none -ztest tcp:127.0.0.1:" +
                        std::to_string(ntohs(addr.sin_port)) + " -ztest-log none " + args;
        std::string sh =
            "cd '" + dir + "' && exec env " + command_line_ + " </dev/null 2>stderr.txt";
        pid_ = fork();
        if (pid_ == 0) {
            // Its own process group, so that a hang is ended with the
            // whole of it.
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", sh.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        pollfd p = {listen_fd_, POLLIN, 0};
        for (int waited = 0; poll(&p, 1, 50) != 1; waited += 50) {
            if (reap(false) || waited > timeout_ms) {
                *why = waited > timeout_ms ? "the program did not connect in time"
                                           : "the program ended before it connected";
                return false;
            }
        }
        fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) {
            *why = "accept failed";
            return false;
        }
        return true;
    }

    // The command line as a user would type it (with the port of this run).
    const std::string &command_line() const { return command_line_; }

    // The reply line to line (interrupt reports skipped); "" once the
    // program hung or went away (state() says which).
    std::string cmd(const std::string &line)
    {
        if (state_ != State::Running) {
            return "";
        }
        std::string out = line + "\n";
        if (!write_all(out)) {
            state_ = State::Gone;
            return "";
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string reply = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (reply.rfind("IRQ ", 0) != 0) {
                    return reply;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) {
                state_ = State::Hung;
                return "";
            }
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                state_ = State::Gone;
                return "";
            }
            buf_.append(chunk, size_t(n));
        }
    }

    State state() const { return state_; }
    pid_t pid() const { return pid_; }

    // Hangs up as a harness that is done does and waits at most timeout_ms
    // for the program to end: its exit status, 128 + the signal that ended it, or -1 when it
    // did not end in time (it still runs: kill_now ends it).
    int hang_up_and_wait(int timeout_ms)
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (reap(false)) {
                return status_;
            }
            poll(nullptr, 0, 10);
        }
        return -1;
    }

    // Ends a program that hung: SIGKILL to its group, then its status.
    void kill_now()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            reap(true);
        }
    }

private:
    bool write_all(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

    bool reap(bool block)
    {
        if (pid_ <= 0) {
            return true;
        }
        int status;
        if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) {
            return false;
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    std::string command_line_;
    std::string buf_;
    int timeout_ms_ = 10000;
    int listen_fd_ = -1;
    int fd_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    State state_ = State::Running;
};

} // namespace zyva_test
