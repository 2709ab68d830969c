// Generated x86-64 host code read back as text by the binutils disassembler
// (a program that includes this links opcodes and bfd).
#pragma once

#include "util/osdep.h"

#include <dis-asm.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

// One decoded instruction: where it starts in the code, its length and its
// text.
struct DisassembledInsn {
    size_t offset;
    size_t size;
    std::string text;
};

// Disassembles x86-64 code in Intel syntax, one instruction per entry,
// with runs of blanks collapsed and "# address" comments dropped.  Code
// that does not decode ends the list with "(bad)" (of size 0).
class Disassembler {
  public:
    Disassembler()
    {
        init_disassemble_info(&info_, this, fprintf_plain, fprintf_styled);
        info_.arch = bfd_arch_i386;
        info_.mach = bfd_mach_x86_64;
        info_.read_memory_func = buffer_read_memory;
        info_.disassembler_options = "intel";
        disassemble_init_for_target(&info_);
        dis_ = disassembler(bfd_arch_i386, false, bfd_mach_x86_64, nullptr);
    }

    std::vector<DisassembledInsn> decode(const uint8_t *code, size_t size)
    {
        info_.buffer = const_cast<bfd_byte *>(code);
        info_.buffer_length = size;
        info_.buffer_vma = bfd_vma(uintptr_t(code));
        std::vector<DisassembledInsn> insns;
        size_t pos = 0;
        while (pos < size) {
            text_.clear();
            int n = dis_(bfd_vma(uintptr_t(code + pos)), &info_);
            if (n <= 0) {
                insns.push_back({pos, 0, "(bad)"});
                break;
            }
            insns.push_back({pos, size_t(n), normalize(text_)});
            pos += size_t(n);
        }
        return insns;
    }

    std::vector<std::string> run(const uint8_t *code, size_t size)
    {
        std::vector<std::string> texts;
        for (DisassembledInsn &insn : decode(code, size)) {
            texts.push_back(std::move(insn.text));
        }
        return texts;
    }

  private:
    static int append(void *stream, const char *fmt, va_list ap)
    {
        char buf[256];
        int n = vsnprintf(buf, sizeof(buf), fmt, ap);
        static_cast<Disassembler *>(stream)->text_ += buf;
        return n;
    }
    static int fprintf_plain(void *stream, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        int n = append(stream, fmt, ap);
        va_end(ap);
        return n;
    }
    static int fprintf_styled(void *stream, enum disassembler_style, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        int n = append(stream, fmt, ap);
        va_end(ap);
        return n;
    }
    static std::string normalize(const std::string &s)
    {
        std::string out;
        for (char c : s.substr(0, s.find('#'))) {
            if (c == ' ' && (out.empty() || out.back() == ' ')) {
                continue;
            }
            out += c;
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out;
    }

    disassemble_info info_{};
    disassembler_ftype dis_ = nullptr;
    std::string text_;
};

inline std::vector<std::string> disassemble(const uint8_t *code, size_t size)
{
    return Disassembler().run(code, size);
}
