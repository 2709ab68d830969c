// Driving an NE2000 core through its port window, and a peer of its own:
// a back-end that records what the card sends and delivers what the test
// gives it.  Both cards' tests share it; each gives the window's base and
// the I/O space it sits in.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "exec/memory.h"
#include "hw/net/ne2000.h"
#include "net/net.h"

namespace ne2k_test {

// The peer: frames the card sent, oldest first.
struct RecordingPeer {
    NetClientState nc;
    std::vector<std::vector<uint8_t>> *sent;
};

inline ssize_t recording_peer_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    reinterpret_cast<RecordingPeer *>(nc)->sent->emplace_back(buf, buf + size);
    return ssize_t(size);
}

inline const NetClientInfo recording_peer_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(RecordingPeer),
    .receive = recording_peer_receive,
};

// Register and bit names as the guest's driver uses them.
enum : uint8_t {
    CR = 0x00,
    PSTART = 0x01,
    PSTOP = 0x02,
    BNRY = 0x03,
    TPSR = 0x04,
    TSR = 0x04,
    TBCR0 = 0x05,
    TBCR1 = 0x06,
    ISR = 0x07,
    CURR = 0x07,
    RSAR0 = 0x08,
    RSAR1 = 0x09,
    RBCR0 = 0x0a,
    RBCR1 = 0x0b,
    RCR = 0x0c,
    RSR = 0x0c,
    DCR = 0x0e,
    IMR = 0x0f,
    PAR0 = 0x01,
    MAR0 = 0x08,
};

inline constexpr uint8_t CR_STP = 0x01, CR_STA = 0x02, CR_TXP = 0x04, CR_RD_READ = 0x08,
                         CR_RD_WRITE = 0x10, CR_RD_ABORT = 0x20;
inline constexpr uint8_t CR_PAGE0 = 0x00, CR_PAGE1 = 0x40, CR_PAGE2 = 0x80, CR_PAGE3 = 0xc0;

class Ne2kPort {
public:
    void attach(AddressSpace *io, uint64_t base)
    {
        io_ = io;
        base_ = base;
    }

    uint32_t in(uint64_t off, unsigned size)
    {
        uint8_t buf[4] = {};
        address_space_rw(io_, base_ + off, MEMTXATTRS_UNSPECIFIED, buf, size, false);
        return uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 |
               uint32_t(buf[3]) << 24;
    }
    void out(uint64_t off, uint32_t val, unsigned size)
    {
        const uint8_t buf[4] = {uint8_t(val), uint8_t(val >> 8), uint8_t(val >> 16),
                                uint8_t(val >> 24)};
        address_space_write(io_, base_ + off, MEMTXATTRS_UNSPECIFIED, buf, size);
    }
    uint8_t inb(uint64_t off) { return uint8_t(in(off, 1)); }
    void outb(uint64_t off, uint8_t val) { out(off, val, 1); }

    // A register of page page (0-3); CR is left on that page.
    uint8_t reg(unsigned page, uint8_t r)
    {
        outb(CR, uint8_t(page << 6 | CR_RD_ABORT | CR_STA));
        return inb(r);
    }
    void set(unsigned page, uint8_t r, uint8_t val)
    {
        outb(CR, uint8_t(page << 6 | CR_RD_ABORT | CR_STA));
        outb(r, val);
    }

    // Remote DMA set-up: address and count, then the command.
    void dma_begin(uint16_t addr, uint16_t count, uint8_t command)
    {
        set(0, RSAR0, uint8_t(addr));
        outb(RSAR1, uint8_t(addr >> 8));
        outb(RBCR0, uint8_t(count));
        outb(RBCR1, uint8_t(count >> 8));
        outb(CR, uint8_t(command | CR_STA));
    }
    // Bytes of the card's memory by byte-wide remote read.
    std::vector<uint8_t> dma_read(uint16_t addr, uint16_t count)
    {
        set(0, DCR, 0x48);
        dma_begin(addr, count, CR_RD_READ);
        std::vector<uint8_t> v;
        for (unsigned i = 0; i < count; i++) {
            v.push_back(uint8_t(in(0x10, 1)));
        }
        return v;
    }
    void dma_write(uint16_t addr, const std::vector<uint8_t> &data)
    {
        set(0, DCR, 0x48);
        dma_begin(addr, uint16_t(data.size()), CR_RD_WRITE);
        for (uint8_t b : data) {
            out(0x10, b, 1);
        }
    }

    // A ring of pages [pstart, pstop) with CURR and BNRY at first.
    void ring(uint8_t pstart, uint8_t pstop, uint8_t curr, uint8_t bnry, uint8_t rcr)
    {
        set(0, PSTART, pstart);
        outb(PSTOP, pstop);
        outb(BNRY, bnry);
        outb(RCR, rcr);
        outb(ISR, 0xff);
        set(1, CURR, curr);
        outb(CR, CR_PAGE0 | CR_RD_ABORT | CR_STA);
    }

private:
    AddressSpace *io_ = nullptr;
    uint64_t base_ = 0;
};

} // namespace ne2k_test
