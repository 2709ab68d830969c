// The self-announce after an incoming migration: every NIC broadcasts a
// few reverse-ARP frames with its own MAC address, so that switches learn
// the machine's new port.
#pragma once

#include "util/osdep.h"

struct NICState;
struct Timer;

// Rounds of one announcement.
inline constexpr int SELF_ANNOUNCE_ROUNDS = 5;
// Size of one frame: the shortest Ethernet frame without its check sequence.
inline constexpr int SELF_ANNOUNCE_FRAME_SIZE = 60;

// Starts the announcement: one round at once, the others from a timer on
// the realtime clock.  The count of rounds is process-wide and never
// reset: a process makes one announcement, and a later call does nothing.
// Main thread.
void zyva_announce_self();
// One round; the timer's callback, opaque is the address of the timer
// pointer.  The last round frees the timer and clears the pointer.
void zyva_announce_self_once(void *opaque);
// Sends the frame of one NIC from its queue 0 to that queue's peer.
void zyva_announce_self_iter(NICState *nic, void *opaque);
// Fills buf with the frame for mac; returns its size.
int announce_self_create(uint8_t buf[SELF_ANNOUNCE_FRAME_SIZE], const uint8_t mac[6]);
// Milliseconds before the next round while round rounds remain, for a
// round from 1 to SELF_ANNOUNCE_ROUNDS - 1.
int64_t self_announce_delay(int round);
