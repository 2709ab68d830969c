// The built-in x86 CPU models and the version, vendor and brand words.
#include "util/osdep.h"

#include "target/i386/cpu-models.h"

#include <cstring>
#include <iterator>
#include <span>
#include <string_view>


namespace {

// Feature words in index order: 1_EDX 1_ECX 7_0_EBX 7_0_ECX 7_0_EDX
// 8000_0001_EDX 8000_0001_ECX 8000_0007_EDX 8000_0008_EBX C000_0001_EDX,
// then KVM KVM_HINTS 4000_0003_EAX/EBX/EDX 8000_000A_EDX D_1_EAX 6_EAX
// D_0_EAX D_0_EDX.
constexpr X86CPUModelDef builtin_models[] = {
    {
        .name = "zyva64",
        .level = 0xd,
        .xlevel = 0x8000000a,
        .vendor = CPUID_VENDOR_AMD,
        .family = 6,
        .model = 6,
        .stepping = 3,
        .features = {0x078bfbfd, 0x00002001, 0, 0, 0, 0x20100800, 0x00000005, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "ZYVA Virtual CPU version 2.5+",
    },
    {
        .name = "phenom",
        .level = 0x5,
        .xlevel = 0x8000001a,
        .vendor = CPUID_VENDOR_AMD,
        .family = 16,
        .model = 2,
        .stepping = 3,
        .features = {0x078bfbff, 0x00802009, 0, 0, 0, 0xee500800, 0x00000065, 0, 0, 0,
                     0,          0,          0, 0, 0, 0x00000001, 0,          0, 0, 0},
        .model_id = "AMD Phenom(tm) 9550 Quad-Core Processor",
    },
    {
        .name = "core2duo",
        .level = 0xa,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 15,
        .stepping = 11,
        .features = {0x0fcbfbff, 0x00002209, 0, 0, 0, 0x20100800, 0x00000001, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz",
    },
    {
        .name = "kvm64",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 15,
        .model = 6,
        .stepping = 1,
        .features = {0x078bfbff, 0x00002001, 0, 0, 0, 0x20100800, 0, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0, 0, 0, 0},
        .model_id = "Common KVM processor",
    },
    {
        .name = "zyva32",
        .level = 0x4,
        .xlevel = 0x80000004,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 6,
        .stepping = 3,
        .features = {0x0781abfd, 0x00000001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        .model_id = "ZYVA Virtual CPU version 2.5+",
    },
    {
        .name = "kvm32",
        .level = 0x5,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 15,
        .model = 6,
        .stepping = 1,
        .features = {0x078bfbff, 0x00000001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        .model_id = "Common 32-bit KVM processor",
    },
    {
        .name = "coreduo",
        .level = 0xa,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 14,
        .stepping = 8,
        .features = {0x0fc9fbff, 0x00000009, 0, 0, 0, 0x00100000, 0, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0, 0, 0, 0},
        .model_id = "Genuine Intel(R) CPU           T2600  @ 2.16GHz",
    },
    {
        .name = "486",
        .level = 0x1,
        .xlevel = 0,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 4,
        .model = 8,
        .stepping = 0,
        .features = {0x0000000b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        .model_id = "",
    },
    {
        .name = "pentium",
        .level = 0x1,
        .xlevel = 0,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 5,
        .model = 4,
        .stepping = 3,
        .features = {0x008003bf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        .model_id = "",
    },
    {
        .name = "pentium2",
        .level = 0x2,
        .xlevel = 0,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 5,
        .stepping = 2,
        .features = {0x0183fbff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        .model_id = "",
    },
    {
        .name = "pentium3",
        .level = 0x3,
        .xlevel = 0,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 7,
        .stepping = 3,
        .features = {0x0383fbff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        .model_id = "",
    },
    {
        .name = "athlon",
        .level = 0x2,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_AMD,
        .family = 6,
        .model = 2,
        .stepping = 3,
        .features = {0x0783fbff, 0, 0, 0, 0, 0xc0400000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        .model_id = "ZYVA Virtual CPU version 2.5+",
    },
    {
        .name = "n270",
        .level = 0xa,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 28,
        .stepping = 2,
        .features = {0x0fc9fbff, 0x00400209, 0, 0, 0, 0x00100000, 0x00000001, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "Intel(R) Atom(TM) CPU N270   @ 1.60GHz",
    },
    {
        .name = "Conroe",
        .level = 0xa,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 15,
        .stepping = 3,
        .features = {0x078bfbff, 0x00000201, 0, 0, 0, 0x20100800, 0x00000001, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "Intel Celeron_4x0 (Conroe/Merom Class Core 2)",
    },
    {
        .name = "Penryn",
        .level = 0xa,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 23,
        .stepping = 3,
        .features = {0x078bfbff, 0x00082201, 0, 0, 0, 0x20100800, 0x00000001, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "Intel Core 2 Duo P9xxx (Penryn Class Core 2)",
    },
    {
        .name = "Nehalem",
        .level = 0xb,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 26,
        .stepping = 3,
        .features = {0x078bfbff, 0x00982201, 0, 0, 0, 0x20100800, 0x00000001, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "Intel Core i7 9xx (Nehalem Class Core i7)",
    },
    {
        .name = "Nehalem-IBRS",
        .level = 0xb,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 26,
        .stepping = 3,
        .features = {0x078bfbff, 0x00982201, 0, 0, 0x04000000, 0x20100800, 0x00000001, 0, 0, 0,
                     0,          0,          0, 0, 0,          0,          0,          0, 0, 0},
        .model_id = "Intel Core i7 9xx (Nehalem Core i7, IBRS update)",
    },
    {
        .name = "Westmere",
        .level = 0xb,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 44,
        .stepping = 1,
        .features = {0x078bfbff, 0x02982203, 0, 0, 0, 0x20100800, 0x00000001, 0,          0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0x00000004, 0, 0},
        .model_id = "Westmere E56xx/L56xx/X56xx (Nehalem-C)",
    },
    {
        .name = "Westmere-IBRS",
        .level = 0xb,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 44,
        .stepping = 1,
        .features = {0x078bfbff, 0x02982203, 0, 0, 0x04000000, 0x20100800, 0x00000001, 0, 0, 0, 0,
                     0,          0,          0, 0, 0,          0,          0x00000004, 0, 0},
        .model_id = "Westmere E56xx/L56xx/X56xx (IBRS update)",
    },
    {
        .name = "SandyBridge",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 42,
        .stepping = 1,
        .features = {0x078bfbff, 0x17b82203, 0, 0, 0, 0x28100800, 0x00000001, 0,          0, 0,
                     0,          0,          0, 0, 0, 0,          0x00000001, 0x00000004, 0, 0},
        .model_id = "Intel Xeon E312xx (Sandy Bridge)",
    },
    {
        .name = "SandyBridge-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 42,
        .stepping = 1,
        .features = {0x078bfbff, 0x17b82203, 0, 0, 0x04000000, 0x28100800, 0x00000001, 0, 0, 0, 0,
                     0,          0,          0, 0, 0,          0x00000001, 0x00000004, 0, 0},
        .model_id = "Intel Xeon E312xx (Sandy Bridge, IBRS update)",
    },
    {
        .name = "IvyBridge",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 58,
        .stepping = 9,
        .features = {0x078bfbff, 0x77b82203, 0x00000281, 0, 0, 0x28100800, 0x00000001, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000001, 0x00000004, 0, 0},
        .model_id = "Intel Xeon E3-12xx v2 (Ivy Bridge)",
    },
    {
        .name = "IvyBridge-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 58,
        .stepping = 9,
        .features = {0x078bfbff, 0x77b82203, 0x00000281, 0, 0x04000000, 0x28100800, 0x00000001, 0,
                     0,          0,          0,          0, 0,          0,          0,          0,
                     0x00000001, 0x00000004, 0,          0},
        .model_id = "Intel Xeon E3-12xx v2 (Ivy Bridge, IBRS)",
    },
    {
        .name = "Haswell-noTSX",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 60,
        .stepping = 1,
        .features = {0x078bfbff, 0x77fa3203, 0x000007a9, 0, 0, 0x28100800, 0x00000021, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000001, 0x00000004, 0, 0},
        .model_id = "Intel Core Processor (Haswell, no TSX)",
    },
    {
        .name = "Haswell-noTSX-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 60,
        .stepping = 1,
        .features = {0x078bfbff, 0x77fa3203, 0x000007a9, 0, 0x04000000, 0x28100800, 0x00000021, 0,
                     0,          0,          0,          0, 0,          0,          0,          0,
                     0x00000001, 0x00000004, 0,          0},
        .model_id = "Intel Core Processor (Haswell, no TSX, IBRS)",
    },
    {
        .name = "Haswell",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 60,
        .stepping = 4,
        .features = {0x078bfbff, 0x77fa3203, 0x00000fb9, 0, 0, 0x28100800, 0x00000021, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000001, 0x00000004, 0, 0},
        .model_id = "Intel Core Processor (Haswell)",
    },
    {
        .name = "Haswell-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 60,
        .stepping = 4,
        .features = {0x078bfbff, 0x77fa3203, 0x00000fb9, 0, 0x04000000, 0x28100800, 0x00000021, 0,
                     0,          0,          0,          0, 0,          0,          0,          0,
                     0x00000001, 0x00000004, 0,          0},
        .model_id = "Intel Core Processor (Haswell, IBRS)",
    },
    {
        .name = "Broadwell-noTSX",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 61,
        .stepping = 2,
        .features = {0x078bfbff, 0x77fa3203, 0x001c07a9, 0, 0, 0x28100800, 0x00000121, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000001, 0x00000004, 0, 0},
        .model_id = "Intel Core Processor (Broadwell, no TSX)",
    },
    {
        .name = "Broadwell-noTSX-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 61,
        .stepping = 2,
        .features = {0x078bfbff, 0x77fa3203, 0x001c07a9, 0, 0x04000000, 0x28100800, 0x00000121, 0,
                     0,          0,          0,          0, 0,          0,          0,          0,
                     0x00000001, 0x00000004, 0,          0},
        .model_id = "Intel Core Processor (Broadwell, no TSX, IBRS)",
    },
    {
        .name = "Broadwell",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 61,
        .stepping = 2,
        .features = {0x078bfbff, 0x77fa3203, 0x001c0fb9, 0, 0, 0x28100800, 0x00000121, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000001, 0x00000004, 0, 0},
        .model_id = "Intel Core Processor (Broadwell)",
    },
    {
        .name = "Broadwell-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 61,
        .stepping = 2,
        .features = {0x078bfbff, 0x77fa3203, 0x001c0fb9, 0, 0x04000000, 0x28100800, 0x00000121, 0,
                     0,          0,          0,          0, 0,          0,          0,          0,
                     0x00000001, 0x00000004, 0,          0},
        .model_id = "Intel Core Processor (Broadwell, IBRS)",
    },
    {
        .name = "Skylake-Client",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 94,
        .stepping = 3,
        .features = {0x078bfbff, 0x77fa3203, 0x001c4fb9, 0, 0, 0x28100800, 0x00000121, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000007, 0x00000004, 0, 0},
        .model_id = "Intel Core Processor (Skylake)",
    },
    {
        .name = "Skylake-Client-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 94,
        .stepping = 3,
        .features = {0x078bfbff, 0x77fa3203, 0x001c4fb9, 0, 0x04000000, 0x28100800, 0x00000121, 0,
                     0,          0,          0,          0, 0,          0,          0,          0,
                     0x00000007, 0x00000004, 0,          0},
        .model_id = "Intel Core Processor (Skylake, IBRS)",
    },
    {
        .name = "Skylake-Server",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 85,
        .stepping = 4,
        .features = {0x078bfbff, 0x77fa3203, 0xd19f4fb9, 0, 0, 0x2c100800, 0x00000121, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000007, 0x00000004, 0, 0},
        .model_id = "Intel Xeon Processor (Skylake)",
    },
    {
        .name = "Skylake-Server-IBRS",
        .level = 0xd,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_INTEL,
        .family = 6,
        .model = 85,
        .stepping = 4,
        .features = {0x078bfbff, 0x77fa3203, 0xd11f4fb9, 0, 0x04000000, 0x2c100800, 0x00000121, 0,
                     0,          0,          0,          0, 0,          0,          0,          0,
                     0x00000007, 0x00000004, 0,          0},
        .model_id = "Intel Xeon Processor (Skylake, IBRS)",
    },
    {
        .name = "Opteron_G1",
        .level = 0x5,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_AMD,
        .family = 15,
        .model = 6,
        .stepping = 1,
        .features = {0x078bfbff, 0x00000001, 0, 0, 0, 0x20100800, 0, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0, 0, 0, 0},
        .model_id = "AMD Opteron 240 (Gen 1 Class Opteron)",
    },
    {
        .name = "Opteron_G2",
        .level = 0x5,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_AMD,
        .family = 15,
        .model = 6,
        .stepping = 1,
        .features = {0x078bfbff, 0x00002001, 0, 0, 0, 0x20100800, 0x00000005, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "AMD Opteron 22xx (Gen 2 Class Opteron)",
    },
    {
        .name = "Opteron_G3",
        .level = 0x5,
        .xlevel = 0x80000008,
        .vendor = CPUID_VENDOR_AMD,
        .family = 16,
        .model = 2,
        .stepping = 3,
        .features = {0x078bfbff, 0x00802009, 0, 0, 0, 0x20100800, 0x000000e5, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "AMD Opteron 23xx (Gen 3 Class Opteron)",
    },
    {
        .name = "Opteron_G4",
        .level = 0xd,
        .xlevel = 0x8000001a,
        .vendor = CPUID_VENDOR_AMD,
        .family = 21,
        .model = 1,
        .stepping = 2,
        .features = {0x078bfbff, 0x16982203, 0, 0, 0, 0x24100800, 0x000109e5, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "AMD Opteron 62xx class CPU",
    },
    {
        .name = "Opteron_G5",
        .level = 0xd,
        .xlevel = 0x8000001a,
        .vendor = CPUID_VENDOR_AMD,
        .family = 21,
        .model = 2,
        .stepping = 0,
        .features = {0x078bfbff, 0x36983203, 0, 0, 0, 0x24100800, 0x002109e5, 0, 0, 0,
                     0,          0,          0, 0, 0, 0,          0,          0, 0, 0},
        .model_id = "AMD Opteron 63xx class CPU",
    },
    {
        .name = "EPYC",
        .level = 0xd,
        .xlevel = 0x8000000a,
        .vendor = CPUID_VENDOR_AMD,
        .family = 23,
        .model = 1,
        .stepping = 2,
        .features = {0x078bfbff, 0x76d8320b, 0x209c01a9, 0, 0, 0x2e500800, 0x000003f5, 0, 0, 0, 0,
                     0,          0,          0,          0, 0, 0x00000007, 0x00000004, 0, 0},
        .model_id = "AMD EPYC Processor",
    },
    {
        .name = "EPYC-IBPB",
        .level = 0xd,
        .xlevel = 0x8000000a,
        .vendor = CPUID_VENDOR_AMD,
        .family = 23,
        .model = 1,
        .stepping = 2,
        .features = {0x078bfbff, 0x76d8320b, 0x209c01a9, 0,          0, 0x2e500800, 0x000003f5,
                     0,          0x00001000, 0,          0,          0, 0,          0,
                     0,          0,          0x00000007, 0x00000004, 0, 0},
        .model_id = "AMD EPYC Processor (with IBPB)",
    },
};
// The array takes its length from the initialisers, so this is what notices an entry added or lost
// by accident. Adding or removing a model means changing the number here as well.
static_assert(std::size(builtin_models) == 42);

// No model repeats the AMD alias bits in its own extended word: realize
// copies them from FEAT_1_EDX on AMD vendors.
constexpr bool models_are_consistent()
{
    // Evaluated by the compiler through the static_assert below, over every entry in the table. It
    // therefore has to stay usable in constant expressions, and it costs nothing at run time.
    for (const X86CPUModelDef &def : builtin_models) {
        // On AMD vendors x86_cpu_realize_features clears these bits of the extended word and fills
        // them from FEAT_1_EDX, so bits written here would be lost; on other vendors nothing would
        // clear them and they would reach the guest. The phenom entry shows the rule: its extended
        // word 0xee500800 leaves the aliases out, and they come from 0x078bfbff in its first word.
        if (def.features[FEAT_8000_0001_EDX] & CPUID_EXT2_AMD_ALIASES) {
            return false;
        }
        // CPUID has room for 48 bytes of brand string, and x86_cpu_set_model_id cuts off anything
        // longer without a word. The check makes an overlong text fail the build instead. Exactly
        // 48 is allowed, since no terminator needs to be stored; the text of Nehalem-IBRS uses all
        // 48.
        if (std::string_view(def.model_id).size() > 48) {
            return false;
        }
    }
    return true;
}
// Fails the build if any model breaks either rule. The message does not tell which model it was,
// so look first at the entry changed last.
static_assert(models_are_consistent());

} // namespace

// The span views the constant table itself, in table order. It stays valid for the life of the
// program, and callers neither own nor free anything. Code that lists the models sees them in the
// order they are written above.
std::span<const X86CPUModelDef> x86_cpu_model_defs()
{
    return builtin_models;
}

// Finds a model by its exact name and returns a pointer into the constant table, or null when
// there is none, so the caller must check before using it. The pointer stays valid for the life of
// the program and must not be freed.
const X86CPUModelDef *x86_cpu_find_model(std::string_view name)
{
    for (const X86CPUModelDef &def : builtin_models) {
        // The comparison is case-sensitive and takes the whole name: "Conroe" is found, while
        // "conroe" and "Conr" are not. The first match is returned, so a second entry under the
        // same name could never be reached.
        if (name == def.name) {
            return &def;
        }
    }
    return nullptr;
}

// Packs family, model and stepping into the layout of CPUID leaf 1 EAX: stepping in bits 0 to 3,
// low model digit in 4 to 7, base family in 8 to 11, high model digit in 16 to 19 and extended
// family in 20 to 27. Skylake-Client, family 6, model 94 (0x5e), stepping 3, becomes 0x000506e3.
// x86_cpu_family reads the family back.
uint32_t x86_cpu_version_word(int family, int model, int stepping)
{
    // Only four bits exist for the stepping, so a larger number loses its upper bits here rather
    // than spilling into the model field.
    uint32_t v = uint32_t(stepping) & 0xf;
    v |= (uint32_t(model) & 0xf) << 4;
    // The upper half of an 8-bit model number is stored apart from the lower half. For model 94
    // the low digit 0xe goes to bit 4 and the high digit 5 to bit 16. Model bits above the eighth
    // are dropped.
    v |= ((uint32_t(model) >> 4) & 0xf) << 16;
    // Families up to 15 fit the base field and leave the extended one at zero: kvm64, with family
    // 15, model 6 and stepping 1, gives 0x00000f61.
    if (family <= 15) {
        v |= uint32_t(family) << 8;
    } else {
        // Above 15 the base field is pinned at 0xf and the rest goes into the extended field.
        // EPYC, family 23, model 1, stepping 2, stores 23 - 15 = 8 there and gives 0x00800f12.
        // With eight bits for the rest, 270 is the highest family that can be read back unchanged.
        v |= 0xfu << 8;
        v |= (uint32_t(family - 15) & 0xff) << 20;
    }
    return v;
}

// Undoes the family part of x86_cpu_version_word, giving the full family number rather than the
// base field. For 0x00800f12 it adds 8 to 15 and returns 23; for 0x000506e3 it returns 6. The
// machine-check test in x86_cpu_realize_features looks at the base field alone, so there family 23
// counts as 15.
int x86_cpu_family(const CPUX86State *env)
{
    int family = int((env->cpuid_version >> 8) & 0xf);
    // The extended field has a meaning only when the base is 0xf. For any lower base it is
    // ignored, even if its bits are set.
    if (family == 0xf) {
        family += int((env->cpuid_version >> 20) & 0xff);
    }
    return family;
}

// Stores a vendor string as the three words CPUID leaf 0 reports, in the order EBX, EDX, ECX. It
// returns false and leaves env untouched unless the string is exactly 12 bytes long; the
// characters themselves are not checked.
bool x86_cpu_set_vendor(CPUX86State *env, std::string_view vendor)
{
    if (vendor.size() != 12) {
        return false;
    }
    // The words must start at zero because the loop only ORs bytes in. Building them in a local
    // array keeps packing apart from the state record, which is written only once all three words
    // are complete.
    uint32_t w[3] = {};
    for (int i = 0; i < 12; i++) {
        // Four characters go into each word, the first in the lowest byte. "GenuineIntel" starts
        // with 'G', 'e', 'n', 'u', which are 0x47, 0x65, 0x6e, 0x75, so the first word is
        // 0x756e6547. The cast to uint8_t comes first because char may be signed, and a byte of
        // 0x80 or more would otherwise spread ones over the rest of the word.
        w[i / 4] |= uint32_t(uint8_t(vendor[i])) << (8 * (i % 4));
    }
    env->cpuid_vendor1 = w[0];
    env->cpuid_vendor2 = w[1];
    env->cpuid_vendor3 = w[2];
    return true;
}

// Compares by packing the given string exactly as x86_cpu_set_vendor does and matching all three
// words, so the byte order is defined in one place only. x86_cpu_realize_features uses it to
// decide whether the AMD alias bits apply. The string must not be null and has to be 12 characters
// long, because the result of the packing call is not looked at.
bool x86_cpu_vendor_is(const CPUX86State *env, const char *vendor)
{
    // A whole state record is zero-initialised on the stack just to hold three words. That is fine
    // for setup work like realize but heavy for a path that runs often.
    CPUX86State probe{};
    x86_cpu_set_vendor(&probe, vendor);
    return env->cpuid_vendor1 == probe.cpuid_vendor1 && env->cpuid_vendor2 == probe.cpuid_vendor2 &&
           env->cpuid_vendor3 == probe.cpuid_vendor3;
}

// Stores the brand string as packed words, four characters to a word with the first in the lowest
// byte, as in x86_cpu_set_vendor. Text beyond 48 bytes is cut off and shorter text is padded with
// zero bytes. "Common KVM processor" has 20 characters, so it fills words 0 to 4, the first being
// 0x6d6d6f43 for "Comm", and leaves the others zero.
void x86_cpu_set_model_id(CPUX86State *env, const char *model_id)
{
    // Clearing first is required, not just tidy: the loop ORs bytes in, so a previous, perhaps
    // longer, name would otherwise mix with the new one. It also supplies the zero padding after a
    // short name.
    memset(env->cpuid_model, 0, sizeof(env->cpuid_model));
    // A null model_id leaves the brand string all zero, the same result as the empty text that
    // models such as 486 carry.
    if (!model_id) {
        return;
    }
    // strnlen stops at 48 even if no terminator has been seen, which bounds both the read and the
    // write: the last index possible is 47 / 4 = 11, so cpuid_model needs twelve words. A full
    // 48-byte name is stored with no terminating zero, and readers must go by the fixed length.
    size_t len = strnlen(model_id, 48);
    for (size_t i = 0; i < len; i++) {
        env->cpuid_model[i / 4] |= uint32_t(uint8_t(model_id[i])) << (8 * (i % 4));
    }
}
