// The x86 side of the guest memory dump: the "CORE" and "ZYVA" notes byte
// for byte (the CORE note also read back by gdb from an ELF core file),
// the dump's ELF identity and note space, and the page-table walk that
// lists the guest's mappings.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "sysemu/memory-mapping.h"
#include "target/i386/arch-dump.h"
#include "target/i386/cpu-object.h"
#include "target/i386/x86-fixture.h"

// Found by argument-dependent lookup: beside the record, not in the
// test's own namespace.
bool operator==(const MemoryMapping &a, const MemoryMapping &b)
{
    // Compares all three fields exactly, so two adjacent mappings do not equal one merged mapping
    // over the same range. The walk tests rely on this to check merging as well as addresses.
    return a.phys_addr == b.phys_addr && a.virt_addr == b.virt_addr && a.length == b.length;
}

// GoogleTest calls this to print the elements when a list comparison fails.
void PrintTo(const MemoryMapping &m, std::ostream *os)
{
    *os << std::hex << "{phys 0x" << m.phys_addr << " virt 0x" << m.virt_addr << " len 0x"
        << m.length << "}";
}

namespace {

// Appends instead of overwriting, so a note written in several pieces ends up contiguous. The
// opaque pointer must be a byte vector, and 0 reports success to the note writer.
int capture(const void *buf, size_t size, void *opaque)
{
    auto *out = static_cast<std::vector<uint8_t> *>(opaque);
    const auto *p = static_cast<const uint8_t *>(buf);
    out->insert(out->end(), p, p + size);
    return 0;
}

// Never touches its arguments, which is why the failure test can pass a null opaque pointer.
int failing_write(const void *buf, size_t size, void *opaque)
{
    return -1;
}

// Reads in host byte order through memcpy, so the offset needs no alignment; four bytes must exist
// from there on.
uint32_t at32(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

// Protected mode with every field the notes carry set apart.
void fill_state(X86Machine &m)
{
    // Comes first so that the values below replace whatever the fixture sets up.
    m.enter_protected(0x10000);
    CPUX86State *env = m.env();
    for (int r = 0; r < 8; r++) {
        // A different value for each register makes a swapped slot visible: ESP, index 4, becomes
        // 0xa0a0a004. The set top bit also shows up any sign extension in the 64-bit slots of the
        // ZYVA note.
        env->regs[r] = 0xa0a0a000u + uint32_t(r);
    }
    env->eip = 0x00401234;
    env->eflags = 0x00000246;
    // Indexed by segment number in the order ES, CS, SS, DS, FS, GS. ES and SS share 0x2b, so the
    // selector alone cannot tell them apart; the base, limit and flags below can.
    const uint32_t sel[6] = {0x2b, 0x23, 0x2b, 0x10, 0x33, 0x3b};
    for (int s = 0; s < 6; s++) {
        env->segs[s].selector = sel[s];
        env->segs[s].base = 0x100000u * uint32_t(s + 1);
        env->segs[s].limit = 0xfffff000u + uint32_t(s);
        env->segs[s].flags = 0x00c0f300u + uint32_t(s);
    }
    env->ldt = {0x48, 0x5000, 0x7f, 0x8200};
    env->tr = {0x30, 0x900, 0x2067, 0x8b00};
    // GDTR and IDTR have just a base and a limit, hence the zeros around them.
    env->gdt = {0, 0x800, 0x3f, 0};
    env->idt = {0, 0x3000, 0x7ff, 0};
    env->cr[0] = 0x80000011;
    env->cr[2] = 0xdeadb000;
    env->cr[3] = 0x2000;
    env->cr[4] = 0x10;
}

TEST(X86DumpNotes, CoreNoteIsTheI386ProcessStatusByteForByte)
{
    X86Machine m;
    fill_state(m);
    CPUX86State *env = m.env();
    for (auto write : {x86_cpu_write_elf32_note, x86_cpu_write_elf64_note}) {
        std::vector<uint8_t> note;
        ASSERT_EQ(write(capture, m.cs(), 3, &note), 0);
        // 12 bytes of note header, 8 of padded name and 144 of descriptor, the same for the 32-bit
        // and the 64-bit writer.
        ASSERT_EQ(note.size(), 164u);

        // Starting from zeros makes the final comparison also require that every byte not set
        // below is zero, padding included.
        std::vector<uint8_t> want(164, 0);
        // With a width of 2 just the low half of the value is copied (little-endian host), leaving
        // the upper half of a selector's 4-byte slot zero.
        auto put = [&](size_t off, uint32_t v, size_t width = 4) { memcpy(&want[off], &v, width); };
        // The name size counts the terminating NUL of "CORE" but not the padding up to 8 bytes.
        put(0, 5);
        put(4, 144);
        // NT_PRSTATUS.
        put(8, 1);
        memcpy(&want[12], "CORE", 4);
        // The descriptor starts after the 12-byte header and the padded name; offsets below are
        // relative to it.
        const size_t d = 20;
        // The process id field holds the id given to the writer as its third argument.
        put(d + 24, 3);
        // The registers follow the Linux i386 order, not the index order of env->regs. The slot at
        // d + 116, the original EAX of a system call, is skipped and so must be zero.
        put(d + 72, env->regs[R_EBX]);
        put(d + 76, env->regs[R_ECX]);
        put(d + 80, env->regs[R_EDX]);
        put(d + 84, env->regs[R_ESI]);
        put(d + 88, env->regs[R_EDI]);
        put(d + 92, env->regs[R_EBP]);
        put(d + 96, env->regs[R_EAX]);
        put(d + 100, 0x10, 2); // DS
        put(d + 104, 0x2b, 2); // ES
        put(d + 108, 0x33, 2); // FS
        put(d + 112, 0x3b, 2); // GS
        put(d + 120, env->eip);
        put(d + 124, 0x23, 2); // CS
        put(d + 128, env->eflags);
        put(d + 132, env->regs[R_ESP]);
        put(d + 136, 0x2b, 2); // SS
        EXPECT_EQ(note, want);
    }
}

// An ELF32 core file of one PT_NOTE segment holding the note.
std::vector<uint8_t> elf32_core(const std::vector<uint8_t> &note)
{
    std::vector<uint8_t> f(52 + 32, 0);
    // 32-bit class, little-endian, ELF version 1; the remaining identity bytes are zero.
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    memcpy(f.data(), ident, 16);
    auto put16 = [&](size_t off, uint16_t v) { memcpy(&f[off], &v, 2); };
    auto put32 = [&](size_t off, uint32_t v) { memcpy(&f[off], &v, 4); };
    put16(16, 4); // ET_CORE
    put16(18, 3); // EM_386
    put32(20, 1);
    put32(28, 52); // e_phoff
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put32(52, 4); // PT_NOTE
    // The note data follows the 52-byte file header and the single 32-byte program header, at
    // offset 84.
    put32(56, 52 + 32);
    put32(68, uint32_t(note.size()));
    put32(80, 4);
    f.insert(f.end(), note.begin(), note.end());
    return f;
}

std::string run_gdb(const std::string &core)
{
    // -nx keeps the user's gdb start-up files from changing the output, and the timeout stops a
    // hanging gdb from blocking the test.
    const std::string cmd = "timeout 30 gdb -batch -nx -ex 'info registers' -c " + core + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return "";
    }
    std::string out;
    char line[512];
    while (fgets(line, sizeof(line), p)) {
        out += line;
    }
    pclose(p);
    return out;
}

// gdb's value column for a register of "info registers".
long long gdb_register(const std::string &out, const char *name)
{
    // The newline and the space pin the match to a whole register name at the start of a line.
    const std::string key = std::string("\n") + name + " ";
    // The added newline lets a register on the very first line match too.
    size_t pos = ("\n" + out).find(key);
    if (pos == std::string::npos) {
        return -1;
    }
    // The match position counts the added newline, hence the - 1. For "eax" on the first line, pos
    // is 0 and the key has 5 characters, so parsing starts at out + 4, just after "eax ". strtoll
    // skips the column padding, takes the 0x prefix because of base 0, and stops at the text after
    // the number.
    return strtoll(out.c_str() + pos + key.size() - 1, nullptr, 0);
}

TEST(X86DumpNotes, GdbReadsTheCoreNoteAsAnI386Core)
{
    if (system("command -v gdb >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gdb is not installed";
    }
    X86Machine m;
    fill_state(m);
    CPUX86State *env = m.env();
    std::vector<uint8_t> note;
    ASSERT_EQ(x86_cpu_write_elf32_note(capture, m.cs(), 1, &note), 0);
    const std::vector<uint8_t> core = elf32_core(note);

    // A writable array, because mkstemp replaces the X characters in place; gdb then gets the real
    // name.
    char path[] = "/tmp/zyva-x86-core-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, core.data(), core.size()), ssize_t(core.size()));
    close(fd);
    const std::string out = run_gdb(path);
    // run_gdb has waited for gdb to exit, so the file can go before the skip or any failing check.
    unlink(path);
    if (out.find("eax") == std::string::npos) {
        GTEST_SKIP() << "this gdb cannot read i386 cores: " << out;
    }

    struct Reg {
        const char *name;
        uint32_t value;
    };
    const Reg regs[] = {
        {"eax", env->regs[R_EAX]}, {"ecx", env->regs[R_ECX]}, {"edx", env->regs[R_EDX]},
        {"ebx", env->regs[R_EBX]}, {"esp", env->regs[R_ESP]}, {"ebp", env->regs[R_EBP]},
        {"esi", env->regs[R_ESI]}, {"edi", env->regs[R_EDI]}, {"eip", env->eip},
        {"eflags", env->eflags},   {"cs", 0x23},              {"ss", 0x2b},
        {"ds", 0x10},              {"es", 0x2b},              {"fs", 0x33},
        {"gs", 0x3b},
    };
    for (const Reg &r : regs) {
        // Widening the unsigned value keeps 0xa0a0a000 positive, as strtoll returns it, and lets
        // the -1 of a missing register match nothing.
        EXPECT_EQ(gdb_register(out, r.name), (long long)r.value) << r.name << "\n" << out;
    }
}

TEST(X86DumpNotes, ZyvaNoteCarriesTheSegmentCachesAndControlRegisters)
{
    X86Machine m;
    fill_state(m);
    CPUX86State *env = m.env();
    for (auto write : {x86_cpu_write_elf32_zyvanote, x86_cpu_write_elf64_zyvanote}) {
        std::vector<uint8_t> note;
        ASSERT_EQ(write(capture, m.cs(), &note), 0);
        // 12 bytes of header, 8 of padded name and a 432-byte descriptor.
        ASSERT_EQ(note.size(), 452u);
        EXPECT_EQ(at32(note, 0), 5u);
        EXPECT_EQ(at32(note, 4), 432u);
        EXPECT_EQ(at32(note, 8), 0u);
        EXPECT_EQ(memcmp(&note[12], "ZYVA\0\0\0\0", 8), 0);

        std::vector<uint8_t> want(432, 0);
        auto put32 = [&](size_t off, uint32_t v) { memcpy(&want[off], &v, 4); };
        auto put64 = [&](size_t off, uint64_t v) { memcpy(&want[off], &v, 8); };
        put32(0, 1);
        // The record repeats its own size, equal to the descriptor size in the note header.
        put32(4, 432);
        // The note's register order differs from the index order of env->regs, so each slot is
        // looked up by name.
        const int order[8] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI, R_ESP, R_EBP};
        for (int i = 0; i < 8; i++) {
            put64(8 + 8 * i, env->regs[order[i]]);
        }
        // Slots 8 to 15 stay zero. EIP and EFLAGS take slots 16 and 17, which end at offset 152,
        // where the segments begin.
        put64(8 + 8 * 16, env->eip);
        put64(8 + 8 * 17, env->eflags);
        const X86SegmentCache segs[10] = {env->segs[R_CS], env->segs[R_DS], env->segs[R_ES],
                                          env->segs[R_FS], env->segs[R_GS], env->segs[R_SS],
                                          env->ldt,        env->tr,         env->gdt,
                                          env->idt};
        for (int i = 0; i < 10; i++) {
            // Each segment takes 24 bytes, with the four at + 12 left zero so that the 64-bit base
            // is aligned. Ten of them end at 392.
            put32(152 + 24 * i, segs[i].selector);
            put32(152 + 24 * i + 4, segs[i].limit);
            put32(152 + 24 * i + 8, segs[i].flags);
            put64(152 + 24 * i + 16, segs[i].base);
        }
        // Includes CR1, which fill_state does not set. Five 8-byte slots from 392 end exactly at
        // 432.
        for (int i = 0; i < 5; i++) {
            put64(392 + 8 * i, env->cr[i]);
        }
        EXPECT_EQ(std::vector<uint8_t>(note.begin() + 20, note.end()), want);
    }
}

TEST(X86DumpNotes, AFailedWriteFailsTheNote)
{
    X86Machine m;
    EXPECT_EQ(x86_cpu_write_elf32_note(failing_write, m.cs(), 1, nullptr), -1);
    EXPECT_EQ(x86_cpu_write_elf64_note(failing_write, m.cs(), 1, nullptr), -1);
    EXPECT_EQ(x86_cpu_write_elf32_zyvanote(failing_write, m.cs(), nullptr), -1);
    EXPECT_EQ(x86_cpu_write_elf64_zyvanote(failing_write, m.cs(), nullptr), -1);
}

TEST(X86DumpArch, ElfClassFollowsTheHighestBlockEnd)
{
    struct Case {
        uint64_t end;
        int elf_class;
    };
    // The last byte below 4 GiB still gives the 32-bit class (1); an end of exactly 4 GiB already
    // needs the 64-bit class (2).
    for (Case c : {Case{0xffffffffull, 1}, Case{0x100000000ull, 2}, Case{0x140000000ull, 2}}) {
        GuestPhysBlockList blocks;
        blocks.head.push_back({0, 0xa0000, nullptr});
        blocks.head.push_back({0x100000, c.end, nullptr});
        DumpArchInfo info{};
        EXPECT_EQ(x86_dump_arch_info(&info, &blocks), 0);
        // EM_386 in both classes: a 64-bit dump file still describes an i386 guest.
        EXPECT_EQ(info.d_machine, 3);
        EXPECT_EQ(info.d_endian, 1);
        EXPECT_EQ(info.d_class, c.elf_class) << std::hex << c.end;
    }
    // 616 is one CORE note of 164 bytes plus one ZYVA note of 452. The last argument multiplies
    // it, and the class makes no difference.
    EXPECT_EQ(x86_dump_note_size(1, 3, 1), 616);
    EXPECT_EQ(x86_dump_note_size(2, 3, 4), 4 * 616);
}

// ---- The mapping walk ----

class X86MappingTest : public ::testing::Test {
  protected:
    X86Machine m_;
    MemoryMappingList list_;

