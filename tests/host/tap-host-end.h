// The host's end of a TAP interface under test, for the tests and the
// benchmarks that run in a network namespace of their own.
#pragma once

#include "util/osdep.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>

// Brings ifname up with IPv6 off (no chatter of the kernel's own) and
// opens an AF_PACKET socket that sends on it; -1 on failure.  *ipv6_off,
// when given, turns false only where the kernel's knob is there but
// refuses the write.
inline int tap_host_end(const char *ifname, bool *ipv6_off = nullptr)
{
    std::string knob = std::string("/proc/sys/net/ipv6/conf/") + ifname + "/disable_ipv6";
    int k = open(knob.c_str(), O_WRONLY | O_CLOEXEC);
    if (k >= 0) {
        bool written = write(k, "1", 1) == 1;
        if (ipv6_off) {
            *ipv6_off = written;
        }
        close(k);
    }
    int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    g_strlcpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name));
    if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0) {
        return -1;
    }
    ifr.ifr_flags |= IFF_UP;
    int up = ioctl(ctl, SIOCSIFFLAGS, &ifr);
    close(ctl);
    if (up < 0) {
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = if_nametoindex(ifname);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) < 0) {
        return -1;
    }
    return fd;
}
