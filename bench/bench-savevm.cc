// Saved state: 256 MiB through a VM-state stream into a zcow2 image's
// VM-state area beside pwrite of the same bytes to a raw file on the same
// file system, in the same run (goal: 70 %).  Both end with the data
// flushed to the disk, as a snapshot's close does.  Then the device state
// of the Xbox board's CPU and PCI side saved to and loaded from memory,
// beside a memcpy of as many bytes.
//
// The files live in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/zcow2-fixture.h"
#include "hw/audio/pcspk.h"
#include "hw/zdev-core.h"
#include "hw/timer/i8254.h"
#include "migration/savevm-registry.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/snapshot.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "migration/migration.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "target/i386/x86-fixture.h"
#include "xbox-pci-side.h"
#include "zobject/zdict.h"

namespace {

constexpr int64_t STATE_SIZE = 256 << 20;
constexpr size_t CHUNK = 64 << 10;
constexpr uint64_t DISK_SIZE = 64 << 20;

void init_once()
{
    static bool done = [] {
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        return true;
    }();
    (void)done;
}

std::string dir()
{
    const char *d = getenv("BENCH_DIR");
    return d && *d ? d : "/tmp";
}

const std::vector<uint8_t> &chunk()
{
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(CHUNK);
        for (size_t i = 0; i < b.size(); i++) {
            b[i] = uint8_t(i * 131 + 7);
        }
        return b;
    }();
    return bytes;
}

void BM_VmStateIntoZcow2(benchmark::State &state)
{
    init_once();
    const std::string path = dir() + "/zyva-bench-savevm.zcow2";
    for (auto _ : state) {
        state.PauseTiming();
        Zcow2Fixture fx;
        fx.size = DISK_SIZE;
        if (!zcow2_fixture_write(path, fx).empty()) {
            state.SkipWithError("cannot write the image");
            return;
        }
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        zdict_put_str(options, "file.driver", "file");
        zdict_put_str(options, "file.filename", path.c_str());
        BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        state.ResumeTiming();

        ZYVAFile *f = zyva_fopen_bdrv(blk_bs(blk), true);
        for (int64_t done = 0; done < STATE_SIZE; done += int64_t(CHUNK)) {
            zyva_file_put_buffer(f, chunk().data(), CHUNK);
        }
        if (zyva_file_close(f) < 0) {
            state.SkipWithError("the VM-state stream failed");
        }

        state.PauseTiming();
        blk_unref(blk);
        state.ResumeTiming();
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * STATE_SIZE);
}
BENCHMARK(BM_VmStateIntoZcow2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PwriteRawBaseline(benchmark::State &state)
{
    const std::string path = dir() + "/zyva-bench-savevm.raw";
    for (auto _ : state) {
        state.PauseTiming();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        state.ResumeTiming();
        if (fd < 0) {
            state.SkipWithError("cannot open the raw file");
            return;
        }
        for (int64_t done = 0; done < STATE_SIZE; done += int64_t(CHUNK)) {
            if (pwrite(fd, chunk().data(), CHUNK, done) != ssize_t(CHUNK)) {
                state.SkipWithError("pwrite failed");
                break;
            }
        }
        fdatasync(fd);
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * STATE_SIZE);
}
BENCHMARK(BM_PwriteRawBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The Xbox board's device state in memory ----

X86Machine &xbox_side()
{
    static X86Machine *m = [] {
        auto *mach = new X86Machine(4 << 20, "pentium3");
        migration_object_init();
        zyva_mutex_lock_iothread();
        XboxPciBoard board = xbox_pci_side_init();
        pcspk_init(board.isa_bus, pit_init(board.isa_bus, 0x40, 0, nullptr));
        // Reset, as a started machine is: a never-reset timer's state does
        // not load.
        zbus_reset_all(BUS(board.bus));
        // The tests' machine leaves its local APIC's timer unset up: its
        // state does not load, and the console's own APIC is not measured.
        SaveStateEntry *next;
        for (SaveStateEntry *se = savevm_state.handlers.first; se; se = next) {
            next = se->entry.next;
            if (se->vmsd && strstr(se->idstr, "apic")) {
                vmstate_unregister(nullptr, se->vmsd, se->opaque);
            }
        }
        zyva_mutex_unlock_iothread();
        return mach;
    }();
    return *m;
}

std::vector<uint8_t> device_state()
{
    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    zyva_save_device_state(f);
    zyva_file_close(f);
    std::vector<uint8_t> bytes(out->data, out->data + out->len);
    g_byte_array_unref(out);
    return bytes;
}

void BM_XboxDeviceStateSave(benchmark::State &state)
{
    xbox_side();
    zyva_mutex_lock_iothread();
    size_t size = 0;
    for (auto _ : state) {
        size = device_state().size();
    }
    zyva_mutex_unlock_iothread();
    state.counters["state_bytes"] = double(size);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_XboxDeviceStateSave);

void BM_XboxDeviceStateLoad(benchmark::State &state)
{
    xbox_side();
    zyva_mutex_lock_iothread();
    // The device stream has no configuration record.
    migration_get_current()->send_configuration = false;
    const std::vector<uint8_t> bytes = device_state();
    for (auto _ : state) {
        ZYVAFile *f = zyva_file_new_input_buffer(bytes);
        if (zyva_loadvm_state(f) < 0) {
            state.SkipWithError("the device state does not load");
        }
        zyva_file_close(f);
    }
    migration_get_current()->send_configuration = true;
    zyva_mutex_unlock_iothread();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_XboxDeviceStateLoad);

void BM_MemcpyDeviceStateBaseline(benchmark::State &state)
{
    xbox_side();
    zyva_mutex_lock_iothread();
    const std::vector<uint8_t> bytes = device_state();
    zyva_mutex_unlock_iothread();
    std::vector<uint8_t> copy(bytes.size());
    for (auto _ : state) {
        memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MemcpyDeviceStateBaseline);

} // namespace