    void SetUp() override
    {
        m_.enter_protected(0x10000);
        memory_mapping_list_init(&list_);
    }
    void TearDown() override { memory_mapping_list_free(&list_); }

    void paging(uint32_t cr3, uint32_t cr4)
    {
        CPUX86State *env = m_.env();
        env->cr[3] = cr3;
        env->cr[4] = cr4;
        // Or-ed in, so the protected mode bit set up before survives.
        env->cr[0] |= X86_CR0_PG;
    }

    std::vector<MemoryMapping> walk()
    {
        x86_cpu_get_memory_mapping(m_.cs(), &list_, nullptr);
        return list_.list;
    }
};

TEST_F(X86MappingTest, PagingOffLeavesTheListAlone)
{
    // The existing entry shows that a walk without paging neither adds to the list nor clears it.
    memory_mapping_list_add_sorted(&list_, 0x1000, 0x1000, 0x1000);
    EXPECT_EQ(walk(), (std::vector<MemoryMapping>{{0x1000, 0x1000, 0x1000}}));
}

// Directory at 0x20000: entry 0 a page table at 0x21000 with two
// contiguous pages, one apart and one outside RAM; entry 1 a 4 MiB entry;
// entry 2 another one right after it, physically and virtually.
void thirty_two_bit_tables(X86Machine &m)
{
    // The low bits 0x3 mark an entry present and writable. In this table entry n maps virtual n *
    // 0x1000, so entry 5 lands at 0x5000.
    m.write32(0x20000, 0x21000 | 0x3);
    m.write32(0x21000 + 4 * 0, 0x00100003);
    m.write32(0x21000 + 4 * 1, 0x00101003);
    m.write32(0x21000 + 4 * 5, 0x00200003);
    m.write32(0x21000 + 4 * 6, 0x40000003); // no RAM there
    // Bit 7 (0x80) is the page size bit. Directory entry n covers virtual n * 4 MiB, so this one
    // starts at 0x400000 and the next at 0x800000.
    m.write32(0x20004, 0x00800083);
    m.write32(0x20008, 0x00c00083);
    // Read as page tables when CR4.PSE is clear: 0x800000 and 0xc00000
    // hold one entry each.
    m.write32(0x800000 + 4 * 2, 0x00600003);
    // Physically this follows the page at 0x600000, but virtually it is at 0x800000 and the other
    // at 0x402000, so the two must not merge.
    m.write32(0xc00000 + 4 * 0, 0x00601003);
}

TEST_F(X86MappingTest, ThirtyTwoBitPagingWithPse)
{
    thirty_two_bit_tables(m_);
    paging(0x20000, X86_CR4_PSE);
    // The two 4 MiB pages join into one mapping of 0x800000 bytes, and the page at 0x40000000 is
    // left out for lack of RAM.
    EXPECT_EQ(walk(), (std::vector<MemoryMapping>{
                          {0x100000, 0x0, 0x2000},
                          {0x200000, 0x5000, 0x1000},
                          {0x800000, 0x400000, 0x800000},
                      }));
}

TEST_F(X86MappingTest, APageSizeEntryWithoutPseIsAPageTable)
{
    thirty_two_bit_tables(m_);
    paging(0x20000, 0);
    EXPECT_EQ(walk(), (std::vector<MemoryMapping>{
                          {0x100000, 0x0, 0x2000},
                          {0x200000, 0x5000, 0x1000},
                          {0x600000, 0x402000, 0x1000},
                          {0x601000, 0x800000, 0x1000},
                      }));
}

TEST_F(X86MappingTest, PaeTablesWithLargePagesAndNoExecute)
{
    // Pointer table at 0x20000 (entries 0 and 3), directories at 0x21000
    // and 0x22000, a page table at 0x23000.
    auto w64 = [&](uint32_t addr, uint64_t v) {
        m_.write32(addr, uint32_t(v));
        m_.write32(addr + 4, uint32_t(v >> 32));
    };
    w64(0x20000, 0x21001);
    // Offset 0x18 is pointer entry 3, which covers the fourth GiB, from 0xc0000000.
    w64(0x20018, 0x22001);
    w64(0x21000 + 8 * 1, 0x23003);
    // Bit 63 must not leak into the physical address, which is expected as plain 0x700000.
    w64(0x23000 + 8 * 7, 0x8000000000700003ull); // no-execute
    w64(0x21000 + 8 * 4, 0x00a00083);            // 2 MiB
    w64(0x22000 + 8 * 0, 0x00c00083);
    // CR4.PSE stays clear: under PAE the page size bit counts without it.
    paging(0x20000, X86_CR4_PAE);
    EXPECT_EQ(walk(), (std::vector<MemoryMapping>{
                          {0x700000, 0x200000 + 7 * 0x1000, 0x1000},
                          {0xa00000, 0x800000, 0x200000},
                          {0xc00000, 0xc0000000ull, 0x200000},
                      }));
}

TEST(X86MappingList, SortsByPhysicalAddressAndMergesContinuations)
{
    MemoryMappingList list;
    memory_mapping_list_init(&list);
    memory_mapping_list_add_sorted(&list, 0x5000, 0x1000, 0x1000);
    memory_mapping_list_add_sorted(&list, 0x1000, 0x9000, 0x1000);
    // Continues the first physically but not virtually: kept apart.
    memory_mapping_list_add_sorted(&list, 0x6000, 0x8000, 0x1000);
    // Continues 0x1000 both ways.
    memory_mapping_list_add_sorted(&list, 0x2000, 0xa000, 0x1000);
    // Fills the gap before 0x5000, continuing into it.
    memory_mapping_list_add_sorted(&list, 0x4000, 0x0, 0x1000);
    EXPECT_EQ(list.list, (std::vector<MemoryMapping>{
                             {0x1000, 0x9000, 0x2000},
                             {0x4000, 0x0, 0x2000},
                             {0x6000, 0x8000, 0x1000},
                         }));
    // The list is used again below without another init, so freeing has to leave it empty and
    // usable.
    memory_mapping_list_free(&list);

    // A mapping between two neighbours extends the one it continues; a
    // merge does not look further, so the next one stays apart.
    memory_mapping_list_add_sorted(&list, 0x1000, 0x1000, 0x1000);
    memory_mapping_list_add_sorted(&list, 0x3000, 0x3000, 0x1000);
    // Added last, so that it lands between two existing entries: it extends the first to end at
    // 0x3000, where the second begins.
    memory_mapping_list_add_sorted(&list, 0x2000, 0x2000, 0x1000);
    EXPECT_EQ(list.list,
              (std::vector<MemoryMapping>{{0x1000, 0x1000, 0x2000}, {0x3000, 0x3000, 0x1000}}));
    memory_mapping_list_free(&list);
}

} // namespace
