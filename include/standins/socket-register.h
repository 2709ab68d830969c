// Registration of non-blocking sockets with the main loop.
#pragma once

// Makes activity on the socket wake the main loop.
void zyva_socket_register(int fd);
