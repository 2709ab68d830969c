; A 64 KiB BIOS image for the ISA-only PC whose vCPU never idles while a
; timer of the main loop interrupts it: the CMOS clock's periodic interrupt
; (IRQ 8, 1024 per second of the host's clock) is counted by its handler,
; and a loop of arithmetic runs in between.  After TICKS interrupts it ends
; with value 0x10 at the debug-exit port (exit status 0x21).
bits 16
org 0

%include "bios.inc"

%ifndef TICKS
%define TICKS 2048
%endif

rtc_index       equ 0x70
rtc_data        equ 0x71
rtc_reg_a       equ 0x0a
rtc_reg_b       equ 0x0b
rtc_reg_c       equ 0x0c
rtc_b_pie       equ 0x40

start:
        bios_entry
        mov ds, ax
        run_from_shadow_ram shadow

shadow:
        set_vector 0x70, rtc_irq
        ; Only the cascade on the master, only IRQ 8 on the slave.
        pic_init 0xfb, 0xfe

        ; 32.768 kHz time base, rate 6: 1024 interrupts a second.
        mov al, rtc_reg_a
        out rtc_index, al
        mov al, 0x26
        out rtc_data, al
        mov al, rtc_reg_b
        out rtc_index, al
        in al, rtc_data
        or al, rtc_b_pie
        mov ah, al
        mov al, rtc_reg_b
        out rtc_index, al
        mov al, ah
        out rtc_data, al
        ; Flags raised before now are dropped.
        mov al, rtc_reg_c
        out rtc_index, al
        in al, rtc_data

        xor ebp, ebp            ; interrupts counted
        xor esi, esi
        mov edi, 1
        sti

round:
        ; Enough work per round that the loop is mostly translated code.
        mov ecx, 64
.work:  add esi, edi
        rol edi, 3
        xor edi, esi
        imul eax, esi, 5
        add edi, eax
        loop .work
        cmp ebp, TICKS
        jb round
        cli
        debug_exit 0x10

; Reading register C acknowledges the clock's interrupt.
rtc_irq:
        push ax
        mov al, rtc_reg_c
        out rtc_index, al
        in al, rtc_data
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
        inc ebp
        pop ax
        iret

        reset_vector
