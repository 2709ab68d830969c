; A 64 KiB BIOS image for the ISA-only PC that keeps changing the registers
; a page walk and the instruction display read: in 32-bit protected mode
; with paging it flips CR0.WP and reloads CR3 for ever, in the loop at
; linear 0xf1000 (image offset 0x1000).  Its page tables map the first
; 4 MiB onto themselves and linear 0x400000 onto physical 0x2000, which
; holds the bytes 0, 1, ..., 63; nothing else is mapped.  Once paging is
; on it prints "ready" and a line end on the debug console.
bits 16
org 0

%include "bios.inc"

bios_base       equ 0xf0000     ; where the image shows in low memory
pd              equ 0x10000
pt_low          equ 0x11000
pt_alias        equ 0x12000
pattern         equ 0x2000
pattern_words   equ 16

start:
        bios_entry
        o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:bios_base + pm32

bits 32
pm32:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 0x7000
        cld
        ; The three table pages cleared, then filled in.
        mov edi, pd
        xor eax, eax
        mov ecx, 3 * 1024
        rep stosd
        mov edi, pt_low
        mov eax, 0x003
        mov ecx, 1024
.identity:
        stosd
        add eax, 0x1000
        loop .identity
        mov dword [pd], pt_low | 3
        mov dword [pd + 4], pt_alias | 3
        mov dword [pt_alias], pattern | 3

        mov edi, pattern
        mov eax, 0x03020100
        mov ecx, pattern_words
.fill:  stosd
        add eax, 0x04040404
        loop .fill

        mov eax, pd
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax
        jmp .paged
.paged:
        mov esi, bios_base + ready_text
.print: mov al, [esi]
        test al, al
        jz spin
        out debugcon, al
        inc esi
        jmp .print

ready_text:
        db "ready", 10, 0

        align 8
gdt:
        dq 0
        dq 0x00cf9a000000ffff   ; flat 4 GiB code, 32-bit
        dq 0x00cf92000000ffff   ; flat 4 GiB data
gdt_desc:
        dw 23
        dd bios_base + gdt

        times 0x1000 - ($ - $$) db 0
spin:
        mov eax, cr0
        xor eax, 0x10000        ; WP
        mov cr0, eax
        mov eax, pd
        mov cr3, eax
        jmp spin

; ---- Reset vector ----
        times 0xfff0 - ($ - $$) db 0
bits 16
        jmp start
        times 0x10000 - ($ - $$) db 0
