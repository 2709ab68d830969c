; A 64 KiB flash image for the Xbox board that a debugger inspects: from
; the reset vector (real mode) it enters flat 32-bit protected mode, loads
; every general register with a value of its own, and then loops at
; 0xffff8040 incrementing the dword at physical 0x1000, so that a
; breakpoint there, a watchpoint on the counter and single steps all have
; something to stop on.  Its last 16 bytes, at 0xfffffff0, are the reset
; vector and a signature.

bits 16
org 0

FLASH_BASE equ 0xffff0000
COUNTER    equ 0x1000
CODE_SEL   equ 0x08
DATA_SEL   equ 0x10

start:
        cli
        xor ax, ax
        mov ds, ax
        o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword CODE_SEL:FLASH_BASE + protected

bits 32
protected:
        mov ax, DATA_SEL
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, 0x7000
        mov dword [COUNTER], 0
        mov eax, 0x12345678
        mov ebx, 0x0b0b0b0b
        mov ecx, 0x0c0c0c0c
        mov edx, 0x0d0d0d0d
        mov esi, 0x51515151
        mov edi, 0xd1d1d1d1
        mov ebp, 0x0000b0b0
        jmp spin

        align 8
gdt:
        dq 0
        dq 0x00cf9a000000ffff   ; flat 4 GiB code, base 0
        dq 0x00cf92000000ffff   ; flat 4 GiB data, base 0
gdt_desc:
        dw 23
        dd FLASH_BASE + gdt

; ---- The loop, at 0xffff8040 ----
        times 0x8040 - ($ - $$) db 0
spin:
        inc dword [COUNTER]
        add eax, 0
        nop
        jmp spin

; ---- Reset vector ----
bits 16
        times 0xfff0 - ($ - $$) db 0
        jmp start
        times 0xfff8 - ($ - $$) db 0
        db "GDBSTUB!"
