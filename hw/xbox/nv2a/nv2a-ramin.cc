// Records in instance memory: DMA objects, graphics objects and the object
// hash table, which the guest's driver writes directly and the GPU reads
// without a lock.  Also the small value conversions of the 3D engine and
// the texture converter.
//
// Every read is bounded here: an object past instance memory reads as
// zeros, a hash index past the table is an invalid entry, and a DMA
// window's host span never reaches past guest RAM.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

constexpr hwaddr PFIFO_RAMHT = 0x210;
constexpr uint32_t RAMHT_BASE_ADDRESS = 0x000001F0;
constexpr uint32_t RAMHT_SIZE = 0x00030000;

constexpr uint32_t DMA_CLASS = 0x00000FFF;
constexpr uint32_t DMA_TARGET = 0x00030000;
constexpr uint32_t DMA_ADDRESS_LOW = 0xFFF00000;
constexpr uint32_t DMA_ADDRESS_HIGH = 0xFFFFF000;
// The pusher and the renderer address guest memory with 27 bits.
constexpr uint64_t GUEST_ADDRESS_MASK = 0x07FFFFFF;

constexpr uint32_t RAMHT_INSTANCE = 0x0000FFFF;
constexpr uint32_t RAMHT_ENGINE = 0x00030000;
constexpr uint32_t RAMHT_CHID = 0x1F000000;
constexpr uint32_t RAMHT_STATUS = 0x80000000;

uint32_t ldl_le(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Reads n words at address of instance memory into w; false (w zeroed)
// when they do not lie in it.
bool ramin_read(NV2AState *d, uint64_t address, uint32_t *w, int n)
{
    uint64_t len = uint64_t(n) * 4;
    if (address >= NV2A_RAMIN_SIZE || len > NV2A_RAMIN_SIZE - address) {
        nv2a_limit(d, NV2A_LIMIT_RAMIN_ADDRESS);
        memset(w, 0, len);
        return false;
    }
    for (int i = 0; i < n; i++) {
        w[i] = ldl_le(d->ramin_host + address + uint64_t(i) * 4);
    }
    return true;
}

} // namespace

DmaObject dma_object_read(NV2AState *d, uint64_t address)
{
    uint32_t w[3];
    ramin_read(d, address, w, 3);
    return DmaObject{
        .dma_class = nv2a_field(w[0], DMA_CLASS),
        .target = nv2a_field(w[0], DMA_TARGET),
        .address = (w[0] >> 20) | (w[2] & DMA_ADDRESS_HIGH),
        .limit = w[1],
    };
}

DmaWindow dma_object_map(NV2AState *d, uint64_t address)
{
    DmaObject obj = dma_object_read(d, address);
    DmaWindow win{};
    win.base = obj.address & GUEST_ADDRESS_MASK;
    win.limit = obj.limit;
    if (win.base < d->guest_ram_size) {
        win.host = d->guest_ram_host + win.base;
        win.host_len = std::min<uint64_t>(uint64_t(obj.limit) + 1, d->guest_ram_size - win.base);
    }
    return win;
}

uint32_t hash_table_index(NV2AState *d, uint32_t handle)
{
    uint32_t ramht = d->pfifo.regs[PFIFO_RAMHT];
    unsigned bits = std::countr_zero(uint32_t(4096) << nv2a_field(ramht, RAMHT_SIZE));
    uint32_t fold_mask = (uint32_t(1) << (bits - 1)) - 1;
    uint32_t hash = 0;
    while (handle) {
        hash ^= handle & fold_mask;
        handle >>= bits - 1;
    }
    return hash ^ (d->pfifo.cache1.channel_id << (bits - 5));
}

HashTableEntry hash_table_find(NV2AState *d, uint32_t handle)
{
    uint32_t ramht = d->pfifo.regs[PFIFO_RAMHT];
    uint64_t size = uint64_t(4096) << nv2a_field(ramht, RAMHT_SIZE);
    uint64_t base = uint64_t(nv2a_field(ramht, RAMHT_BASE_ADDRESS)) << 12;
    uint32_t index = hash_table_index(d, handle);
    // The fold keeps one bit more than the table has entries.
    if (uint64_t(index) * 8 >= size) {
        nv2a_limit(d, NV2A_LIMIT_HASH_INDEX);
        return HashTableEntry{};
    }
    uint32_t w[2];
    if (!ramin_read(d, base + uint64_t(index) * 8, w, 2)) {
        return HashTableEntry{};
    }
    return HashTableEntry{
        .handle = w[0],
        .instance = uint64_t(nv2a_field(w[1], RAMHT_INSTANCE)) << 4,
        .engine = nv2a_field(w[1], RAMHT_ENGINE),
        .channel_id = nv2a_field(w[1], RAMHT_CHID),
        .valid = (w[1] & RAMHT_STATUS) != 0,
    };
}

void graphics_object_read(NV2AState *d, uint64_t instance_address, BoundObject *obj)
{
    uint32_t w0;
    ramin_read(d, instance_address, &w0, 1);
    obj->graphics_class = uint8_t(w0 & 0xFF);
}

BoundObject *bound_object_find(GraphicsEngine *pg, uint64_t instance_address)
{
    for (SubchannelBinding &b : pg->subchannels) {
        if (b.bound_instance == instance_address) {
            return &b.bound_object;
        }
    }
    return nullptr;
}

float half_depth_to_float(uint16_t value)
{
    if (!value) {
        return 0.0f;
    }
    return std::bit_cast<float>((uint32_t(value) << 11) + 0x3C000000);
}

float f24_depth_to_float(uint32_t value)
{
    assert(!(value >> 24) && "!(f24 >> 24)");
    if (!value) {
        return 0.0f;
    }
    return std::bit_cast<float>(value << 7);
}

int clamp_byte(int value)
{
    return std::clamp(value, 0, 255);
}

void yuy2_pixel_to_rgb(const uint8_t *row, unsigned x, uint8_t *r, uint8_t *g, uint8_t *b)
{
    int y = int(row[2 * x]) - 16;
    int u, v;
    if (x % 2 == 0) {
        u = int(row[2 * x + 1]) - 128;
        v = int(row[2 * x + 3]) - 128;
    } else {
        u = int(row[2 * x - 1]) - 128;
        v = int(row[2 * x + 1]) - 128;
    }
    int c = 298 * y;
    *r = uint8_t(clamp_byte((c + 409 * v + 128) >> 8));
    *g = uint8_t(clamp_byte((c - 100 * u - 208 * v + 128) >> 8));
    *b = uint8_t(clamp_byte((c + 516 * u + 128) >> 8));
}
