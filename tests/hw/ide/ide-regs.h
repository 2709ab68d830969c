// Test support: ATA and ATAPI sequences on a legacy IDE channel of a
// machine driven through the ztest protocol, with the PIIX bus-master
// channel as the witness of interrupts (its status bit 2 is set by every
// rising interrupt and cleared by writing it).
#pragma once

#include "util/osdep.h"

#include <array>
#include <string>
#include <vector>

#include "hw/ide/ztest-machine.h"

namespace zyva_test {

// Task-file registers from the command block base.
enum AtaReg : uint16_t {
    ATA_DATA = 0,
    ATA_ERROR = 1,
    ATA_FEATURE = 1,
    ATA_NSECTOR = 2,
    ATA_SECTOR = 3,
    ATA_LCYL = 4,
    ATA_HCYL = 5,
    ATA_SELECT = 6,
    ATA_STATUS = 7,
    ATA_COMMAND = 7,
};

constexpr uint8_t ST_ERR = 0x01;
constexpr uint8_t ST_DRQ = 0x08;
constexpr uint8_t ST_DSC = 0x10;
constexpr uint8_t ST_DRDY = 0x40;
constexpr uint8_t ST_BSY = 0x80;

// The PIIX3 IDE function of the Xbox and where the tests put its BAR4.
constexpr int PIIX_DEVFN = 0x48;
constexpr uint16_t BM_BASE = 0xff60;

struct IdeChannel {
    ZtestMachine *m;
    uint16_t base; // 0x1f0 or 0x170
    uint16_t ctrl; // 0x3f6 or 0x376
    uint16_t bm;   // bus-master registers of the channel, or 0

    uint8_t reg(AtaReg r) { return m->inb(uint16_t(base + r)); }
    void set(AtaReg r, uint8_t v) { m->outb(uint16_t(base + r), v); }
    uint8_t alt_status() { return m->inb(ctrl); }
    void control(uint8_t v) { m->outb(ctrl, v); }

    // Unit 0 or 1, LBA addressing.
    void select(int unit, uint8_t head = 0) { set(ATA_SELECT, uint8_t(0xe0 | unit << 4 | head)); }
    bool wait_not_busy() { return m->wait_port(ctrl, ST_BSY, 0); }
    bool wait_drq() { return m->wait_port(ctrl, ST_BSY | ST_DRQ, ST_DRQ); }

    void lba28(uint32_t lba, uint8_t count, int unit = 0)
    {
        set(ATA_NSECTOR, count);
        set(ATA_SECTOR, uint8_t(lba));
        set(ATA_LCYL, uint8_t(lba >> 8));
        set(ATA_HCYL, uint8_t(lba >> 16));
        select(unit, uint8_t((lba >> 24) & 0xf));
    }
    void lba48(uint64_t lba, uint16_t count, int unit = 0)
    {
        select(unit);
        set(ATA_NSECTOR, uint8_t(count >> 8));
        set(ATA_SECTOR, uint8_t(lba >> 24));
        set(ATA_LCYL, uint8_t(lba >> 32));
        set(ATA_HCYL, uint8_t(lba >> 40));
        set(ATA_NSECTOR, uint8_t(count));
        set(ATA_SECTOR, uint8_t(lba));
        set(ATA_LCYL, uint8_t(lba >> 8));
        set(ATA_HCYL, uint8_t(lba >> 16));
    }

    // Reads n bytes of the current data phase with 32-bit accesses.
    std::vector<uint8_t> read_data(size_t n)
    {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < n; i += 4) {
            uint32_t d = m->inl(base);
            for (int b = 0; b < 4; b++) {
                v.push_back(uint8_t(d >> (8 * b)));
            }
        }
        v.resize(n);
        return v;
    }
    // n bytes with 16-bit accesses: the parts of an ATAPI piece end on
    // sector ends, which 32-bit accesses may straddle.
    std::vector<uint8_t> read_words(size_t n)
    {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < n; i += 2) {
            uint16_t d = m->inw(base);
            v.push_back(uint8_t(d));
            v.push_back(uint8_t(d >> 8));
        }
        return v;
    }
    void write_data(const std::vector<uint8_t> &data)
    {
        for (size_t i = 0; i < data.size(); i += 4) {
            uint32_t d = 0;
            for (size_t b = 0; b < 4 && i + b < data.size(); b++) {
                d |= uint32_t(data[i + b]) << (8 * b);
            }
            m->outl(base, d);
        }
    }

    // The interrupt witness.
    bool irq_seen() { return (m->inb(uint16_t(bm + 2)) & 0x04) != 0; }
    void irq_clear() { m->outb(uint16_t(bm + 2), 0x04); }
    uint8_t bm_status() { return m->inb(uint16_t(bm + 2)); }

    // IDENTIFY DEVICE (or PACKET DEVICE for a CD) of the selected unit.
    std::vector<uint8_t> identify(uint8_t cmd = 0xec)
    {
        set(ATA_COMMAND, cmd);
        if (!wait_drq()) {
            return {};
        }
        return read_data(512);
    }

    // Sends a 12-byte packet; dma selects DMA data.  The caller then takes
    // the data phase or the status.
    void packet(const std::vector<uint8_t> &cdb, uint16_t byte_limit = 0xfffe, bool dma = false)
    {
        set(ATA_FEATURE, dma ? 1 : 0);
        set(ATA_LCYL, uint8_t(byte_limit));
        set(ATA_HCYL, uint8_t(byte_limit >> 8));
        set(ATA_COMMAND, 0xa0);
        wait_drq();
        std::vector<uint8_t> p = cdb;
        p.resize(12);
        for (size_t i = 0; i < 12; i += 2) {
            m->outw(base, uint16_t(p[i] | p[i + 1] << 8));
        }
    }
    // The whole PIO reply of the packet sent, piece by piece.
    std::vector<uint8_t> packet_reply(std::vector<int> *pieces = nullptr)
    {
        std::vector<uint8_t> all;
        for (;;) {
            if (!wait_not_busy()) {
                break;
            }
            uint8_t st = alt_status();
            if (!(st & ST_DRQ)) {
                break;
            }
            int n = reg(ATA_LCYL) | reg(ATA_HCYL) << 8;
            if (pieces) {
                pieces->push_back(n);
            }
            std::vector<uint8_t> d = read_words(size_t(n));
            all.insert(all.end(), d.begin(), d.end());
        }
        return all;
    }

    // Programs the bus-master channel: PRD table at prd with (addr, count,
    // last) entries.
    void prd_table(uint32_t prd, const std::vector<std::array<uint32_t, 2>> &entries)
    {
        std::vector<uint8_t> t;
        for (size_t i = 0; i < entries.size(); i++) {
            uint32_t addr = entries[i][0];
            uint32_t count = entries[i][1] | (i + 1 == entries.size() ? 0x80000000u : 0);
            for (int b = 0; b < 4; b++) {
                t.push_back(uint8_t(addr >> (8 * b)));
            }
            for (int b = 0; b < 4; b++) {
                t.push_back(uint8_t(count >> (8 * b)));
            }
        }
        m->write_mem(prd, t);
        m->outl(uint16_t(bm + 4), prd);
    }
    void bm_start(bool to_memory) { m->outb(bm, uint8_t((to_memory ? 0x08 : 0) | 1)); }
    void bm_stop() { m->outb(bm, 0); }
};

} // namespace zyva_test
