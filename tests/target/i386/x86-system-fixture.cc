/*
 * Builds a small protected-mode system in guest memory: a GDT with flat ring 0 and ring 3
 * segments, a TSS and the table registers pointing at them. Descriptors are packed into memory by
 * the set functions and unpacked again by load, so the cached segment state comes from the same
 * bytes a helper would read. Calling enter again resets the GDT and the TSS, so a test adds its
 * own descriptors after it.
 */
#include "util/osdep.h"

#include "target/i386/x86-system-fixture.h"

X86SystemTest::X86SystemTest()
{
    enter(0);
}

void X86SystemTest::set_desc(uint32_t table, uint16_t selector, uint32_t base, uint32_t limit,
                             uint32_t attr)
{
    // The TSS entry, base 0x13000 and limit 0x2068, packs to e1 0x30002068 and e2 0x00008901.
    // Masking the selector with ~7 drops the RPL and table bits, leaving the byte offset.
    uint32_t e1 = (base << 16) | (limit & 0xffff);
    uint32_t e2 = (base & 0xff000000) | ((base >> 16) & 0xff) | (limit & 0x000f0000) | attr;
    m.write32(table + (selector & ~7u), e1);
    m.write32(table + (selector & ~7u) + 4, e2);
}

void X86SystemTest::set_gate(uint32_t table, uint32_t index, uint16_t selector, uint32_t offset,
                             uint32_t attr)
{
    m.write32(table + index * 8, (uint32_t(selector) << 16) | (offset & 0xffff));
    m.write32(table + index * 8 + 4, (offset & 0xffff0000) | attr);
}

void X86SystemTest::load(int seg, uint16_t selector)
{
    uint32_t e1 = m.read32(SYS_GDT + (selector & ~7u));
    uint32_t e2 = m.read32(SYS_GDT + (selector & ~7u) + 4);
    uint32_t base = (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000);
    uint32_t limit = (e1 & 0xffff) | (e2 & 0xf0000);
    if (e2 & X86_DESC_G_MASK) {
        // Page granularity: 0xfffff becomes 0xffffffff, the full 4 GiB.
        limit = (limit << 12) | 0xfff;
    }
    m.load_seg(seg, selector, base, limit, e2);
}

void X86SystemTest::enter(int cpl)
{
    // Ring 0 is only the starting point; the segment loads below settle the final CPL.
    m.enter_protected(0x1000, 0);
    for (uint32_t a = SYS_GDT; a <= SYS_GDT + SYS_GDT_LIMIT; a += 4) {
        m.write32(a, 0);
    }
    set_gdt(SYS_CODE0, 0, 0xfffff, E2_CODE32_DPL0 | X86_DESC_G_MASK);
    set_gdt(SYS_DATA0, 0, 0xfffff, E2_DATA32_DPL0 | X86_DESC_G_MASK);
    set_gdt(SYS_CODE3, 0, 0xfffff, E2_CODE32_DPL3 | X86_DESC_G_MASK);
    set_gdt(SYS_DATA3, 0, 0xfffff, E2_DATA32_DPL3 | X86_DESC_G_MASK);
    // An available 32-bit TSS with room for a full I/O bitmap.
    set_gdt(SYS_TSS_SEL, SYS_TSS, 0x68 + 0x2000, 0x00008900);
    for (uint32_t a = SYS_TSS; a < SYS_TSS + 0x68 + 0x2001; a += 4) {
        m.write32(a, 0);
    }
    m.write32(SYS_TSS + 4, SYS_STACK0);
    m.write32(SYS_TSS + 8, SYS_DATA0);
    // The I/O bitmap starts right behind the 0x68-byte TSS. Its bits are zero, which permits the
    // ports.
    m.write16(SYS_TSS + 0x66, 0x68);

    env->gdt.base = SYS_GDT;
    env->gdt.limit = SYS_GDT_LIMIT;
    env->ldt = {};
    env->idt.base = SYS_IDT;
    env->idt.limit = 0x7ff;
    env->tr = {SYS_TSS_SEL, SYS_TSS, 0x68 + 0x2000, 0x00008900};
    // Sets the busy bit in the GDT entry, as ltr does when it loads TR.
    m.write32(SYS_GDT + SYS_TSS_SEL + 4, gdt_e2(SYS_TSS_SEL) | X86_DESC_TSS_BUSY_MASK);

    set_flags(0);
    env->old_exception = -1;
    if (cpl == 0) {
        load(R_SS, SYS_DATA0);
        load(R_CS, SYS_CODE0);
        for (int seg : {R_ES, R_DS, R_FS, R_GS}) {
            load(seg, SYS_DATA0);
        }
        env->regs[R_ESP] = SYS_STACK0;
    } else {
        load(R_SS, SYS_DATA3);
        load(R_CS, SYS_CODE3);
        for (int seg : {R_ES, R_DS, R_FS, R_GS}) {
            load(seg, SYS_DATA3);
        }
        env->regs[R_ESP] = SYS_STACK3;
    }
    env->eip = 0x1000;
}
