// Byte rings.
#include "util/osdep.h"
#include "util/fifo8.h"

#include <algorithm>

namespace {

// A fixed-size byte ring in which head indexes the oldest byte and num counts the bytes held, so
// the next free slot is head + num modulo the capacity. Pushing advances only num, while popping
// moves both. Callers must check for room or content first, since a violation prints a message and
// aborts.
[[noreturn]] void misuse(const char *func, const char *what)
{
    fprintf(stderr, "%s: %s\n", func, what);
    abort();
}

} // namespace

void fifo8_create(Fifo8 *fifo, uint32_t capacity)
{
    fifo->data = static_cast<uint8_t *>(g_malloc(capacity));
    fifo->capacity = capacity;
    fifo->head = 0;
    fifo->num = 0;
}

void fifo8_destroy(Fifo8 *fifo)
{
    g_free(fifo->data);
    fifo->data = nullptr;
}

void fifo8_push(Fifo8 *fifo, uint8_t data)
{
    if (fifo->num == fifo->capacity) {
        misuse(__func__, "FIFO is full");
    }
    fifo->data[(fifo->head + fifo->num) % fifo->capacity] = data;
    fifo->num++;
}

void fifo8_push_all(Fifo8 *fifo, const uint8_t *data, uint32_t num)
{
    if (num > fifo->capacity - fifo->num) {
        misuse(__func__, "more bytes than the FIFO has free");
    }
    // Returning here also keeps a ring of capacity 0 from reaching the modulo below.
    if (num == 0) {
        return;
    }
    uint32_t start = (fifo->head + fifo->num) % fifo->capacity;
    // With capacity 8, head 5 and num 2, pushing 4 bytes puts 1 at index 7 and 3 at index 0.
    uint32_t first = std::min(num, fifo->capacity - start);
    memcpy(fifo->data + start, data, first);
    memcpy(fifo->data, data + first, num - first);
    fifo->num += num;
}

uint8_t fifo8_pop(Fifo8 *fifo)
{
    if (fifo->num == 0) {
        misuse(__func__, "FIFO is empty");
    }
    uint8_t ret = fifo->data[fifo->head];
    fifo->head = (fifo->head + 1) % fifo->capacity;
    fifo->num--;
    return ret;
}

const uint8_t *fifo8_pop_buf(Fifo8 *fifo, uint32_t max, uint32_t *num)
{
    if (max == 0 || max > fifo->num) {
        misuse(__func__, "asked for 0 bytes or more than the FIFO holds");
    }
    // A wrapped run comes out in two calls: capacity 8, head 6 and max 5 yield 2 bytes first.
    uint32_t n = std::min(fifo->capacity - fifo->head, max);
    const uint8_t *ret = fifo->data + fifo->head;
    fifo->head = (fifo->head + n) % fifo->capacity;
    fifo->num -= n;
    *num = n;
    // The pointer leads into the ring itself, so later pushes may overwrite these bytes.
    return ret;
}

void fifo8_reset(Fifo8 *fifo)
{
    fifo->num = 0;
    fifo->head = 0;
}

bool fifo8_is_empty(const Fifo8 *fifo)
{
    return fifo->num == 0;
}

bool fifo8_is_full(const Fifo8 *fifo)
{
    return fifo->num == fifo->capacity;
}

uint32_t fifo8_num_free(const Fifo8 *fifo)
{
    return fifo->capacity - fifo->num;
}

uint32_t fifo8_num_used(const Fifo8 *fifo)
{
    return fifo->num;
}
