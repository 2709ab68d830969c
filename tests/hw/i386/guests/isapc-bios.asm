; A 64 KiB BIOS image for the ISA-only PC.  It starts at the reset vector
; in its last 16 bytes (at the top of 4 GiB), jumps to its copy below
; 1 MiB and reports over the debug console (port 0xe9):
;   "BIOS "            it runs below 1 MiB;
;   the fw_cfg signature read through ports 0x510/0x511;
;   " T"               three timer interrupts (8254 channel 0 on IRQ 0,
;                      through the master 8259 at vector 0x08);
;   " F"               the x87 error of an unmasked divide by zero, raised
;                      by FWAIT with CR0.NE clear, as IRQ 13 (slave input 5,
;                      vector 0x75);
;   " R"               the clock's register D reads "valid RAM and time";
;   " C"               its century byte (0x32) reads 0x20 in BCD, this
;                      century's, as the host's clock gives it;
;   "\n"
; then writes 'S' to the first serial port and ends with value 0x10 at
; the debug-exit port 0x501 (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

ticks   equ 0x500               ; RAM counters (segment 0)
ferrs   equ 0x502

start:
        bios_entry
        mov ds, ax
        mov word [ticks], 0
        mov word [ferrs], 0
        set_vector 0x08, timer_isr
        set_vector 0x75, ferr_isr

        mov si, hello
        call puts

        ; fw_cfg: select key 0 (signature), read four bytes.
        mov dx, 0x510
        xor ax, ax
        out dx, ax
        mov dx, 0x511
        mov cx, 4
.sig:   in al, dx
        out 0xe9, al
        loop .sig

        ; 8259 pair: master vectors 0x08, slave 0x70 on input 2.
        pic_init 0xfa, 0xdf     ; IRQ 0 and the cascade; IRQ 13

        ; 8254 channel 0, mode 2, about 1 ms.
        mov al, 0x34
        out 0x43, al
        mov ax, 1193
        out 0x40, al
        mov al, ah
        out 0x40, al

        sti
.wait:  hlt
        cmp word [ticks], 3
        jb .wait
        mov si, timer_ok
        call puts

        ; Mask the timer; an unmasked divide by zero, then FWAIT.
        mov al, 0xfb
        out 0x21, al
        fninit
        fldcw [cs:fpu_cw]
        fld1
        fldz
        fdivp st1, st0
        fwait
        mov cx, 0xffff
.ferr:  cmp word [ferrs], 0
        jne .ferr_ok
        loop .ferr
        jmp .rtc
.ferr_ok:
        mov si, ferr_ok
        call puts

.rtc:   cli
        mov al, 0x0d
        out 0x70, al
        in al, 0x71
        test al, 0x80
        jz .century
        mov si, rtc_ok
        call puts
.century:
        mov al, 0x32
        out 0x70, al
        in al, 0x71
        cmp al, 0x20
        jne .done
        mov si, century_ok
        call puts
.done:  mov al, 10
        out 0xe9, al

        mov dx, 0x3f8
        mov al, 'S'
        out dx, al

        debug_exit 0x10

        define_puts

timer_isr:
        inc word [ss:ticks]
        push ax
        mov al, 0x20
        out 0x20, al
        pop ax
        iret

ferr_isr:
        inc word [ss:ferrs]
        push ax
        fnclex
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
        pop ax
        iret

fpu_cw: dw 0x037b               ; divide by zero unmasked
hello:  db "BIOS ", 0
timer_ok: db " T", 0
ferr_ok: db " F", 0
rtc_ok: db " R", 0
century_ok: db " C", 0

        reset_vector
