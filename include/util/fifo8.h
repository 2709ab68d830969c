// Fixed-capacity byte rings for device receive and transmit queues.
//
// Misuse ends the program: pushing into a full ring, pushing more bytes
// than are free, popping from an empty ring and asking fifo8_pop_buf() for
// 0 bytes or more than are held.  Device code checks fifo8_is_full(),
// fifo8_num_free() or fifo8_is_empty() first, so that no guest action can
// reach these paths.
#pragma once

#include "util/osdep.h"

struct Fifo8 {
    uint8_t *data = nullptr; // `capacity` bytes
    uint32_t capacity = 0;
    uint32_t head = 0; // index of the oldest byte
    uint32_t num = 0;  // bytes held
};

void fifo8_create(Fifo8 *fifo, uint32_t capacity);
void fifo8_destroy(Fifo8 *fifo);
void fifo8_push(Fifo8 *fifo, uint8_t data);
void fifo8_push_all(Fifo8 *fifo, const uint8_t *data, uint32_t num);
uint8_t fifo8_pop(Fifo8 *fifo);
// Takes up to `max` bytes that lie contiguously from the head and returns
// them in place; a run that wraps needs two calls.  *num gets the count.
// The pointer stays valid until the next push.
const uint8_t *fifo8_pop_buf(Fifo8 *fifo, uint32_t max, uint32_t *num);
void fifo8_reset(Fifo8 *fifo);
bool fifo8_is_empty(const Fifo8 *fifo);
bool fifo8_is_full(const Fifo8 *fifo);
uint32_t fifo8_num_free(const Fifo8 *fifo);
uint32_t fifo8_num_used(const Fifo8 *fifo);
