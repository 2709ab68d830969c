// Stand-in for the main loop's socket registration: the main loop polls the
// descriptors of its handlers itself, so until it exists there is nothing to
// register.
#include "util/osdep.h"

#include "standins/socket-register.h"

void zyva_socket_register(int fd)
{
}
