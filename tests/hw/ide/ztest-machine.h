// Test support: the program running a machine under the test accelerator,
// driven through the ztest protocol on a loopback TCP connection, as an
// outside harness drives it.  The test listens on a port of its own; the
// program connects with "-ztest tcp:".
// Every wait is bounded: a reply that does not come in 30 s fails the test.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "program-run.h"

namespace zyva_test {

class ZtestMachine {
public:
    // Starts the program in dir with "-accel ztest -nodefaults -display
    // none" and args; false when it does not connect.
    bool start(const std::string &dir, const std::string &args)
    {
        dir_ = dir;
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on the loopback";
            return false;
        }
        std::string cmd = "cd '" + dir +
                          "' && exec " ZYVA_BINARY
                          " -accel ztest -nodefaults -display none -ztest tcp:127.0.0.1:" +
                          std::to_string(ntohs(addr.sin_port)) + " -ztest-log none " + args +
                          " </dev/null 2>stderr.txt";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        pollfd p = {listen_fd_, POLLIN, 0};
        // A program that fails at start-up says why and exits.
        for (int waited = 0; poll(&p, 1, 100) != 1; waited += 100) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_ || waited > 30000) {
                pid_ = -1;
                ADD_FAILURE() << "the program did not connect: " << read_file(dir + "/stderr.txt");
                return false;
            }
        }
        fd_ = accept(listen_fd_, nullptr, nullptr);
        return fd_ >= 0;
    }

    ~ZtestMachine()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The reply line of one request, without its line feed.
    std::string cmd(const std::string &line)
    {
        std::string out = line + "\n";
        if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) {
            ADD_FAILURE() << "request lost: " << line;
            return "";
        }
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (reply.rfind("IRQ ", 0) == 0) {
                    continue;
                }
                return reply;
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) {
                ADD_FAILURE() << "no reply to " << line;
                return "";
            }
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                ADD_FAILURE() << "the program went away at " << line << ": "
                              << read_file(dir_ + "/stderr.txt");
                return "";
            }
            buf_.append(chunk, size_t(n));
        }
    }

    uint32_t in(int size, uint16_t port)
    {
        static const char *const names[] = {"", "inb", "inw", "", "inl"};
        std::string r = cmd(std::string(names[size]) + " " + std::to_string(port));
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? uint32_t(strtoul(r.c_str() + 5, nullptr, 16)) : 0;
    }
    void out(int size, uint16_t port, uint32_t value)
    {
        static const char *const names[] = {"", "outb", "outw", "", "outl"};
        EXPECT_EQ(cmd(std::string(names[size]) + " " + std::to_string(port) + " " +
                      std::to_string(value)),
                  "OK");
    }
    uint8_t inb(uint16_t port) { return uint8_t(in(1, port)); }
    uint16_t inw(uint16_t port) { return uint16_t(in(2, port)); }
    uint32_t inl(uint16_t port) { return in(4, port); }
    void outb(uint16_t port, uint8_t v) { out(1, port, v); }
    void outw(uint16_t port, uint16_t v) { out(2, port, v); }
    void outl(uint16_t port, uint32_t v) { out(4, port, v); }

    void write_mem(uint64_t addr, const std::vector<uint8_t> &data)
    {
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex = "0x";
        for (uint8_t b : data) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(
            cmd("write " + std::to_string(addr) + " " + std::to_string(data.size()) + " " + hex),
            "OK");
    }
    std::vector<uint8_t> read_mem(uint64_t addr, size_t size)
    {
        std::string r = cmd("read " + std::to_string(addr) + " " + std::to_string(size));
        std::vector<uint8_t> v;
        for (size_t i = 5; i + 1 < r.size(); i += 2) {
            v.push_back(uint8_t(std::stoi(r.substr(i, 2), nullptr, 16)));
        }
        EXPECT_EQ(v.size(), size) << r.substr(0, 80);
        return v;
    }

    // PCI configuration through 0xcf8/0xcfc.
    uint32_t pci_read(int devfn, int reg, int size)
    {
        outl(0xcf8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(reg & ~3));
        return in(size, uint16_t(0xcfc + (reg & 3)));
    }
    void pci_write(int devfn, int reg, int size, uint32_t v)
    {
        outl(0xcf8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(reg & ~3));
        out(size, uint16_t(0xcfc + (reg & 3)), v);
    }

    // Closes the connection as a harness that goes away does, and waits at
    // most 30 s for the program to end: its exit status, 128 + the signal
    // that ended it, or -1 while it still runs.
    int hang_up_and_wait()
    {
        close(fd_);
        fd_ = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            poll(nullptr, 0, 10);
        }
    }

    // Polls port until (value & mask) == want, for at most 30 s.
    bool wait_port(uint16_t port, uint8_t mask, uint8_t want)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if ((inb(port) & mask) == want) {
                return true;
            }
        }
        return false;
    }

private:
    std::string dir_;
    int listen_fd_ = -1;
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string buf_;
};

} // namespace zyva_test
