// An assembler for toy programs: one constexpr encoder per instruction, and
// a small builder with labels for branches.
#pragma once

#include "util/osdep.h"

#include <cassert>
#include <map>
#include <string>
#include <vector>

enum ToyOpcode : uint8_t {
    // Halts the vCPU (pc moves past it).
    TOY_HLT = 0x00,
    // ra = sext(imm)
    TOY_LI = 0x01,
    // ra = imm << 16
    TOY_LUI = 0x02,
    // ra = rb | zext(imm)
    TOY_ORI = 0x03,
    // ra = rb + sext(imm)
    TOY_ADDI = 0x04,
    // ra = rb + r(imm & 7), ra = rb - r(imm & 7)
    TOY_ADD = 0x05,
    TOY_SUB = 0x06,
    // ra = 32-bit load from rb + sext(imm); any alignment
    TOY_LD = 0x07,
    // 32-bit store of ra to rb + sext(imm)
    TOY_ST = 0x08,
    TOY_LDB = 0x09,
    TOY_STB = 0x0a,
    // if (ra != rb) / (ra == rb): pc = pc + sext(imm)
    TOY_BNE = 0x0b,
    TOY_BEQ = 0x0c,
    // pc = ra
    TOY_JR = 0x0d,
    // pc = pc + sext(imm)
    TOY_J = 0x0e,
    // imm & 0xff times: ra = (ra ^ rb) + 0x9e3779b9 (much host code per
    // instruction, for blocks of large code)
    TOY_MIX = 0x0f,
    // Atomically: old = 32-bit word at rb + sext(imm); word = old + ra;
    // ra = old.  Any alignment.
    TOY_XADD = 0x10,
};

constexpr uint32_t toy_insn(ToyOpcode op, unsigned a, unsigned b, int32_t imm)
{
    return uint32_t(op) | (a & 15) << 8 | (b & 15) << 12 | (uint32_t(imm) & 0xffff) << 16;
}

// Builds a program at a base address; branch targets are labels.
class ToyAsm {
  public:
    explicit ToyAsm(uint32_t base) : base_(base) {}

    uint32_t here() const { return base_ + uint32_t(words_.size() * 4); }
    void label(const std::string &name) { labels_[name] = here(); }
    void emit(ToyOpcode op, unsigned a = 0, unsigned b = 0, int32_t imm = 0)
    {
        words_.push_back(toy_insn(op, a, b, imm));
    }
    void branch(ToyOpcode op, unsigned a, unsigned b, const std::string &target)
    {
        fixups_.push_back({words_.size(), target});
        emit(op, a, b, 0);
    }
    // ra = value, in two instructions.
    void li32(unsigned a, uint32_t value)
    {
        emit(TOY_LUI, a, 0, int32_t(value >> 16));
        emit(TOY_ORI, a, a, int32_t(value & 0xffff));
    }
    std::vector<uint32_t> words() const
    {
        std::vector<uint32_t> w = words_;
        for (const auto &f : fixups_) {
            uint32_t at = base_ + uint32_t(f.index * 4);
            int32_t off = int32_t(labels_.at(f.target) - at);
            assert(off >= -32768 && off < 32768);
            w[f.index] = (w[f.index] & 0xffff) | (uint32_t(off) & 0xffff) << 16;
        }
        return w;
    }

  private:
    struct Fixup {
        size_t index;
        std::string target;
    };
    uint32_t base_;
    std::vector<uint32_t> words_;
    std::vector<Fixup> fixups_;
    std::map<std::string, uint32_t> labels_;
};
