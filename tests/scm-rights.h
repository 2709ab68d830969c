// Sending descriptors over a Unix socket as a management client does
// (SCM_RIGHTS), for the tests of the channels and devices that take them.
#pragma once

#include "util/osdep.h"

#include <string_view>
#include <vector>

#include <sys/socket.h>

// Sends bytes with the descriptors fds in one message; sendmsg's result.
inline ssize_t send_with_fds(int fd, std::string_view bytes, const std::vector<int> &fds)
{
    struct iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}
