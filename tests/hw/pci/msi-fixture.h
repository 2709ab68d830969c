// The PCI test machine with a window that records every message a function
// stores, where an interrupt controller would take them.
#pragma once

#include "util/osdep.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hw/pci/msi.h"
#include "util/log.h"
#include "pci-fixture.h"

inline constexpr uint64_t MSG_WINDOW = 0xfee00000;

struct MsgWrite {
    uint64_t addr;
    uint32_t data;
    bool operator==(const MsgWrite &) const = default;
};

class MsiTest : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        msi_supported = true;
        writes.clear();
        // Kept with the bus's region, which outlives the test.
        window = static_cast<MemoryRegion *>(g_malloc0(sizeof(MemoryRegion)));
        memory_region_init_io(window, nullptr, &ops, &writes, "msg-window", 0x1000);
        memory_region_add_subregion(mem, MSG_WINDOW, window);
        // Functions master the bus's own memory, not the machine's.
        pci_setup_iommu(bus, bus_memory, mem_as);
    }
    void TearDown() override
    {
        msi_supported = false;
        pci_setup_iommu(bus, nullptr, nullptr);
        PciTest::TearDown();
    }

    // A "tp-dev" that may master the bus, so its messages reach memory.
    PCIDevice *add_master()
    {
        tp_machine_done();
        PCIDevice *d = add(TYPE_TP_DEV, -1);
        if (d) {
            cfg_write(d, PCI_COMMAND, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY, 2);
        }
        return d;
    }

    // What fn logs as guest errors.
    static std::string guest_errors(const std::function<void()> &fn)
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *stream = open_memstream(&buf, &len);
        FILE *old_file = zyva_logfile.exchange(stream);
        uint32_t old_level = zyva_loglevel.exchange(LOG_GUEST_ERROR);
        fn();
        zyva_loglevel = old_level;
        zyva_logfile = old_file;
        fclose(stream);
        std::string text(buf, len);
        free(buf);
        return text;
    }

    static AddressSpace *bus_memory(PCIBus *, void *opaque, int)
    {
        return static_cast<AddressSpace *>(opaque);
    }
    static void record(void *opaque, hwaddr addr, uint64_t val, unsigned size)
    {
        static_cast<std::vector<MsgWrite> *>(opaque)->push_back(
            {MSG_WINDOW + addr, static_cast<uint32_t>(val)});
    }
    static uint64_t read_none(void *, hwaddr, unsigned)
    {
        return 0;
    }
    static constexpr MemoryRegionOps ops = {
        .read = read_none,
        .write = record,
        .endianness = DEVICE_LITTLE_ENDIAN,
        .valid = {.min_access_size = 4, .max_access_size = 4},
    };

    MemoryRegion *window = nullptr;
    // Oldest first.
    std::vector<MsgWrite> writes;
};
