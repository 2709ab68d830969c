; A 512-byte boot ROM for the Xbox board.  It lies over the flash window's
; top 512 bytes, so the reset vector is its own: it checks that it is the
; code at the window's top, reports, switches to flat 32-bit protected
; mode, hides itself through the LPC bridge's register 0x80 and jumps to
; the flash image's 32-bit entry at 0xffff8000.

bits 16
org 0xfe00                              ; offset from the reset CS base

DEBUGCON   equ 0xe9
DEBUG_EXIT equ 0x501
BASE       equ 0xffff0000

start16:
        cli
        o32 lgdt [cs:gdtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:(BASE + start32)

bits 32
start32:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 0x7000
        mov esi, BASE + msg_rom
        call puts
        cmp dword [0xfffffff8], 'BROM'
        jne .fail
        ; Set bit 1 of the LPC bridge's register 0x80 (bus 0, devfn 8).
        mov dx, 0xcf8
        mov eax, 0x80000880
        out dx, eax
        mov dx, 0xcfc
        in al, dx
        or al, 0x02
        out dx, al
        mov eax, 0xffff8000
        jmp eax
.fail:
        mov dx, DEBUG_EXIT
        mov al, 0x01
        out dx, al
.halt:
        hlt
        jmp .halt

puts:
        lodsb
        test al, al
        jz .end
        out DEBUGCON, al
        jmp puts
.end:
        ret

msg_rom: db "boot rom", 10, 0

        align 8
gdt:
        dq 0
        dq 0x00cf9a000000ffff           ; 0x08: flat 32-bit code
        dq 0x00cf92000000ffff           ; 0x10: flat data
gdtr:
        dw 3 * 8 - 1
        dd BASE + gdt

        times 0x1f0 - ($ - $$) db 0xff
bits 16
reset:
        jmp start16
        times 0x1f8 - ($ - $$) db 0
        db "BROM"
        times 0x200 - ($ - $$) db 0
