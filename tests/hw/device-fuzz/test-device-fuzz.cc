// A seeded random test of the DMA-capable devices of the Q35 PC and the
// Xbox.  Each case is one run of the program under the test accelerator:
// the case's seed picks the machine's variant (with or without an
// intel-iommu, translating or not, an I/O thread, virtio's platform
// access), fills a MiB of guest RAM with random descriptors, rings,
// command lists, command tables, PRD tables, USB schedules and push
// buffers whose pointers aim into RAM, holes, MMIO windows, the IOMMU's
// register page and the local APIC, then drives the device's registers
// with its set-up sequence and random writes, notifies, doorbells and
// clock steps.  A case fails when the program crashes, reports a
// sanitizer error, an assertion or a GLib warning, exits, or leaves a
// request unanswered for 10 s (a hang).
//
// Without options the test runs the fixed seeds of every device (make
// check).  On demand:
//   test-device-fuzz --device NAME [--seed N] [--seeds K] [--seconds S]
//                    [--jobs J] [--trace] [--script FILE] [--replay FILE]
//   test-device-fuzz --list
// --seed N runs the one case N (replay of a failure); --seeds K runs K
// cases from N on; --seconds S runs new seeds until S seconds pass;
// --script FILE writes the case's protocol requests to FILE and --replay
// FILE sends such a file's lines instead of generating them.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hw/device-fuzz/fuzz-child.h"
#include "program-run.h"

