// Host-instruction counts of translated code for the benchmarks, found with
// the binutils disassembler: all instructions of a block, and the shortest
// path of host instructions from a loop block's start back to it (the
// chained jump of the taken branch), following the block's own branches.
// That is the path one pass of the loop runs while the soft TLB hits; helper
// calls count as one instruction each.
#pragma once

#include "util/osdep.h"

#include <dis-asm.h>

#include <cstring>
#include <utility>
#include <vector>

namespace host_block_path {

inline int print_nothing(void *, const char *, ...)
{
    return 0;
}
inline int print_nothing_styled(void *, enum disassembler_style, const char *, ...)
{
    return 0;
}

// A silent x86-64 disassembler reading the code at its own host address.
inline disassembler_ftype host_disassembler(disassemble_info &info, const uint8_t *code, size_t size)
{
    init_disassemble_info(&info, nullptr, print_nothing, print_nothing_styled);
    info.arch = bfd_arch_i386;
    info.mach = bfd_mach_x86_64;
    info.read_memory_func = buffer_read_memory;
    info.buffer = const_cast<bfd_byte *>(code);
    info.buffer_length = size;
    info.buffer_vma = bfd_vma(uintptr_t(code));
    disassemble_init_for_target(&info);
    return disassembler(bfd_arch_i386, false, bfd_mach_x86_64, nullptr);
}

// All host instructions of the code.
inline int count_host_insns(const uint8_t *code, size_t size)
{
    disassemble_info info;
    disassembler_ftype dis = host_disassembler(info, code, size);
    int n = 0;
    for (size_t pos = 0; pos < size; n++) {
        int len = dis(bfd_vma(uintptr_t(code + pos)), &info);
        if (len <= 0) {
            break;
        }
        pos += size_t(len);
    }
    return n;
}

// One host instruction of a block: its length and, for a direct jump, the
// target and whether it is conditional.
struct HostInsn {
    int len = 0;
    bool jump = false;
    bool conditional = false;
    int64_t target = -1; // offset in the block
};

inline HostInsn decode_host_insn(disassembler_ftype dis, disassemble_info &info, const uint8_t *code,
                                 size_t pos)
{
    HostInsn h;
    h.len = dis(bfd_vma(uintptr_t(code + pos)), &info);
    if (h.len <= 0) {
        return h;
    }
    const uint8_t *p = code + pos;
    size_t i = 0;
    while (p[i] == 0x66 || p[i] == 0x2e || p[i] == 0x3e) {
        i++;
    }
    const int64_t end = int64_t(pos) + h.len;
    int32_t rel;
    if (p[i] == 0xeb || (p[i] >= 0x70 && p[i] <= 0x7f)) {
        h.jump = true;
        h.conditional = p[i] != 0xeb;
        h.target = end + int8_t(p[i + 1]);
    } else if (p[i] == 0xe9) {
        memcpy(&rel, p + i + 1, 4);
        h.jump = true;
        h.target = end + rel;
    } else if (p[i] == 0x0f && p[i + 1] >= 0x80 && p[i + 1] <= 0x8f) {
        memcpy(&rel, p + i + 2, 4);
        h.jump = h.conditional = true;
        h.target = end + rel;
    }
    return h;
}

// The fewest host instructions from the block's start back to it.
inline int loop_path_insns(const uint8_t *code, size_t size)
{
    disassemble_info info;
    disassembler_ftype dis = host_disassembler(info, code, size);
    // Breadth first over instruction starts: distance = instructions run.
    std::vector<int> dist(size, -1);
    std::vector<size_t> frontier = {0};
    dist[0] = 0;
    while (!frontier.empty()) {
        std::vector<size_t> next;
        for (size_t pos : frontier) {
            HostInsn h = decode_host_insn(dis, info, code, pos);
            if (h.len <= 0) {
                continue;
            }
            std::vector<int64_t> succ;
            if (!h.jump || h.conditional) {
                succ.push_back(int64_t(pos) + h.len);
            }
            if (h.jump) {
                if (h.target == 0) {
                    return dist[pos] + 1;
                }
                succ.push_back(h.target);
            }
            for (int64_t t : succ) {
                if (t > 0 && size_t(t) < size && dist[size_t(t)] < 0) {
                    dist[size_t(t)] = dist[pos] + 1;
                    next.push_back(size_t(t));
                }
            }
        }
        frontier = std::move(next);
    }
    return 0;
}

} // namespace host_block_path
