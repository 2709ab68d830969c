// Reading a "fw_cfg_io" device the way firmware does: through its selector
// and data ports in the system I/O space.  The caller holds the big lock.
#pragma once

#include "util/osdep.h"

#include <mutex>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/zdev-core.h"
#include "util/error.h"
#include "zom/object.h"

// The system memory and I/O space, once per process (another fixture of
// the same test may have made them already).
inline void fw_cfg_test_memory_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!get_system_memory()) {
            exec_memory_init();
        }
    });
}

// A "fw_cfg_io" device at iobase, realized but in no machine, so that each
// test can have its own; drop it with fw_cfg_test_drop.
inline FWCfgState *fw_cfg_test_new(uint32_t iobase = FW_CFG_IO_BASE)
{
    fw_cfg_test_memory_init();
    Object *obj = object_new(TYPE_FW_CFG_IO);
    object_property_set_int(obj, iobase, "iobase", &error_abort);
    object_property_set_bool(obj, true, "realized", &error_abort);
    return reinterpret_cast<FWCfgState *>(obj);
}

// Realize adopted it into the machine's unattached devices: it leaves them
// with its last reference.
inline void fw_cfg_test_drop(FWCfgState *s)
{
    object_unparent(OBJECT(s));
    object_unref(OBJECT(s));
}

// n bytes of item key, read from its start.
inline std::vector<uint8_t> fw_cfg_test_read(uint16_t key, size_t n,
                                             uint32_t iobase = FW_CFG_IO_BASE)
{
    cpu_outw(iobase, key);
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes) {
        b = cpu_inb(iobase + 1);
    }
    return bytes;
}

struct FwCfgTestFile {
    uint32_t size;
    uint16_t select;
    std::string name;
};

// The file directory, in item order.
inline std::vector<FwCfgTestFile> fw_cfg_test_dir(uint32_t iobase = FW_CFG_IO_BASE)
{
    std::vector<uint8_t> head = fw_cfg_test_read(FW_CFG_FILE_DIR, 4, iobase);
    uint32_t count = uint32_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    std::vector<uint8_t> dir = fw_cfg_test_read(FW_CFG_FILE_DIR, 4 + count * 64, iobase);
    std::vector<FwCfgTestFile> files;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *p = dir.data() + 4 + i * 64;
        FwCfgTestFile f;
        f.size = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        f.select = uint16_t(p[4] << 8 | p[5]);
        f.name = std::string(reinterpret_cast<const char *>(p + 8),
                             strnlen(reinterpret_cast<const char *>(p + 8), 56));
        files.push_back(f);
    }
    return files;
}

// The contents of the named file; empty with *found false when there is none.
inline std::string fw_cfg_test_file(const char *name, bool *found = nullptr,
                                    uint32_t iobase = FW_CFG_IO_BASE)
{
    for (const FwCfgTestFile &f : fw_cfg_test_dir(iobase)) {
        if (f.name == name) {
            if (found) {
                *found = true;
            }
            std::vector<uint8_t> bytes = fw_cfg_test_read(f.select, f.size, iobase);
            return std::string(bytes.begin(), bytes.end());
        }
    }
    if (found) {
        *found = false;
    }
    return "";
}