namespace {

using zyva_test::FuzzChild;
using zyva_test::TempDir;

constexpr int REPLY_TIMEOUT_MS = 10000;
// Start-up is no guest action; a loaded machine running the sanitizer
// build may take a while.
constexpr int START_TIMEOUT_MS = 60000;
// Ending, the sanitizer build checks for leaks, which takes a while on a
// loaded machine; a program that still runs after this is stuck.
constexpr int EXIT_TIMEOUT_MS = 30000;

constexpr uint64_t RAM_SIZE = 64 << 20;
// The MiB of RAM that holds the random structures.
constexpr uint64_t FUZZ_BASE = 0x100000;
constexpr uint64_t FUZZ_SIZE = 0x100000;
constexpr uint64_t PAGE = 0x1000;
constexpr size_t FUZZ_PAGES = FUZZ_SIZE / PAGE;
// The IOMMU's tables and the window of I/O addresses mapped onto odd
// places when translation is on.
constexpr uint64_t VTD_BASE = 0xfed90000;
constexpr uint64_t LAPIC_BASE = 0xfee00000;
constexpr uint64_t VTD_ROOT = 0x3000000, VTD_CTX = 0x3001000, VTD_L3 = 0x3002000,
                   VTD_L2 = 0x3003000, VTD_L1 = 0x3004000;
// I/O addresses [0, IDENTITY_SIZE) map onto themselves; the 2 MiB above
// map onto holes, MMIO and the register pages; the rest is unmapped.
constexpr uint64_t IDENTITY_SIZE = 8 << 20;
constexpr uint64_t ODD_IOVA = IDENTITY_SIZE;
constexpr uint64_t Q35_HOLE = 0xf0000000;

// What a page of the random RAM holds.
enum class Tmpl : uint8_t {
    Raw,
    Zero,
    Desc,     // virtio descriptors (and a ring in its second half)
    Avail,    // a virtio driver ring
    VblkReq,  // virtio-blk request headers
    VscsiReq, // virtio-scsi request headers
    AhciHdr,  // AHCI command headers
    AhciTbl,  // an AHCI command table with its PRDT
    Prd,      // 8-byte PRD / buffer descriptor entries (IDE, AC97)
    Ptr32,    // pointer-rich 32-bit words (USB schedules)
    NvPush,   // NV2A push buffer words
    Count
};
constexpr size_t TMPL_COUNT = size_t(Tmpl::Count);

enum Region : uint8_t {
    BAR0,
    BAR1,
    BAR2,
    BAR3,
    BAR4,
    BAR5,
    VCOMMON, // virtio modern capability windows
    VNOTIFY,
    VISR,
    VDEVICE,
    IOABS, // the whole I/O port space
    REGION_COUNT
};

enum class Family : uint8_t {
    VirtioLegacy,
    VirtioModern,
    Ahci,
    IdeBm,
    Ehci,
    Uhci,
    Ohci,
    Ac97,
    Ne2k,
    Nv2a
};

enum class Board : uint8_t { Q35, Xbox };

struct Device {
    const char *name;
    Board board;
    Family family;
    int bus;
    int devfn;
    // The device's part of the command line; '@' marks where the options
    // of the case's variant go.
    const char *args;
    // Virtio queues to set up; for AHCI and IDE the ports or channels.
    int queues;
    // Whether it takes ",iothread=io0" and (virtio modern) iommu_platform.
    bool iothread;
    bool platform;
    // The fixed seeds that make check runs; they include the seeds that
    // found the faults of these devices, which must stay mended.
    std::initializer_list<uint64_t> seeds;
};

constexpr const char *DISKS = "-drive file=hdd.img,format=raw,if=none,id=d0 ";

const Device devices[] = {
    {"virtio-blk-pci",
     Board::Q35,
     Family::VirtioModern,
     0,
     5 << 3,
     "-device virtio-blk-pci,drive=d0,addr=5,disable-legacy=on@",
     1,
     true,
     true,
     {1, 2, 3, 4, 5, 6, 7, 11, 13, 16, 17, 18}},
    {"virtio-blk-pci-legacy",
     Board::Q35,
     Family::VirtioLegacy,
     0,
     5 << 3,
     "-device virtio-blk-pci,drive=d0,addr=5,disable-modern=on@",
     1,
     true,
     false,
     {1, 2, 3, 4, 5, 6, 7, 8, 10, 15, 16, 17, 18}},
    {"virtio-scsi-pci",
     Board::Q35,
     Family::VirtioModern,
     0,
     5 << 3,
     "-device virtio-scsi-pci,id=s,addr=5,disable-legacy=on@ -device scsi-hd,drive=d0,bus=s.0 "
     "-device scsi-cd,drive=c0,bus=s.0",
     4,
     true,
     true,
     {1, 2, 3, 4, 5, 6, 7, 11, 12, 16}},
    {"virtio-scsi-pci-legacy",
     Board::Q35,
     Family::VirtioLegacy,
     0,
     5 << 3,
     "-device virtio-scsi-pci,id=s,addr=5,disable-modern=on@ -device scsi-hd,drive=d0,bus=s.0 "
     "-device scsi-cd,drive=c0,bus=s.0",
     4,
     true,
     false,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    {"virtio-net-pci",
     Board::Q35,
     Family::VirtioModern,
     0,
     5 << 3,
     "-netdev hubport,id=n0,hubid=0 -device virtio-net-pci,netdev=n0,addr=5,disable-legacy=on@",
     3,
     false,
     true,
     {1, 2, 3, 4, 5}},
    {"virtio-net-pci-legacy",
     Board::Q35,
     Family::VirtioLegacy,
     0,
     5 << 3,
     "-netdev hubport,id=n0,hubid=0 -device virtio-net-pci,netdev=n0,addr=5,disable-modern=on",
     3,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"ich9-ahci",
     Board::Q35,
     Family::Ahci,
     0,
     0xfa,
     "-device ide-hd,drive=d0,bus=ide.0 -device ide-cd,drive=c0,bus=ide.1",
     2,
     false,
     false,
     // 100110: a command list in the controller's own registers, whose
     // write-back unmapped it a second time; 100183: a write whose block
     // size a port reset cleared, which wrote zero sectors for ever.
     {1, 2, 3, 4, 5, 6, 7, 8, 100110, 100183}},
    {"piix3-ide",
     Board::Q35,
     Family::IdeBm,
     0,
     5 << 3,
     "-device piix3-ide,id=pi,addr=5 -device ide-hd,drive=d0,bus=pi.0 "
     "-device ide-cd,drive=c0,bus=pi.1",
     2,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"usb-ehci",
     Board::Q35,
     Family::Ehci,
     0,
     5 << 3,
     "-device usb-ehci,id=u,addr=5",
     0,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"piix3-usb-uhci",
     Board::Q35,
     Family::Uhci,
     0,
     5 << 3,
     "-device piix3-usb-uhci,id=u,addr=5 -device usb-kbd,bus=u.0 -device usb-tablet,bus=u.0",
     0,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"pci-ohci",
     Board::Q35,
     Family::Ohci,
     0,
     5 << 3,
     "-device pci-ohci,id=u,addr=5 -device usb-kbd,bus=u.0 -device usb-tablet,bus=u.0",
     0,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"AC97",
     Board::Q35,
     Family::Ac97,
     0,
     5 << 3,
     "-device AC97,addr=5",
     0,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"ne2k_pci",
     Board::Q35,
     Family::Ne2k,
     0,
     5 << 3,
     "-netdev hubport,id=n0,hubid=0 -device ne2k_pci,netdev=n0,addr=5",
     0,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"xbox-ide",
     Board::Xbox,
     Family::IdeBm,
     0,
     9 << 3,
     "-drive file=hdd.img,format=raw,index=0,media=disk -drive "
     "file=cd.img,format=raw,index=1,media=cdrom",
     2,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"xbox-ohci", Board::Xbox, Family::Ohci, 0, 2 << 3, "", 0, false, false, {1, 2, 3, 4, 5}},
    {"xbox-aci", Board::Xbox, Family::Ac97, 0, 6 << 3, "", 0, false, false, {1, 2, 3, 4, 5}},
    {"xbox-nic",
     Board::Xbox,
     Family::Ne2k,
     0,
     4 << 3,
     "-netdev hubport,id=n0,hubid=0 -device ne2k_pci,netdev=n0",
     0,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"xbox-virtio-net",
     Board::Xbox,
     Family::VirtioModern,
     0,
     4 << 3,
     "-netdev hubport,id=n0,hubid=0 -device virtio-net-pci,netdev=n0,disable-legacy=on",
     3,
     false,
     false,
     {1, 2, 3, 4, 5}},
    {"xbox-nv2a", Board::Xbox, Family::Nv2a, 1, 0, "", 0, false, false, {1, 2, 3, 4, 5}},
};

const Device *find_device(std::string_view name)
{
    for (const Device &d : devices) {
        if (name == d.name) {
            return &d;
        }
    }
    return nullptr;
}

// ---- The case's random choices ----

class Rng {
public:
    explicit Rng(uint64_t seed) : g_(seed) {}
    uint64_t next() { return g_(); }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T> T pick(std::initializer_list<T> list)
    {
        return list.begin()[below(list.size())];
    }

private:
    std::mt19937_64 g_;
};

uint64_t device_hash(std::string_view name)
{
    uint64_t h = 1469598103934665603ull;
    for (char c : name) {
        h = (h ^ uint8_t(c)) * 1099511628211ull;
    }
    return h;
}

struct Window {
    bool present = false;
    bool io = false;
    uint64_t base = 0;
    uint64_t size = 0;
};

enum class Iommu : uint8_t { None, Off, On };

struct Variant {
    Iommu iommu = Iommu::None;
    bool iothread = false;
    bool platform = false;
};

const char *iommu_name(Iommu i)
{
    return i == Iommu::None ? "none" : i == Iommu::Off ? "present, translation off" : "translating";
}

// The case's variant: the first choices its seed makes.
Variant pick_variant(const Device &dev, Rng &rng)
{
    Variant v;
    if (dev.board == Board::Q35) {
        v.iommu = rng.pick({Iommu::None, Iommu::Off, Iommu::On, Iommu::On});
    }
    v.iothread = dev.iothread && rng.chance(50);
    v.platform = dev.platform && v.iommu != Iommu::None && rng.chance(60);
    return v;
}

std::string variant_text(const Variant &v)
{
    return std::string("iommu ") + iommu_name(v.iommu) + (v.iothread ? ", an I/O thread" : "") +
           (v.platform ? ", iommu_platform" : "");
}

// ---- Random RAM ----

void put16(std::span<uint8_t> m, size_t at, uint16_t v)
{
    if (at + 2 <= m.size()) {
        memcpy(&m[at], &v, 2);
    }
}
void put32(std::span<uint8_t> m, size_t at, uint32_t v)
{
    if (at + 4 <= m.size()) {
        memcpy(&m[at], &v, 4);
    }
}
void put64(std::span<uint8_t> m, size_t at, uint64_t v)
{
    if (at + 8 <= m.size()) {
        memcpy(&m[at], &v, 8);
    }
}

constexpr uint8_t ATA_COMMANDS[] = {0x20, 0x24, 0x25, 0x29, 0x30, 0x34, 0x35, 0x39, 0xc8, 0xca,
                                    0xc4, 0xc5, 0xc6, 0x60, 0x61, 0xa0, 0xa1, 0xec, 0xe7, 0xea,
                                    0x06, 0xef, 0x40, 0x42, 0x10, 0x70, 0x91, 0xb0, 0xe5, 0x27,
                                    0x37, 0xf8, 0x08, 0x00, 0x2f, 0x3d, 0xc7, 0x26, 0x3a, 0x3c};
constexpr uint8_t SCSI_COMMANDS[] = {0x00, 0x03, 0x12, 0x1a, 0x1b, 0x1e, 0x25, 0x28, 0x2a,
                                     0x2f, 0x35, 0x41, 0x42, 0x43, 0x46, 0x4a, 0x51, 0x5a,
                                     0x5e, 0x88, 0x8a, 0x93, 0x9e, 0xa0, 0xa8, 0xaa, 0xad,
                                     0xb9, 0xbb, 0xbd, 0xbe, 0x23, 0x55, 0x01, 0x04};
// Words that USB schedules care about: active bits, PIDs, terminate and
// type bits of links, condition codes.
constexpr uint32_t USB_WORDS[] = {0x00800000, 0x18800000, 0x1c800000, 0xffe00069, 0x00e0012d,
                                  0x00e000e1, 0x00000080, 0x80008d80, 0x00400d80, 0x00080c80,
                                  0xf0000000, 0xe2000000, 0x00080000, 0x00082000, 0x02000000,
                                  0x00000001, 0x00000002, 0x00000003, 0x00000006, 0xffffffff};

// ---- One case ----

struct Outcome {
    bool ok = true;
    std::string what;
    std::string command_line;
    std::vector<std::string> sent;
    std::string stderr_text;
    std::string backtrace;
    Variant variant;
};

class Case {
public:
    Case(const std::string &binary, const Device &dev, uint64_t seed)
        : binary_(binary), dev_(dev), rng_(seed ^ device_hash(dev.name))
    {
    }

    Outcome run(const std::vector<std::string> *replay, bool trace)
    {
        trace_ = trace;
        choose_variant();
        out_.variant = variant_;
        if (!write_files()) {
            return fail("cannot write the case's files");
        }
        std::string why;
        bool up = child_.start(binary_, dir_.dir(), command_line(), START_TIMEOUT_MS, &why);
        out_.command_line = child_.command_line();
        if (!up) {
            out_.stderr_text = zyva_test::read_file(dir_.path("stderr.txt"));
            return fail(why);
        }
        if (replay) {
            for (const std::string &line : *replay) {
                send(line);
            }
        } else {
            drive();
        }
        // A last request shows the program still answers after the work
        // the case queued.
        send("clock_step 1000000");
        send("readl 0");
        if (child_.state() == FuzzChild::State::Hung) {
            backtrace();
            child_.kill_now();
            finish_stderr();
            return fail("hang: no reply in " + std::to_string(REPLY_TIMEOUT_MS / 1000) +
                        " s to \"" + abbreviate(out_.sent.back()) + "\"");
        }
        bool gone = child_.state() == FuzzChild::State::Gone;
        int status = child_.hang_up_and_wait(EXIT_TIMEOUT_MS);
        if (status == -1) {
            backtrace();
            child_.kill_now();
        }
        finish_stderr();
        if (status == -1) {
            return fail("hang: the program did not end in " +
                        std::to_string(EXIT_TIMEOUT_MS / 1000) + " s after the harness hung up");
        }
        if (gone) {
            return fail("the program went away during \"" + abbreviate(out_.sent.back()) +
                        "\", status " + std::to_string(status));
        }
        if (status != 0) {
            return fail("the program ended with status " + std::to_string(status));
        }
        static constexpr std::string_view bad[] = {
            "AddressSanitizer", "LeakSanitizer",   "UndefinedBehaviorSanitizer", "runtime error:",
            "ThreadSanitizer",  "Assertion",       "assertion failed",           "-CRITICAL **",
            "-WARNING **",      "terminate called"};
        for (std::string_view b : bad) {
            if (out_.stderr_text.find(b) != std::string::npos) {
                return fail("its standard error reports \"" + std::string(b) + "\"");
            }
        }
        return out_;
    }

private:
    Outcome fail(const std::string &what)
    {
        out_.ok = false;
        out_.what = what;
        return out_;
    }

    // With DEVICE_FUZZ_BACKTRACE set, a hung program's threads as gdb
    // sees them go into the report.
    void backtrace()
    {
        if (!getenv("DEVICE_FUZZ_BACKTRACE") || child_.pid() <= 0) {
            return;
        }
        std::string cmd = "gdb -batch -ex 'thread apply all bt 25' -p " +
                          std::to_string(child_.pid()) + " 2>/dev/null";
        if (FILE *f = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
                out_.backtrace.append(buf, n);
            }
            pclose(f);
        }
    }

    void finish_stderr() { out_.stderr_text = zyva_test::read_file(dir_.path("stderr.txt")); }

    static std::string abbreviate(const std::string &line)
    {
        return line.size() > 96 ? line.substr(0, 96) + "..." : line;
    }

    void choose_variant() { variant_ = pick_variant(dev_, rng_); }

    std::string command_line() const
    {
        std::string a = dev_.board == Board::Q35 ? "-machine q35 -m 64M -bios bios.bin "
                                                 : "-machine xbox -m 64M -bios bios.bin ";
        if (variant_.iommu != Iommu::None) {
            a += "-device intel-iommu ";
        }
        if (variant_.iothread) {
            a += "-object iothread,id=io0 ";
        }
        if (dev_.board == Board::Q35) {
            a += DISKS;
            a += "-drive file=cd.img,format=raw,if=none,id=c0,media=cdrom ";
        }
        // '@' in the device's arguments is where its variant's options go.
        std::string options;
        if (variant_.iothread) {
            options += ",iothread=io0";
        }
        if (variant_.platform) {
            options += ",iommu_platform=on";
        }
        std::string args = dev_.args;
        if (size_t at = args.find('@'); at != std::string::npos) {
            args.replace(at, 1, options);
        }
        // Extra options for a replay: traces, -d guest_errors.
        if (const char *extra = getenv("DEVICE_FUZZ_ARGS")) {
            args += std::string(" ") + extra;
        }
        return a + args;
    }

    bool write_files()
    {
        std::string disk(1 << 20, '\0');
        for (size_t i = 0; i < disk.size(); i += 512) {
            disk[i] = char('A' + (i / 512) % 26);
        }
        return zyva_test::write_file(
                   dir_.path("bios.bin"),
                   std::string(65536, dev_.board == Board::Q35 ? '\xf4' : '\0')) &&
               zyva_test::write_file(dir_.path("hdd.img"), disk) &&
               zyva_test::write_file(dir_.path("cd.img"), std::string(1 << 20, 'C'));
    }

    // ---- Protocol ----

    std::string send(const std::string &line)
    {
        if (child_.state() != FuzzChild::State::Running) {
            return "";
        }
        out_.sent.push_back(line);
        if (trace_) {
            fprintf(stderr, "> %s\n", abbreviate(line).c_str());
        }
        return child_.cmd(line);
    }
    bool alive() const { return child_.state() == FuzzChild::State::Running; }

    uint64_t value(const std::string &r)
    {
        return r.rfind("OK 0x", 0) == 0 ? strtoull(r.c_str() + 5, nullptr, 16) : 0;
    }

    void io_write(uint64_t port, int width, uint64_t v)
    {
        static const char *const names[] = {"", "outb", "outw", "", "outl"};
        if (width == 8) {
            io_write(port, 4, uint32_t(v));
            io_write(port + 4, 4, uint32_t(v >> 32));
            return;
        }
        send(std::string(names[width]) + " " + std::to_string(port & 0xffff) + " " +
             std::to_string(v & (width == 4 ? 0xffffffffull : (1ull << (8 * width)) - 1)));
    }
    uint64_t io_read(uint64_t port, int width)
    {
        static const char *const names[] = {"", "inb", "inw", "", "inl", "", "", "", "inl"};
        return value(send(std::string(names[width]) + " " + std::to_string(port & 0xffff)));
    }
    void mem_write(uint64_t addr, int width, uint64_t v)
    {
        static const char *const names[] = {"", "writeb", "writew", "",      "writel",
                                            "", "",       "",       "writeq"};
        if (width < 8) {
            v &= (1ull << (8 * width)) - 1;
        }
        send(std::string(names[width]) + " " + std::to_string(addr) + " " + std::to_string(v));
    }
    uint64_t mem_read(uint64_t addr, int width)
    {
        static const char *const names[] = {"", "readb", "readw", "", "readl", "", "", "", "readq"};
        return value(send(std::string(names[width]) + " " + std::to_string(addr)));
    }

    void w(Region r, uint64_t off, int width, uint64_t v)
    {
        const Window &win = win_[r];
        if (!win.present) {
            return;
        }
        if (win.io) {
            io_write(win.base + off, width, v);
        } else {
            mem_write(win.base + off, width, v);
        }
    }
    uint64_t r(Region r, uint64_t off, int width)
    {
        const Window &win = win_[r];
        if (!win.present) {
            return 0;
        }
        return win.io ? io_read(win.base + off, width) : mem_read(win.base + off, width);
    }

    uint32_t cfg_addr(int bus, int devfn, int reg) const
    {
        return 0x80000000u | uint32_t(bus) << 16 | uint32_t(devfn) << 8 | uint32_t(reg & 0xfc);
    }
    uint32_t cfg_read(int bus, int devfn, int reg, int width)
    {
        io_write(0xcf8, 4, cfg_addr(bus, devfn, reg));
        return uint32_t(io_read(0xcfc + (reg & 3), width));
    }
    void cfg_write(int bus, int devfn, int reg, int width, uint32_t v)
    {
        io_write(0xcf8, 4, cfg_addr(bus, devfn, reg));
        io_write(0xcfc + (reg & 3), width, v);
    }
    uint32_t cfg_read(int reg, int width) { return cfg_read(dev_.bus, dev_.devfn, reg, width); }
    void cfg_write(int reg, int width, uint32_t v)
    {
        cfg_write(dev_.bus, dev_.devfn, reg, width, v);
    }

    void write_ram(uint64_t addr, std::span<const uint8_t> data)
    {
        static constexpr char b64[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s;
        s.reserve(data.size() * 4 / 3 + 4);
        for (size_t i = 0; i < data.size(); i += 3) {
            uint32_t n = uint32_t(data[i]) << 16;
            size_t left = data.size() - i;
            if (left > 1) {
                n |= uint32_t(data[i + 1]) << 8;
            }
            if (left > 2) {
                n |= data[i + 2];
            }
            s += b64[n >> 18 & 63];
            s += b64[n >> 12 & 63];
            s += left > 1 ? b64[n >> 6 & 63] : '=';
            s += left > 2 ? b64[n & 63] : '=';
        }
        send("b64write " + std::to_string(addr) + " " + std::to_string(data.size()) + " " + s);
    }

    // ---- Set-up of the PCI function and the IOMMU ----

    // Sizes and places every BAR of bus/devfn; io_next and mem_next move on.
    void place_bars(int bus, int devfn, bool mine)
    {
        for (int bar = 0; bar < 6; bar++) {
            int reg = 0x10 + bar * 4;
            cfg_write(bus, devfn, reg, 4, 0xffffffff);
            uint32_t v = cfg_read(bus, devfn, reg, 4);
            if (v == 0 || v == 0xffffffff) {
                continue;
            }
            int idx = bar;
            Window win;
            win.present = true;
            win.io = v & 1;
            if (win.io) {
                win.size = uint32_t(~(v & ~3u) + 1) & 0xffff;
                win.size = win.size ? win.size : 0x100;
                io_next_ = (io_next_ + win.size - 1) & ~(win.size - 1);
                win.base = io_next_;
                io_next_ += win.size;
                cfg_write(bus, devfn, reg, 4, uint32_t(win.base));
            } else {
                bool wide = (v & 6) == 4;
                win.size = uint32_t(~(v & ~0xfu) + 1);
                uint64_t &next = bus ? mem1_next_ : mem_next_;
                next = (next + win.size - 1) & ~(win.size - 1);
                win.base = next;
                next += win.size;
                cfg_write(bus, devfn, reg, 4, uint32_t(win.base));
                if (wide) {
                    cfg_write(bus, devfn, reg + 4, 4, 0);
                    bar++;
                }
            }
            if (mine) {
                win_[idx] = win;
                mmio_.push_back(win);
            }
        }
        cfg_write(bus, devfn, 0x04, 2, 0x07);
    }

    // Walks the capability list (bounded: a list that loops ends), noting
    // the MSI and MSI-X capabilities and handing every one to each.
    template <typename F> void walk_caps(F &&each)
    {
        if (!(cfg_read(0x06, 2) & 0x10)) {
            return;
        }
        int guard = 0;
        for (uint32_t at = cfg_read(0x34, 1) & 0xfc; at && guard++ < 48;
             at = cfg_read(int(at) + 1, 1) & 0xfc) {
            uint32_t id = cfg_read(int(at), 1);
            if (id == 0x11) {
                msix_cap_ = int(at);
            } else if (id == 0x05) {
                msi_cap_ = int(at);
            }
            each(at, id);
        }
    }

    void find_virtio_caps()
    {
        walk_caps([&](uint32_t at, uint32_t id) {
            if (id != 0x09) {
                return;
            }
            uint32_t type = cfg_read(int(at) + 3, 1);
            uint32_t bar = cfg_read(int(at) + 4, 1);
            uint32_t off = cfg_read(int(at) + 8, 4);
            uint32_t len = cfg_read(int(at) + 12, 4);
            Region rg = type == 1   ? VCOMMON
                        : type == 2 ? VNOTIFY
                        : type == 3 ? VISR
                        : type == 4 ? VDEVICE
                                    : REGION_COUNT;
            if (rg == REGION_COUNT || bar > 5 || !win_[bar].present) {
                return;
            }
            win_[rg] = {true, win_[bar].io, win_[bar].base + off, len};
            if (type == 2) {
                notify_mult_ = cfg_read(int(at) + 16, 4);
            }
        });
    }

    void find_caps()
    {
        walk_caps([](uint32_t, uint32_t) {});
    }

    // Root, context and page tables for every function of bus 0: I/O
    // addresses below IDENTITY_SIZE map onto themselves, the window above
    // onto holes, MMIO and register pages, the rest nowhere.
    void iommu_tables()
    {
        std::vector<uint8_t> t(5 * PAGE + PAGE, 0);
        std::span<uint8_t> m(t);
        put64(m, 0, VTD_CTX | 1);
        for (int devfn = 0; devfn < 256; devfn++) {
            put64(m, PAGE + devfn * 16, VTD_L3 | 1);
            put64(m, PAGE + devfn * 16 + 8, 1u << 8 | 1);
        }
        put64(m, 2 * PAGE, VTD_L2 | 3);
        for (uint64_t i = 0; i < IDENTITY_SIZE / (2 << 20); i++) {
            put64(m, 3 * PAGE + i * 8, (VTD_L1 + i * PAGE) | 3);
        }
        // The odd window's page table follows the identity ones.
        put64(m, 3 * PAGE + (ODD_IOVA >> 21) * 8, (VTD_L1 + 4 * PAGE) | 3);
        write_ram(VTD_ROOT, std::span<const uint8_t>(t.data(), 4 * PAGE));
        std::vector<uint8_t> l1(5 * PAGE, 0);
        std::span<uint8_t> p(l1);
        for (uint64_t a = 0; a < IDENTITY_SIZE; a += PAGE) {
            put64(p, (a >> 12) * 8, a | 3);
        }
        for (uint64_t i = 0; i < 512; i++) {
            uint64_t target =
                rng_.pick<uint64_t>({Q35_HOLE, VTD_BASE, LAPIC_BASE, 0xfec00000,
                                     mmio_.empty() ? Q35_HOLE : mmio_[0].base, 0,
                                     RAM_SIZE + PAGE * i, FUZZ_BASE + PAGE * (i % 256)});
            if (target) {
                put64(p, 4 * PAGE + i * 8, target | rng_.pick<uint64_t>({1, 2, 3, 3}));
            }
        }
        write_ram(VTD_L1, l1);
        mem_write(VTD_BASE + 0x20, 8, VTD_ROOT);
        mem_write(VTD_BASE + 0x18, 4, 1u << 30);
        mem_write(VTD_BASE + 0x18, 4, 1u << 31);
    }

    void setup()
    {
        io_next_ = 0xc000;
        mem_next_ = 0xe0000000;
        mem1_next_ = 0xf0000000;
        win_[IOABS] = {true, true, 0, 0x10000};
        if (dev_.bus == 1) {
            // The Xbox's AGP bridge: bus 1 behind it, its windows over the
            // addresses that bus 1's BARs get.
            int br = 0xf0;
            cfg_write(0, br, 0x18, 4, 0x00010100);
            place_bars(1, dev_.devfn, true);
            cfg_write(0, br, 0x20, 4, 0xfdf0f000);
            cfg_write(0, br, 0x24, 4, 0xfdf0f000);
            cfg_write(0, br, 0x04, 2, 0x07);
        } else {
            place_bars(dev_.bus, dev_.devfn, true);
        }
        if (dev_.family == Family::VirtioModern) {
            find_virtio_caps();
        } else {
            find_caps();
        }
        if (variant_.iommu == Iommu::On) {
            iommu_tables();
        }
        fill_ram();
        interrupts();
    }

    // MSI or MSI-X on, with messages aimed where a DMA write should never
    // land as well as at the APIC.
    void interrupts()
    {
        if (msix_cap_ && rng_.chance(50)) {
            uint32_t table = cfg_read(msix_cap_ + 4, 4);
            Region bar = Region(table & 7);
            int n = int(cfg_read(msix_cap_ + 2, 2) & 0x7ff) + 1;
            for (int i = 0; i < std::min(n, 8); i++) {
                uint64_t at = (table & ~7u) + uint64_t(i) * 16;
                w(bar, at, 4, uint32_t(msi_address()));
                w(bar, at + 4, 4, 0);
                w(bar, at + 8, 4, uint32_t(rng_.next()));
                w(bar, at + 12, 4, rng_.chance(80) ? 0 : 1);
            }
            cfg_write(msix_cap_ + 2, 2, 0x8000);
        } else if (msi_cap_ && rng_.chance(50)) {
            cfg_write(msi_cap_ + 4, 4, uint32_t(msi_address()));
            cfg_write(msi_cap_ + 8, 4, 0);
            cfg_write(msi_cap_ + 12, 2, uint32_t(rng_.next()));
            cfg_write(msi_cap_ + 2, 2, 1);
        }
    }

    uint64_t msi_address()
    {
        return rng_.pick<uint64_t>({LAPIC_BASE, LAPIC_BASE | 0x1000, LAPIC_BASE | 0xff000,
                                    VTD_BASE + (rng_.below(0x400) & ~3u), ptr(Tmpl::Raw),
                                    Q35_HOLE});
    }

    // ---- Pointers ----

    std::vector<uint64_t> pages_of_[TMPL_COUNT];
    Tmpl page_type_[FUZZ_PAGES] = {};

    // An address of the kind the structure's pointer should mostly hold.
    uint64_t ptr(Tmpl t)
    {
        unsigned r = unsigned(rng_.below(100));
        const std::vector<uint64_t> &pages = pages_of_[size_t(t)];
        if (r < 60 && !pages.empty()) {
            uint64_t p = pages[rng_.below(pages.size())];
            return rng_.chance(60) ? p : p + (rng_.below(PAGE) & ~0xfull);
        }
        if (r < 72) {
            return FUZZ_BASE + (rng_.below(FUZZ_SIZE) & ~0x7ull);
        }
        if (r < 76) {
            return rng_.below(RAM_SIZE) & ~0x3ull;
        }
        if (r < 79) {
            return RAM_SIZE - 1 - rng_.below(0x400);
        }
        if (r < 83) {
            return rng_.pick<uint64_t>({Q35_HOLE, RAM_SIZE + 0x100000, 0x100000000ull,
                                        0xfffffffffffff000ull, 0xfffff000}) +
                   (rng_.below(0x1000) & ~0xfull);
        }
        if (r < 87 && !mmio_.empty()) {
            const Window &win = mmio_[rng_.below(mmio_.size())];
            if (!win.io) {
                return win.base + (rng_.below(win.size) & ~0x3ull);
            }
        }
        if (r < 91) {
            return VTD_BASE + (rng_.below(0x300) & ~0x3ull);
        }
        if (r < 95) {
            return LAPIC_BASE + (rng_.below(0x400) & ~0xfull);
        }
        if (r < 98 && variant_.iommu == Iommu::On) {
            return ODD_IOVA + (rng_.below(2 << 20) & ~0xfull);
        }
        return rng_.chance(50) ? rng_.next() : uint32_t(rng_.next());
    }

    uint32_t small_len()
    {
        return rng_.pick<uint32_t>({0, 1, 2, 8, 16, 0x18, 0x28, 0x200, 0x1000, 0x13, 0xffffffff,
                                    uint32_t(rng_.below(0x2000)), uint32_t(rng_.below(0x20000))});
    }

    // ---- Random RAM contents ----

    void fill_page(std::span<uint8_t> m, Tmpl t)
    {
        switch (t) {
        case Tmpl::Raw:
            for (size_t i = 0; i < m.size(); i += 8) {
                put64(m, i, rng_.next());
            }
            break;
        case Tmpl::Zero:
            break;
        case Tmpl::Desc:
            // Chains of three at heads 0, 3, 6...: mostly shaped as a
            // request (header, data, status), the rest anything.
            for (size_t i = 0; i + 3 <= 126; i += 3) {
                bool shaped = rng_.chance(70);
                for (size_t k = 0; k < 3; k++) {
                    size_t at = (i + k) * 16;
                    uint64_t addr;
                    uint32_t len;
                    uint16_t flags;
                    if (shaped) {
                        addr = k == 0 ? ptr(rng_.chance(50) ? Tmpl::VblkReq : Tmpl::VscsiReq)
                                      : ptr(Tmpl::Raw);
                        len = k == 0   ? rng_.pick<uint32_t>({16, 16, 0x28, 0x33, 0x3d, 12, 10})
                              : k == 1 ? rng_.pick<uint32_t>(
                                             {512, 0x1000, 0x400, 0x13, 0x28, 0x60, small_len()})
                                       : rng_.pick<uint32_t>({1, 1, 0x6c, 0x10, 0x200});
                        flags = k == 0 ? 1 : k == 1 ? rng_.pick<uint16_t>({3, 1}) : 2;
                    } else {
                        addr = rng_.chance(10) ? ptr(Tmpl::Desc) : ptr(Tmpl::Raw);
                        len = small_len();
                        flags =
                            rng_.pick<uint16_t>({1, 1, 3, 3, 2, 0, 4, 5, uint16_t(rng_.next())});
                    }
                    uint16_t next =
                        shaped || rng_.chance(85) ? uint16_t(i + k + 1) : uint16_t(rng_.next());
                    put64(m, at, addr);
                    put32(m, at + 8, len);
                    put16(m, at + 12, flags);
                    put16(m, at + 14, next);
                }
            }
            fill_ring(m.subspan(0x800));
            break;
        case Tmpl::Avail:
            fill_ring(m);
            break;
        case Tmpl::VblkReq:
            for (size_t i = 0; i < m.size(); i += 64) {
                put32(m, i, rng_.pick<uint32_t>({0, 1, 4, 8, 11, 13, 0, 1, uint32_t(rng_.next())}));
                put32(m, i + 4, rng_.chance(90) ? 0 : uint32_t(rng_.next()));
                put64(m, i + 8,
                      rng_.pick<uint64_t>(
                          {0, 1, 7, 2047, 2048, 2040, rng_.below(4096), rng_.next()}));
                // Discard and write-zeroes segments follow the header.
                put64(m, i + 16, rng_.below(2100));
                put32(m, i + 24,
                      uint32_t(rng_.pick<uint64_t>({1, 8, 0, 0xffffffff, rng_.below(64)})));
                put32(m, i + 28, uint32_t(rng_.below(4)));
            }
            break;
        case Tmpl::VscsiReq:
            for (size_t i = 0; i < m.size(); i += 64) {
                m[i] = rng_.chance(85) ? 1 : uint8_t(rng_.next());
                m[i + 1] = rng_.chance(85) ? 0 : uint8_t(rng_.below(4));
                m[i + 2] = rng_.chance(85) ? 0x40 : uint8_t(rng_.next());
                m[i + 3] = rng_.chance(85) ? uint8_t(rng_.below(2)) : uint8_t(rng_.next());
                put64(m, i + 8, rng_.next());
                m[i + 16] = uint8_t(rng_.below(4));
                put32(m, i + 0, rng_.chance(10) ? uint32_t(rng_.below(4)) : get32(m, i));
                uint8_t *cdb = &m[i + 19];
                cdb[0] = SCSI_COMMANDS[rng_.below(sizeof(SCSI_COMMANDS))];
                for (int k = 1; k < 16; k++) {
                    cdb[k] = rng_.chance(70) ? uint8_t(rng_.below(4)) : uint8_t(rng_.next());
                }
            }
            break;
        case Tmpl::AhciHdr:
            for (size_t i = 0; i < m.size(); i += 32) {
                uint32_t dw0 = rng_.pick<uint32_t>({5, 5, 5, 0, 0x1f, uint32_t(rng_.below(32))});
                dw0 |= rng_.chance(25) ? 0x20 : 0;  // ATAPI
                dw0 |= rng_.chance(40) ? 0x40 : 0;  // write
                dw0 |= rng_.chance(10) ? 0x80 : 0;  // prefetch
                dw0 |= rng_.chance(5) ? 0x100 : 0;  // reset
                dw0 |= rng_.chance(10) ? 0x400 : 0; // clear busy
                dw0 |= rng_.chance(5) ? uint32_t(rng_.below(16)) << 12 : 0;
                dw0 |= rng_.pick<uint32_t>({1, 1, 2, 3, 8, 0, uint32_t(rng_.below(0x10000))}) << 16;
                put32(m, i, dw0);
                put32(m, i + 4, rng_.chance(90) ? 0 : uint32_t(rng_.next()));
                uint64_t t = ptr(Tmpl::AhciTbl) & ~0x7full;
                put32(m, i + 8, uint32_t(t));
                put32(m, i + 12, rng_.chance(95) ? uint32_t(t >> 32) : uint32_t(rng_.next()));
            }
            break;
        case Tmpl::AhciTbl:
            for (size_t at : {size_t(0), size_t(0x800)}) {
                std::span<uint8_t> tb = m.subspan(at, 0x800);
                tb[0] = rng_.chance(90) ? 0x27 : uint8_t(rng_.next());
                tb[1] = rng_.chance(90) ? 0x80 : uint8_t(rng_.next());
                tb[2] = ATA_COMMANDS[rng_.below(sizeof(ATA_COMMANDS))];
                tb[3] = uint8_t(rng_.chance(50) ? rng_.below(4) : rng_.next());
                for (int k = 4; k < 16; k++) {
                    tb[k] = rng_.chance(70) ? uint8_t(rng_.below(3)) : uint8_t(rng_.next());
                }
                tb[7] = rng_.pick<uint8_t>({0x40, 0xe0, 0x00, 0xa0, uint8_t(rng_.next())});
                tb[12] = rng_.pick<uint8_t>({0, 1, 2, 8, 0x80, uint8_t(rng_.next())});
                tb[0x40] = SCSI_COMMANDS[rng_.below(sizeof(SCSI_COMMANDS))];
                for (int k = 0x41; k < 0x50; k++) {
                    tb[k] = rng_.chance(70) ? uint8_t(rng_.below(4)) : uint8_t(rng_.next());
                }
                for (size_t e = 0x80; e + 16 <= tb.size(); e += 16) {
                    uint64_t a = ptr(Tmpl::Raw);
                    put64(tb, e, a & ~1ull);
                    put32(tb, e + 8, 0);
                    put32(tb, e + 12,
                          rng_.pick<uint32_t>(
                              {511, 511, 0x7, 0xfff, 1, 0x3fffff, uint32_t(rng_.below(0x400000))}) |
                              (rng_.chance(10) ? 0x80000000u : 0));
                }
            }
            break;
        case Tmpl::Prd:
            for (size_t i = 0; i < m.size(); i += 8) {
                put32(m, i, uint32_t(ptr(Tmpl::Raw)) & ~1u);
                put16(
                    m, i + 4,
                    rng_.pick<uint16_t>({0, 512, 0x200, 2, 0x1000, 0xfffe, uint16_t(rng_.next())}));
                put16(m, i + 6,
                      rng_.chance(30) ? 0x8000 : uint16_t(rng_.chance(20) ? rng_.next() : 0));
            }
            break;
        case Tmpl::Ptr32:
            for (size_t i = 0; i < m.size(); i += 4) {
                unsigned r = unsigned(rng_.below(100));
                uint32_t v =
                    r < 40 ? (uint32_t(ptr(Tmpl::Ptr32)) & ~0x1fu) |
                                 rng_.pick<uint32_t>({0, 0, 1, 2, 4, 6, uint32_t(rng_.below(32))})
                    : r < 70 ? USB_WORDS[rng_.below(std::size(USB_WORDS))] |
                                   (rng_.chance(30) ? uint32_t(rng_.below(0x800)) << 21 : 0)
                    : r < 85 ? uint32_t(rng_.below(64))
                             : uint32_t(rng_.next());
                put32(m, i, v);
            }
            break;
        case Tmpl::NvPush:
            for (size_t i = 0; i < m.size(); i += 4) {
                unsigned r = unsigned(rng_.below(100));
                uint32_t method = uint32_t(rng_.below(0x800)) << 2;
                uint32_t v = r < 40
                                 ? uint32_t(rng_.below(8)) << 18 | uint32_t(rng_.below(8)) << 13 |
                                       method | (rng_.chance(10) ? 0x40000000 : 0)
                             : r < 45 ? 0x20000000u | (uint32_t(rng_.below(FUZZ_SIZE)) & ~3u)
                             : r < 48 ? 0x00000002u | (uint32_t(rng_.below(FUZZ_SIZE)) & ~3u)
                             : r < 50 ? 0x00020000u
                             : r < 75 ? uint32_t(ptr(Tmpl::Raw))
                                      : uint32_t(rng_.next());
                put32(m, i, v);
            }
            break;
        case Tmpl::Count:
            break;
        }
    }

    static uint32_t get32(std::span<uint8_t> m, size_t at)
    {
        uint32_t v = 0;
        if (at + 4 <= m.size()) {
            memcpy(&v, &m[at], 4);
        }
        return v;
    }

    void fill_ring(std::span<uint8_t> m)
    {
        put16(m, 0, rng_.chance(80) ? 0 : 1);
        put16(m, 2, uint16_t(rng_.pick<uint64_t>({1, 2, 3, 8, 16, 0xffff, rng_.below(300)})));
        for (size_t i = 4; i + 2 <= m.size(); i += 2) {
            put16(m, i, rng_.chance(85) ? uint16_t(3 * rng_.below(40)) : uint16_t(rng_.next()));
        }
    }

    void fill_ram()
    {
        constexpr Tmpl mix[] = {Tmpl::Raw,     Tmpl::Zero,     Tmpl::Desc,    Tmpl::Avail,
                                Tmpl::VblkReq, Tmpl::VscsiReq, Tmpl::AhciHdr, Tmpl::AhciTbl,
                                Tmpl::Prd,     Tmpl::Ptr32,    Tmpl::NvPush};
        for (size_t i = 0; i < FUZZ_PAGES; i++) {
            Tmpl t = mix[rng_.below(std::size(mix))];
            // A descriptor table is mostly followed by its driver ring.
            if (i > 0 && page_type_[i - 1] == Tmpl::Desc && rng_.chance(70)) {
                t = Tmpl::Avail;
            }
            page_type_[i] = t;
            pages_of_[size_t(t)].push_back(FUZZ_BASE + i * PAGE);
        }
        std::vector<uint8_t> image(FUZZ_SIZE, 0);
        for (size_t i = 0; i < FUZZ_PAGES; i++) {
            fill_page(std::span<uint8_t>(image).subspan(i * PAGE, PAGE), page_type_[i]);
        }
        constexpr size_t CHUNK = 0x10000;
        for (size_t at = 0; at < FUZZ_SIZE; at += CHUNK) {
            write_ram(FUZZ_BASE + at, std::span<const uint8_t>(image).subspan(at, CHUNK));
        }
    }

    // A page of the random RAM made anew, or a ring's index moved on.
    void rewrite_ram(std::initializer_list<Tmpl> likely)
    {
        size_t page = rng_.below(FUZZ_PAGES);
        if (rng_.chance(60)) {
            Tmpl t = likely.begin()[rng_.below(likely.size())];
            const std::vector<uint64_t> &pages = pages_of_[size_t(t)];
            if (!pages.empty()) {
                page = (pages[rng_.below(pages.size())] - FUZZ_BASE) / PAGE;
            }
        }
        uint64_t base = FUZZ_BASE + page * PAGE;
        Tmpl t = page_type_[page];
        if ((t == Tmpl::Avail || t == Tmpl::Desc) && rng_.chance(60)) {
            // The driver ring's index: the device takes the new heads.
            uint64_t ring = t == Tmpl::Desc ? base + 0x800 : base;
            mem_write(ring + 2, 2, rng_.pick<uint64_t>({1, 2, 4, 8, rng_.below(0x10000)}));
            return;
        }
        std::vector<uint8_t> data(PAGE, 0);
        fill_page(data, t);
        write_ram(base, data);
    }

    void clock(uint64_t max_ns) { send("clock_step " + std::to_string(1000 + rng_.below(max_ns))); }

    void random_register()
    {
        std::vector<Region> have;
        for (int i = BAR0; i <= BAR5; i++) {
            if (win_[i].present) {
                have.push_back(Region(i));
            }
        }
        if (have.empty()) {
            return;
        }
        Region rg = have[rng_.below(have.size())];
        int width = rng_.pick({1, 2, 4, 4});
        uint64_t off =
            rng_.below(std::min<uint64_t>(win_[rg].size, 0x1000000)) & ~uint64_t(width - 1);
        if (rng_.chance(30)) {
            r(rg, off, width);
        } else {
            w(rg, off, width, rng_.chance(50) ? ptr(Tmpl::Raw) : rng_.next());
        }
    }

    void random_config()
    {
        if (rng_.chance(70)) {
            cfg_write(0x04, 2, rng_.pick<uint32_t>({7, 7, 3, 5, 6, 0, 0x407}));
        } else {
            // Anywhere past the header and the BARs.
            int reg = 0x40 + int(rng_.below(0xc0));
            cfg_write(reg & ~3, 4, uint32_t(rng_.next()));
            cfg_write(0x04, 2, 7);
        }
    }

    // ---- The families ----

    void drive()
    {
        setup();
        if (!alive()) {
            return;
        }
        init();
        int steps = 150 + int(rng_.below(200));
        for (int i = 0; i < steps && alive(); i++) {
            unsigned k = unsigned(rng_.below(100));
            if (k < 4) {
                random_register();
            } else if (k < 6) {
                random_config();
            } else if (k < (virtio() ? 12 : 8)) {
                init();
            } else {
                step();
            }
        }
    }

    bool virtio() const
    {
        return dev_.family == Family::VirtioLegacy || dev_.family == Family::VirtioModern;
    }

    void init()
    {
        switch (dev_.family) {
        case Family::VirtioLegacy:
            virtio_legacy_init();
            break;
        case Family::VirtioModern:
            virtio_modern_init();
            break;
        case Family::Ahci:
            ahci_init();
            break;
        case Family::IdeBm:
            ide_init();
            break;
        case Family::Ehci:
            ehci_init();
            break;
        case Family::Uhci:
            uhci_init();
            break;
        case Family::Ohci:
            ohci_init();
            break;
        case Family::Ac97:
            ac97_init();
            break;
        case Family::Ne2k:
            ne2k_init();
            break;
        case Family::Nv2a:
            nv2a_init();
            break;
        }
    }

    void step()
    {
        switch (dev_.family) {
        case Family::VirtioLegacy:
            virtio_legacy_step();
            break;
        case Family::VirtioModern:
            virtio_modern_step();
            break;
        case Family::Ahci:
            ahci_step();
            break;
        case Family::IdeBm:
            ide_step();
            break;
        case Family::Ehci:
            ehci_step();
            break;
        case Family::Uhci:
            uhci_step();
            break;
        case Family::Ohci:
            ohci_step();
            break;
        case Family::Ac97:
            ac97_step();
            break;
        case Family::Ne2k:
            ne2k_step();
            break;
        case Family::Nv2a:
            nv2a_step();
            break;
        }
    }

    int queue()
    {
        return int(rng_.chance(90) ? rng_.below(uint64_t(dev_.queues)) : rng_.below(0x10000));
    }

    uint8_t status_value()
    {
        return rng_.pick<uint8_t>({0, 1, 3, 7, 0xb, 0xf, 0x47, 0x80, uint8_t(rng_.next())});
    }

    // Legacy virtio: the I/O BAR's registers; the device configuration
    // follows at 0x14, or 0x18 with MSI-X on.
    void virtio_legacy_queue(int q)
    {
        w(BAR0, 0x0e, 2, uint32_t(q));
        uint64_t desc = rng_.chance(85) ? ptr(Tmpl::Desc) : ptr(Tmpl::Raw);
        w(BAR0, 0x08, 4, uint32_t(desc >> 12));
        if (msix_cap_ && rng_.chance(30)) {
            w(BAR0, 0x16, 2, rng_.below(4));
        }
    }
    void virtio_legacy_init()
    {
        w(BAR0, 0x12, 1, 0);
        w(BAR0, 0x12, 1, 1);
        w(BAR0, 0x12, 1, 3);
        w(BAR0, 0x04, 4, uint32_t(rng_.next()));
        for (int q = 0; q < dev_.queues; q++) {
            virtio_legacy_queue(q);
        }
        w(BAR0, 0x12, 1, 7);
        for (int q = 0; q < dev_.queues; q++) {
            w(BAR0, 0x10, 2, uint32_t(q));
        }
    }
    void virtio_legacy_step()
    {
        unsigned k = unsigned(rng_.below(100));
        if (k < 35) {
            w(BAR0, 0x10, 2, uint32_t(queue()));
        } else if (k < 43) {
            w(BAR0, 0x12, 1, status_value());
        } else if (k < 53) {
            virtio_legacy_queue(queue());
        } else if (k < 56) {
            w(BAR0, 0x04, 4, uint32_t(rng_.next()));
        } else if (k < 61) {
            r(BAR0, 0x13, 1);
        } else if (k < 66) {
            w(BAR0, 0x14 + rng_.below(0x40), rng_.pick({1, 2, 4}), rng_.next());
        } else if (k < 86) {
            rewrite_ram({Tmpl::Avail, Tmpl::Desc, Tmpl::VblkReq, Tmpl::VscsiReq});
        } else if (k < 92) {
            clock(10000000);
        } else {
            r(BAR0, rng_.below(0x40), rng_.pick({1, 2, 4}));
        }
    }

    // Modern virtio: the common configuration's registers.
    void virtio_modern_queue(int q)
    {
        w(VCOMMON, 0x16, 2, uint32_t(q));
        if (rng_.chance(30)) {
            w(VCOMMON, 0x18, 2,
              rng_.pick<uint32_t>({1, 2, 16, 128, 256, 0, 3, 0x8000, uint32_t(rng_.next())}));
        }
        uint64_t desc = rng_.chance(85) ? ptr(Tmpl::Desc) : ptr(Tmpl::Raw);
        uint64_t avail = rng_.chance(50) ? desc + 0x800 : ptr(Tmpl::Avail);
        if (rng_.chance(15)) {
            avail = ptr(Tmpl::Raw);
        }
        uint64_t used = ptr(rng_.chance(70) ? Tmpl::Zero : Tmpl::Raw);
        for (auto [off, a] :
             {std::pair<uint64_t, uint64_t>{0x20, desc}, {0x28, avail}, {0x30, used}}) {
            w(VCOMMON, off, 4, uint32_t(a));
            w(VCOMMON, off + 4, 4, uint32_t(a >> 32));
        }
        if (msix_cap_ && rng_.chance(30)) {
            w(VCOMMON, 0x1a, 2, rng_.below(4));
        }
        w(VCOMMON, 0x1c, 2, rng_.chance(90) ? 1 : rng_.below(3));
    }
    void virtio_notify(int q)
    {
        w(VNOTIFY, uint64_t(q < dev_.queues ? q : 0) * notify_mult_, 2, uint32_t(q));
    }
    void virtio_modern_init()
    {
        w(VCOMMON, 0x14, 1, 0);
        w(VCOMMON, 0x14, 1, 1);
        w(VCOMMON, 0x14, 1, 3);
        w(VCOMMON, 0x08, 4, 0);
        w(VCOMMON, 0x0c, 4, uint32_t(rng_.next()));
        w(VCOMMON, 0x08, 4, 1);
        w(VCOMMON, 0x0c, 4, rng_.pick<uint32_t>({1, 3, 3, 0, uint32_t(rng_.next())}));
        w(VCOMMON, 0x14, 1, 0xb);
        for (int q = 0; q < dev_.queues; q++) {
            virtio_modern_queue(q);
        }
        w(VCOMMON, 0x14, 1, 0xf);
        for (int q = 0; q < dev_.queues; q++) {
            virtio_notify(q);
        }
    }
    void virtio_modern_step()
    {
        unsigned k = unsigned(rng_.below(100));
        if (k < 35) {
            virtio_notify(queue());
        } else if (k < 43) {
            w(VCOMMON, 0x14, 1, status_value());
        } else if (k < 53) {
            virtio_modern_queue(queue());
        } else if (k < 56) {
            w(VCOMMON, rng_.pick<uint64_t>({0x00, 0x08, 0x0c, 0x10}), 4, uint32_t(rng_.next()));
        } else if (k < 61) {
            r(VISR, 0, 1);
        } else if (k < 66) {
            uint64_t size = std::max<uint64_t>(win_[VDEVICE].size, 4);
            int width = rng_.pick({1, 2, 4});
            uint64_t off = rng_.below(size) & ~uint64_t(width - 1);
            if (rng_.chance(50)) {
                w(VDEVICE, off, width, rng_.next());
            } else {
                r(VDEVICE, off, width);
            }
        } else if (k < 86) {
            rewrite_ram({Tmpl::Avail, Tmpl::Desc, Tmpl::VblkReq, Tmpl::VscsiReq});
        } else if (k < 92) {
            clock(10000000);
        } else {
            r(VCOMMON, rng_.below(0x38), rng_.pick({1, 2, 4}));
        }
    }

    // AHCI: BAR5's global and per-port registers.
    int port() { return int(rng_.chance(85) ? rng_.below(uint64_t(dev_.queues)) : rng_.below(6)); }
    uint64_t preg(int p, uint64_t off) const { return 0x100 + uint64_t(p) * 0x80 + off; }
    void ahci_port_start(int p)
    {
        w(BAR5, preg(p, 0x18), 4, 0);
        uint64_t clb = ptr(Tmpl::AhciHdr) & ~0x3ffull;
        uint64_t fb = ptr(rng_.chance(70) ? Tmpl::Zero : Tmpl::Raw) & ~0xffull;
        w(BAR5, preg(p, 0x00), 4, uint32_t(clb));
        w(BAR5, preg(p, 0x04), 4, uint32_t(clb >> 32));
        w(BAR5, preg(p, 0x08), 4, uint32_t(fb));
        w(BAR5, preg(p, 0x0c), 4, uint32_t(fb >> 32));
        w(BAR5, preg(p, 0x30), 4, 0xffffffff);
        w(BAR5, preg(p, 0x10), 4, 0xffffffff);
        w(BAR5, preg(p, 0x14), 4, rng_.chance(70) ? 0xffffffff : uint32_t(rng_.next()));
        w(BAR5, preg(p, 0x18), 4, 0x16);
        w(BAR5, preg(p, 0x18), 4, 0x17);
    }
    void ahci_init()
    {
        w(BAR5, 0x04, 4, 0x80000000u);
        if (rng_.chance(20)) {
            w(BAR5, 0x04, 4, 0x80000001u);
            w(BAR5, 0x04, 4, 0x80000000u);
        }
        w(BAR5, 0x04, 4, 0x80000002u);
        for (int p = 0; p < dev_.queues; p++) {
            ahci_port_start(p);
        }
        w(BAR5, preg(0, 0x38), 4, rng_.pick<uint32_t>({1, 3, uint32_t(rng_.next())}));
    }
    void ahci_step()
    {
        unsigned k = unsigned(rng_.below(100));
        int p = port();
        if (k < 30) {
            w(BAR5, preg(p, 0x38), 4,
              rng_.pick<uint32_t>({1, 2, 4, 0x80000000u, uint32_t(rng_.next())}));
        } else if (k < 35) {
            uint32_t bits = rng_.pick<uint32_t>({1, 2, 3, uint32_t(rng_.next())});
            w(BAR5, preg(p, 0x34), 4, bits);
            w(BAR5, preg(p, 0x38), 4, bits);
        } else if (k < 43) {
            w(BAR5, preg(p, 0x18), 4,
              rng_.pick<uint32_t>({0, 0x10, 0x11, 0x17, 0x19, 0x16, uint32_t(rng_.next())}));
        } else if (k < 50) {
            ahci_port_start(p);
        } else if (k < 55) {
            w(BAR5, preg(p, rng_.pick<uint64_t>({0x10, 0x30})), 4, 0xffffffff);
            w(BAR5, 0x08, 4, 0xffffffff);
        } else if (k < 58) {
            w(BAR5, preg(p, 0x2c), 4, 1);
            w(BAR5, preg(p, 0x2c), 4, 0);
        } else if (k < 60) {
            w(BAR5, 0x04, 4, rng_.pick<uint32_t>({0x80000001u, 0x80000002u, 0, 0x80000000u}));
        } else if (k < 65) {
            w(BAR4, rng_.pick<uint64_t>({0, 4}), 4,
              rng_.chance(50) ? rng_.below(0x200) : rng_.next());
        } else if (k < 85) {
            rewrite_ram({Tmpl::AhciHdr, Tmpl::AhciTbl});
        } else if (k < 92) {
            clock(10000000);
        } else {
            r(BAR5, preg(p, rng_.below(0x40) & ~3ull), 4);
        }
    }

    // PCI IDE: the legacy task files and BAR4's bus-master registers.
    uint64_t ide_base(int ch) const { return ch ? 0x170 : 0x1f0; }
    uint64_t ide_ctl(int ch) const { return ch ? 0x376 : 0x3f6; }
    void ide_init()
    {
        for (int ch = 0; ch < 2; ch++) {
            w(IOABS, ide_ctl(ch), 1, 0);
            w(IOABS, ide_base(ch) + 6, 1, 0xe0);
            w(BAR4, ch * 8 + 2, 1, 0x66);
        }
    }
    void ide_command(int ch)
    {
        uint64_t b = ide_base(ch);
        w(IOABS, b + 6, 1,
          rng_.pick<uint32_t>({0xe0, 0xf0, 0x40, 0x50, 0xa0, uint32_t(rng_.next())}));
        bool lba48 = rng_.chance(50);
        for (int pass = 0; pass < (lba48 ? 2 : 1); pass++) {
            w(IOABS, b + 1, 1, rng_.chance(70) ? rng_.below(4) : rng_.next());
            w(IOABS, b + 2, 1, rng_.pick<uint64_t>({0, 1, 2, 8, 0x80, rng_.next()}));
            for (int k = 3; k < 6; k++) {
                w(IOABS, b + k, 1, rng_.chance(70) ? rng_.below(4) : rng_.next());
            }
        }
        w(BAR4, ch * 8, 1, 0);
        w(BAR4, ch * 8 + 4, 4, uint32_t(ptr(Tmpl::Prd)) & ~3u);
        w(BAR4, ch * 8 + 2, 1, 0x06);
        uint8_t cmd = ATA_COMMANDS[rng_.below(sizeof(ATA_COMMANDS))];
        w(IOABS, b + 7, 1, cmd);
        if (cmd == 0xa0 || rng_.chance(10)) {
            uint8_t cdb[12];
            cdb[0] = SCSI_COMMANDS[rng_.below(sizeof(SCSI_COMMANDS))];
            for (int k = 1; k < 12; k++) {
                cdb[k] = rng_.chance(70) ? uint8_t(rng_.below(4)) : uint8_t(rng_.next());
            }
            for (int k = 0; k < 12; k += 2) {
                w(IOABS, b, 2, uint32_t(cdb[k] | cdb[k + 1] << 8));
            }
        }
        w(BAR4, ch * 8, 1, rng_.pick<uint32_t>({1, 9, 1, 9, 0, uint32_t(rng_.next())}));
    }
    void ide_step()
    {
        unsigned k = unsigned(rng_.below(100));
        int ch = int(rng_.below(2));
        uint64_t b = ide_base(ch);
        if (k < 30) {
            ide_command(ch);
        } else if (k < 40) {
            int n = int(rng_.below(64)) + 1;
            bool out = rng_.chance(50);
            for (int i = 0; i < n; i++) {
                if (out) {
                    w(IOABS, b, 2, rng_.next());
                } else {
                    r(IOABS, b, 2);
                }
            }
        } else if (k < 45) {
            w(BAR4, ch * 8 + 2, 1, rng_.pick<uint32_t>({0x06, 0x66, 0xff, 0}));
        } else if (k < 50) {
            w(BAR4, ch * 8, 1, rng_.pick<uint32_t>({0, 1, 8, 9}));
        } else if (k < 53) {
            w(IOABS, ide_ctl(ch), 1, 4);
            w(IOABS, ide_ctl(ch), 1, 0);
        } else if (k < 58) {
            w(IOABS, b + rng_.below(8), 1, rng_.next());
        } else if (k < 75) {
            rewrite_ram({Tmpl::Prd, Tmpl::Raw});
        } else if (k < 85) {
            clock(10000000);
        } else {
            r(IOABS, b + 7, 1);
            r(BAR4, ch * 8 + 2, 1);
        }
    }

    // EHCI: operational registers at 0x20.
    void ehci_init()
    {
        w(BAR0, 0x20, 4, 2);
        w(BAR0, 0x60, 4, 1);
        for (int p = 0; p < 2; p++) {
            w(BAR0, 0x64 + p * 4, 4, 0x1000);
            w(BAR0, 0x64 + p * 4, 4, 0x1100);
            w(BAR0, 0x64 + p * 4, 4, 0x1004);
        }
        w(BAR0, 0x34, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0xfffu);
        w(BAR0, 0x38, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0x1fu);
        w(BAR0, 0x28, 4, 0x3f);
        w(BAR0, 0x20, 4, rng_.pick<uint32_t>({0x80031, 0x80011, 0x80021, 0x31}));
    }
    void ehci_step()
    {
        unsigned k = unsigned(rng_.below(100));
        if (k < 8) {
            w(BAR0, 0x20, 4,
              rng_.pick<uint32_t>(
                  {0x80031, 0x80011, 0x80021, 0x1, 0, 0x80071, 2, uint32_t(rng_.next())}));
        } else if (k < 16) {
            w(BAR0, 0x38, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0x1fu);
        } else if (k < 21) {
            w(BAR0, 0x34, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0xfffu);
        } else if (k < 24) {
            w(BAR0, 0x2c, 4, rng_.next());
        } else if (k < 29) {
            w(BAR0, 0x64 + rng_.below(6) * 4, 4,
              rng_.pick<uint32_t>({0x1000, 0x1100, 0x1004, 0x2000, uint32_t(rng_.next())}));
        } else if (k < 32) {
            w(BAR0, 0x24, 4, 0x3f);
        } else if (k < 34) {
            w(BAR0, 0x30, 4, rng_.pick<uint32_t>({0, 0, 1, 0xffffffff}));
        } else if (k < 58) {
            clock(50000000);
        } else if (k < 80) {
            rewrite_ram({Tmpl::Ptr32});
        } else if (k < 88) {
            random_register();
        } else {
            r(BAR0, 0x24, 4);
        }
    }

    // UHCI: BAR4's I/O registers.
    void uhci_init()
    {
        w(BAR4, 0x00, 2, 4);
        w(BAR4, 0x00, 2, 0);
        w(BAR4, 0x00, 2, 2);
        for (int p = 0; p < 2; p++) {
            w(BAR4, 0x10 + p * 2, 2, 0x200);
            w(BAR4, 0x10 + p * 2, 2, 0);
            w(BAR4, 0x10 + p * 2, 2, 4);
        }
        w(BAR4, 0x08, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0xfffu);
        w(BAR4, 0x06, 2, rng_.below(1024));
        w(BAR4, 0x04, 2, 0xf);
        w(BAR4, 0x00, 2, rng_.pick<uint32_t>({0xc1, 0x81, 0x41, 0x1}));
    }
    void uhci_step()
    {
        unsigned k = unsigned(rng_.below(100));
        if (k < 25) {
            clock(50000000);
        } else if (k < 47) {
            rewrite_ram({Tmpl::Ptr32});
        } else if (k < 55) {
            w(BAR4, 0x00, 2,
              rng_.pick<uint32_t>(
                  {0xc1, 0x81, 0x1, 0, 2, 4, 0x8, 0x10, 0x41, uint32_t(rng_.next())}));
        } else if (k < 62) {
            w(BAR4, 0x08, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0xfffu);
        } else if (k < 66) {
            w(BAR4, 0x06, 2, rng_.next());
        } else if (k < 72) {
            w(BAR4, 0x10 + rng_.below(2) * 2, 2,
              rng_.pick<uint32_t>({0x200, 0, 4, 0xa, 0x1000, uint32_t(rng_.next())}));
        } else if (k < 76) {
            w(BAR4, 0x02, 2, 0x3f);
        } else if (k < 86) {
            random_register();
        } else {
            r(BAR4, 0x02, 2);
        }
    }

    // OHCI: BAR0's operational registers.
    void ohci_init()
    {
        w(BAR0, 0x08, 4, 1);
        w(BAR0, 0x18, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0xffu);
        w(BAR0, 0x20, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0xfu);
        w(BAR0, 0x28, 4, uint32_t(ptr(Tmpl::Ptr32)) & ~0xfu);
        w(BAR0, 0x34, 4, 0xa7782edf);
        w(BAR0, 0x40, 4, 0x2a2f);
        w(BAR0, 0x10, 4, 0x8000007f);
        w(BAR0, 0x50, 4, 0x10000);
        for (int p = 0; p < 2; p++) {
            w(BAR0, 0x54 + p * 4, 4, 0x100);
            w(BAR0, 0x54 + p * 4, 4, 0x10);
            w(BAR0, 0x54 + p * 4, 4, 0x2);
        }
        w(BAR0, 0x04, 4, rng_.pick<uint32_t>({0xbf, 0xbc, 0xb0, 0x8f}));
        w(BAR0, 0x08, 4, 6);
    }
    void ohci_step()
    {
        unsigned k = unsigned(rng_.below(100));
        if (k < 25) {
            clock(50000000);
        } else if (k < 47) {
            rewrite_ram({Tmpl::Ptr32});
        } else if (k < 57) {
            w(BAR0, 0x08, 4, rng_.pick<uint32_t>({2, 4, 6, 6, 1, 8, uint32_t(rng_.next())}));
        } else if (k < 62) {
            w(BAR0, 0x04, 4,
              rng_.pick<uint32_t>({0xbf, 0x80, 0, 0xc0, 0x40, 0x2bf, uint32_t(rng_.next())}));
        } else if (k < 72) {
            w(BAR0, rng_.pick<uint64_t>({0x18, 0x20, 0x24, 0x28, 0x2c, 0x30}), 4,
              uint32_t(ptr(Tmpl::Ptr32)) & ~0xfu);
        } else if (k < 77) {
            w(BAR0, 0x54 + rng_.below(3) * 4, 4,
              rng_.pick<uint32_t>({0x100, 0x10, 0x2, 0x1, 0x8, uint32_t(rng_.next())}));
        } else if (k < 80) {
            w(BAR0, 0x0c, 4, 0xffffffff);
        } else if (k < 90) {
            random_register();
        } else {
            r(BAR0, 0x0c, 4);
        }
    }

    // AC97 (and the Xbox's ACI): BAR0 the mixer, BAR1 the bus master.
    void ac97_channel(uint64_t ch)
    {
        w(BAR1, ch + 0x0b, 1, 2);
        w(BAR1, ch + 0x00, 4, uint32_t(ptr(Tmpl::Prd)) & ~7u);
        w(BAR1, ch + 0x05, 1, rng_.below(32));
        w(BAR1, ch + 0x0b, 1, rng_.pick<uint32_t>({0x1d, 0x11, 0x1, 0x19, uint32_t(rng_.next())}));
    }
    void ac97_init()
    {
        w(BAR0, 0x00, 2, 0);
        w(BAR0, 0x02, 2, 0);
        w(BAR0, 0x18, 2, 0);
        w(BAR0, 0x2a, 2, 1);
        w(BAR0, 0x2c, 2, rng_.pick<uint32_t>({48000, 8000, 44100, 0, 1, 0xffff}));
        w(BAR0, 0x32, 2, rng_.pick<uint32_t>({48000, 8000, 44100, 0, 1, 0xffff}));
        w(BAR1, 0x2c, 4, 2);
        for (uint64_t ch : {0x00, 0x10, 0x20}) {
            ac97_channel(ch);
        }
    }
    void ac97_step()
    {
        unsigned k = unsigned(rng_.below(100));
        uint64_t ch = rng_.pick<uint64_t>({0x00, 0x10, 0x20});
        if (k < 30) {
            clock(100000000);
        } else if (k < 45) {
            rewrite_ram({Tmpl::Prd});
        } else if (k < 55) {
            ac97_channel(ch);
        } else if (k < 62) {
            w(BAR1, ch + 0x05, 1, rng_.next());
        } else if (k < 67) {
            w(BAR1, ch + 0x06, 2, 0x1e);
        } else if (k < 72) {
            w(BAR1, ch + 0x0b, 1, rng_.pick<uint32_t>({0, 1, 2, 0x1d, uint32_t(rng_.next())}));
        } else if (k < 76) {
            w(BAR1, 0x2c, 4, rng_.pick<uint32_t>({2, 0, 4, 6, uint32_t(rng_.next())}));
        } else if (k < 82) {
            w(BAR0, rng_.below(0x80) & ~1ull, 2, rng_.next());
        } else if (k < 92) {
            random_register();
        } else {
            r(BAR1, ch + rng_.pick<uint64_t>({4, 6, 8, 0xa}), 2);
        }
    }

    // NE2000: BAR0's page registers; frames go to a hub port of its own.
    void ne2k_init()
    {
        w(BAR0, 0x1f, 1, 0);
        w(BAR0, 0x00, 1, 0x21);
        w(BAR0, 0x0e, 1, 0x49);
        w(BAR0, 0x01, 1, 0x46);
        w(BAR0, 0x02, 1, 0x80);
        w(BAR0, 0x03, 1, 0x46);
        w(BAR0, 0x0f, 1, 0xff);
        w(BAR0, 0x0c, 1, rng_.below(0x40));
        w(BAR0, 0x00, 1, 0x22);
    }
    void ne2k_step()
    {
        unsigned k = unsigned(rng_.below(100));
        if (k < 40) {
            w(BAR0, rng_.below(0x10), 1, rng_.next());
        } else if (k < 55) {
            w(BAR0, 0x00, 1,
              rng_.pick<uint32_t>(
                  {0x22, 0x0a, 0x12, 0x1a, 0x26, 0x62, 0xa2, 0x21, uint32_t(rng_.next())}));
        } else if (k < 70) {
            int n = int(rng_.below(64)) + 1;
            for (int i = 0; i < n; i++) {
                if (rng_.chance(50)) {
                    w(BAR0, 0x10, rng_.pick({1, 2, 4}), rng_.next());
                } else {
                    r(BAR0, 0x10, rng_.pick({1, 2, 4}));
                }
            }
        } else if (k < 75) {
            r(BAR0, 0x1f, 1);
        } else if (k < 85) {
            clock(10000000);
        } else {
            random_register();
        }
    }

    // NV2A: BAR0's PFIFO, instance memory and the channels' user areas.
    static constexpr uint64_t NV_PFIFO = 0x2000, NV_PGRAPH = 0x400000, NV_PRAMIN = 0x700000,
                              NV_USER = 0x800000;
    void nv2a_dma_object(uint64_t inst, uint32_t cls, uint64_t base, uint32_t limit)
    {
        w(BAR0, NV_PRAMIN + inst, 4, cls | uint32_t(base << 20));
        w(BAR0, NV_PRAMIN + inst + 4, 4, limit);
        w(BAR0, NV_PRAMIN + inst + 8, 4, uint32_t(base) & ~0xfffu);
    }
    void nv2a_init()
    {
        w(BAR0, 0x200, 4, 0xffffffff);
        int ch = rng_.chance(80) ? 0 : int(rng_.below(32));
        uint64_t inst = rng_.pick<uint64_t>({0x1000, 0x2000, 0x10, rng_.below(0x10000) & ~0xfull});
        nv2a_dma_object(
            inst, rng_.pick<uint32_t>({0x3d, 0x3d, 0x02, 0x03, uint32_t(rng_.below(0x100))}),
            ptr(Tmpl::NvPush),
            rng_.pick<uint32_t>({0xfff, 0xffff, 0xfffff, 0xffffffff, uint32_t(rng_.next())}));
        w(BAR0, NV_PFIFO + 0x210, 4, rng_.next());
        w(BAR0, NV_PFIFO + 0x504, 4, 1u << ch);
        w(BAR0, NV_PFIFO + 0x1204, 4, uint32_t(ch) | 0x100);
        w(BAR0, NV_PFIFO + 0x122c, 4, uint32_t(inst >> 4));
        w(BAR0, NV_PFIFO + 0x1240, 4, 0);
        w(BAR0, NV_PFIFO + 0x1244, 4, 0);
        w(BAR0, NV_PFIFO + 0x1220, 4, 1);
        w(BAR0, NV_PFIFO + 0x1200, 4, 1);
        w(BAR0, NV_PFIFO + 0x1250, 4, rng_.chance(70) ? 1 : 0);
        w(BAR0, NV_USER + uint64_t(ch) * 0x10000 + 0x40, 4, rng_.below(0x400) & ~3ull);
    }
    void nv2a_step()
    {
        unsigned k = unsigned(rng_.below(100));
        int ch = rng_.chance(80) ? 0 : int(rng_.below(32));
        if (k < 30) {
            w(BAR0, NV_USER + uint64_t(ch) * 0x10000 + 0x40, 4,
              rng_.chance(80) ? rng_.below(0x1000) & ~3ull : rng_.next());
        } else if (k < 45) {
            w(BAR0, NV_PRAMIN + (rng_.below(0x20000) & ~3ull), 4,
              rng_.chance(50) ? uint32_t(ptr(Tmpl::NvPush)) : uint32_t(rng_.next()));
        } else if (k < 55) {
            w(BAR0,
              NV_PFIFO + rng_.pick<uint64_t>({0x210, 0x214, 0x504, 0x1200, 0x1204, 0x1220, 0x122c,
                                              0x1240, 0x1244, 0x1250, 0x140, 0x100}),
              4, rng_.chance(50) ? rng_.below(4) : rng_.next());
        } else if (k < 62) {
            w(BAR0, NV_PGRAPH + (rng_.below(0x2000) & ~3ull), 4, rng_.next());
        } else if (k < 65) {
            w(BAR0, 0x600800, 4, uint32_t(ptr(Tmpl::Raw)));
        } else if (k < 70) {
            w(BAR0, rng_.pick<uint64_t>({0x100, 0x140, 0x9100, 0x9140, 0x400100, 0x400140}), 4,
              rng_.next());
        } else if (k < 75) {
            nv2a_init();
        } else if (k < 85) {
            rewrite_ram({Tmpl::NvPush});
        } else if (k < 93) {
            clock(10000000);
        } else {
            r(BAR0, NV_USER + uint64_t(ch) * 0x10000 + 0x44, 4);
        }
    }

    std::string binary_;
    const Device &dev_;
    Rng rng_;
    bool trace_ = false;
    Variant variant_;
    TempDir dir_{"device-fuzz"};
    FuzzChild child_;
    Outcome out_;
    Window win_[REGION_COUNT];
    std::vector<Window> mmio_;
    uint64_t io_next_ = 0, mem_next_ = 0, mem1_next_ = 0;
    uint32_t notify_mult_ = 4;
    int msix_cap_ = 0;
    int msi_cap_ = 0;
};

// ---- Reports and the runs ----

std::string report(const Device &dev, uint64_t seed, const Outcome &o, size_t last)
{
    std::string s = "case " + std::string(dev.name) + " seed " + std::to_string(seed) + ": " +
                    o.what + "\n  variant: " + variant_text(o.variant) +
                    "\n  command line: " + o.command_line +
                    "\n  replay: test-device-fuzz --device " + dev.name + " --seed " +
                    std::to_string(seed) + " [--trace] [--script FILE]\n  the last requests:\n";
    size_t from = o.sent.size() > last ? o.sent.size() - last : 0;
    for (size_t i = from; i < o.sent.size(); i++) {
        const std::string &l = o.sent[i];
        s += "    " + (l.size() > 120 ? l.substr(0, 120) + "..." : l) + "\n";
    }
    std::string err = o.stderr_text;
    if (err.size() > 6000) {
        err = "..." + err.substr(err.size() - 6000);
    }
    s += "  standard error:\n" + err;
    if (!o.backtrace.empty()) {
        s += "  the hung program's threads:\n" + o.backtrace;
    }
    return s;
}

struct RunOptions {
    std::string binary = ZYVA_BINARY;
    std::vector<const Device *> devices;
    uint64_t seed = 1;
    uint64_t seeds = 1;
    double seconds = 0;
    int jobs = 4;
    bool trace = false;
    std::string script;
    std::string replay;
};

// Runs the cases (device, seed) on jobs threads; the failures' reports.
std::vector<std::string> run_cases(const std::vector<std::pair<const Device *, uint64_t>> &cases,
                                   const RunOptions &o)
{
    std::mutex lock;
    std::vector<std::string> failures;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            auto [dev, seed] = cases[i];
            Case c(o.binary, *dev, seed);
            Outcome r = c.run(nullptr, o.trace);
            if (!r.ok) {
                std::lock_guard<std::mutex> g(lock);
                failures.push_back(report(*dev, seed, r, 40));
                fprintf(stderr, "%s\n", failures.back().c_str());
            }
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < std::max(o.jobs, 1); j++) {
        threads.emplace_back(worker);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    return failures;
}

class DeviceFuzz : public testing::TestWithParam<const Device *> {};

TEST_P(DeviceFuzz, FixedSeedsNeitherCrashNorHang)
{
    RunOptions o;
    o.jobs = 3;
    std::vector<std::pair<const Device *, uint64_t>> cases;
    for (uint64_t s : GetParam()->seeds) {
        cases.emplace_back(GetParam(), s);
    }
    for (const std::string &f : run_cases(cases, o)) {
        ADD_FAILURE() << f;
    }
}

std::vector<const Device *> all_devices()
{
    std::vector<const Device *> v;
    for (const Device &d : devices) {
        v.push_back(&d);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceFuzz, testing::ValuesIn(all_devices()),
                         [](const testing::TestParamInfo<const Device *> &i) {
                             std::string n = i.param->name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

int usage()
{
    fprintf(stderr,
            "usage: test-device-fuzz [--device NAME]... [--seed N] [--seeds K | --seconds S]\n"
            "                        [--jobs J] [--binary PATH] [--trace] [--script FILE]\n"
            "                        [--replay FILE]\n"
            "       test-device-fuzz --list\n"
            "       test-device-fuzz --variants [--device NAME]... [--seed N] [--seeds K]\n"
            "Without these options the fixed seeds of every device run as a GoogleTest.\n");
    return 2;
}

int on_demand(RunOptions &o)
{
    if (o.devices.empty()) {
        o.devices = all_devices();
    }
    if (!o.script.empty() || !o.replay.empty()) {
        // One case, its requests written out or read back.
        const Device &dev = *o.devices[0];
        std::vector<std::string> lines;
        if (!o.replay.empty()) {
            std::ifstream in(o.replay);
            for (std::string l; std::getline(in, l);) {
                if (!l.empty()) {
                    lines.push_back(l);
                }
            }
        }
        Case c(o.binary, dev, o.seed);
        Outcome r = c.run(o.replay.empty() ? nullptr : &lines, o.trace);
        if (!o.script.empty()) {
            std::ofstream f(o.script);
            for (const std::string &l : r.sent) {
                f << l << "\n";
            }
        }
        if (!r.ok) {
            fprintf(stderr, "%s\n", report(dev, o.seed, r, 40).c_str());
        }
        printf("%s seed %llu: %s\n", dev.name, (unsigned long long)o.seed,
               r.ok ? "passed" : "FAILED");
        return r.ok ? 0 : 1;
    }
    size_t failed = 0, ran = 0;
    if (o.seconds > 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
        uint64_t seed = o.seed;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::pair<const Device *, uint64_t>> batch;
            for (int j = 0; j < std::max(o.jobs, 1); j++, seed++) {
                for (const Device *d : o.devices) {
                    batch.emplace_back(d, seed);
                }
            }
            failed += run_cases(batch, o).size();
            ran += batch.size();
        }
    } else {
        std::vector<std::pair<const Device *, uint64_t>> cases;
        for (uint64_t s = o.seed; s < o.seed + o.seeds; s++) {
            for (const Device *d : o.devices) {
                cases.emplace_back(d, s);
            }
        }
        failed = run_cases(cases, o).size();
        ran = cases.size();
    }
    printf("%zu passed, %zu failed\n", ran - failed, failed);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    RunOptions o;
    bool mine = false;
    bool variants = false;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        auto arg = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--list") {
            for (const Device &d : devices) {
                printf("%s\n", d.name);
            }
            return 0;
        } else if (a == "--variants") {
            variants = true;
        } else if (a == "--trace") {
            o.trace = mine = true;
        } else if (a == "--device" && (v = arg())) {
            const Device *d = find_device(v);
            if (!d) {
                fprintf(stderr, "no device %s (--list names them)\n", v);
                return 2;
            }
            o.devices.push_back(d);
            mine = true;
        } else if (a == "--seed" && (v = arg())) {
            o.seed = strtoull(v, nullptr, 0);
            mine = true;
        } else if (a == "--seeds" && (v = arg())) {
            o.seeds = strtoull(v, nullptr, 0);
            mine = true;
        } else if (a == "--seconds" && (v = arg())) {
            o.seconds = strtod(v, nullptr);
            mine = true;
        } else if (a == "--jobs" && (v = arg())) {
            o.jobs = atoi(v);
            mine = true;
        } else if (a == "--binary" && (v = arg())) {
            o.binary = v;
            mine = true;
        } else if (a == "--script" && (v = arg())) {
            o.script = v;
            mine = true;
        } else if (a == "--replay" && (v = arg())) {
            o.replay = v;
            mine = true;
        } else if (a.rfind("--gtest", 0) == 0) {
            continue;
        } else {
            return usage();
        }
    }
    if (variants) {
        // What each seed's case runs with, without running it.
        for (const Device *d : o.devices.empty() ? all_devices() : o.devices) {
            for (uint64_t seed = o.seed; seed < o.seed + o.seeds; seed++) {
                Rng rng(seed ^ device_hash(d->name));
                printf("%s %llu: %s\n", d->name, (unsigned long long)seed,
                       variant_text(pick_variant(*d, rng)).c_str());
            }
        }
        return 0;
    }
    if (mine) {
        return on_demand(o);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
