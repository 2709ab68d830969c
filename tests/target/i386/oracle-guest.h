// The guest's side of the host-CPU oracle: a machine at CPL 3 whose flat
// 32-bit user segments are based so that the host region's addresses fall
// on the guest's copy of the region, and the program's one host runner.
#pragma once

#include "util/osdep.h"

#include <cstdint>

#include "oracle-native.h"
#include "target/i386/x86-fixture.h"

// The program's one host runner (it owns signal handlers while it runs).
inline OracleNative &oracle_native()
{
    static OracleNative *n = new OracleNative();
    return *n;
}

class OracleGuest {
  protected:
    // host_region is the host's region address, guest_region where the
    // guest's copy of the region lies.  Exceptions end a run.
    OracleGuest(uint32_t host_region, uint32_t guest_region)
        : host_(host_region), base_(guest_region - host_region), m_(32 << 20, "EPYC")
    {
        m_.enter_protected(0, 3, 0);
        write_descriptor(X86_SEL_USER_CODE32, 0xfb);
        write_descriptor(X86_SEL_USER_DATA32, 0xf3);
        m_.trap_exceptions(true);
    }

    // CS: the 32-bit user code segment at the region's base.
    void load_user_code32() { m_.load_seg(R_CS, X86_SEL_USER_CODE32, base_, 0xffffffff, 0x00cffb00); }

    // SS, DS, ES, FS, GS: the 32-bit user data segment at the region's base.
    void load_user_data32()
    {
        for (int seg : {R_SS, R_DS, R_ES, R_FS, R_GS}) {
            m_.load_seg(seg, X86_SEL_USER_DATA32, base_, 0xffffffff, 0x00cff300);
        }
    }

    uint32_t host_;
    uint32_t base_;
    X86Machine m_;

  private:
    // A flat 4 GiB page-granular 32-bit descriptor at base_ in the GDT.
    void write_descriptor(uint16_t sel, uint8_t access)
    {
        uint32_t lo = (base_ << 16) | 0xffff;
        uint32_t hi = (base_ & 0xff000000) | ((base_ >> 16) & 0xff) | (uint32_t(access) << 8) |
                      0x000f0000 | 0x00c00000;
        m_.write32(X86_FIXTURE_GDT + (sel & ~7u), lo);
        m_.write32(X86_FIXTURE_GDT + (sel & ~7u) + 4, hi);
    }
};
