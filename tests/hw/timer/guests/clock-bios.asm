; A 64 KiB BIOS image for the ISA-only PC that exercises the clock and the
; interval timer from guest code, reporting over the debug console (port
; 0xe9), one item a check:
;   "P"      three periodic interrupts of the clock (1024 Hz) through the
;            slave 8259 (IRQ 8, vector 0x70), each acknowledged by a read
;            of register C; with the interrupt off again, register C reads
;            0 after one more read;
;   "U"      register A shows update-in-progress within a second and then
;            clears, after which the seconds register has moved on;
;   "D ccyy-mm-dd"  century, year, month and day from the BCD registers,
;            in hexadecimal;
;   "K"      counter 2, latched twice a little apart in mode 2, counts down;
; a letter in lower case marks a check that failed.  Then "\n" and value
; 0x10 at the debug-exit port 0x501 (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

irqs    equ 0x500               ; RAM counter (segment 0)

start:
        bios_entry
        mov ds, ax
        mov word [irqs], 0
        set_vector 0x70, rtc_isr

        ; 8259 pair: master vectors 0x08, slave 0x70 on input 2; only the
        ; cascade and IRQ 8 unmasked.
        pic_init 0xfb, 0xfe

; ---- periodic interrupt ----
        mov al, 0x0a            ; rate 6: 1024 Hz
        out 0x70, al
        mov al, 0x26
        out 0x71, al
        mov al, 0x0c
        out 0x70, al
        in al, 0x71
        mov al, 0x0b            ; PIE on, 24-hour BCD
        out 0x70, al
        mov al, 0x42
        out 0x71, al
        sti
        mov cx, 0xffff
.wait:  cmp word [irqs], 3
        jae .periodic_seen
        hlt
        loop .wait
.periodic_seen:
        cli
        mov al, 0x0b
        out 0x70, al
        mov al, 0x02
        out 0x71, al
        mov al, 0x0c
        out 0x70, al
        in al, 0x71
        in al, 0x71
        mov bl, 'P'
        cmp word [irqs], 3
        jb .p_bad
        test al, al
        jz .p_out
.p_bad: mov bl, 'p'
.p_out: mov al, bl
        out 0xe9, al

; ---- update in progress ----
        mov al, 0x00
        out 0x70, al
        in al, 0x71
        mov dl, al              ; seconds before
        mov bl, 'u'
        mov si, 0x200           ; bounded: the outer count times 64 Ki reads
.uip_on:
        mov cx, 0xffff
.uip_on_inner:
        mov al, 0x0a
        out 0x70, al
        in al, 0x71
        test al, 0x80
        jnz .uip_seen
        loop .uip_on_inner
        dec si
        jnz .uip_on
        jmp .u_out
.uip_seen:
        mov cx, 0xffff
.uip_off:
        in al, 0x71
        test al, 0x80
        jz .uip_done
        loop .uip_off
        jmp .u_out
.uip_done:
        mov al, 0x00
        out 0x70, al
        in al, 0x71
        cmp al, dl
        je .u_out
        mov bl, 'U'
.u_out: mov al, bl
        out 0xe9, al

; ---- date ----
        mov si, date_text
        call puts
        mov al, 0x32            ; century
        out 0x70, al
        in al, 0x71
        call puthex
        mov al, 0x09            ; year
        out 0x70, al
        in al, 0x71
        call puthex
        mov al, '-'
        out 0xe9, al
        mov al, 0x08
        out 0x70, al
        in al, 0x71
        call puthex
        mov al, '-'
        out 0xe9, al
        mov al, 0x07
        out 0x70, al
        in al, 0x71
        call puthex

; ---- interval timer counter 2 ----
        mov al, 0x20
        out 0xe9, al
        mov al, 0xb4            ; counter 2, LSB then MSB, mode 2
        out 0x43, al
        mov al, 0xff
        out 0x42, al
        out 0x42, al
        call latch2
        mov di, ax
        mov cx, 0x4000
.spin:  loop .spin
        call latch2
        mov bl, 'K'
        cmp ax, di
        jb .k_out
        mov bl, 'k'
.k_out: mov al, bl
        out 0xe9, al

        mov al, 10
        out 0xe9, al
        debug_exit 0x10

; Latches counter 2 and reads it into ax.
latch2: mov al, 0x80
        out 0x43, al
        in al, 0x42
        mov ah, al
        in al, 0x42
        xchg al, ah
        ret

; Prints al as two hexadecimal digits.
puthex: push ax
        shr al, 4
        call .digit
        pop ax
        and al, 0x0f
.digit: cmp al, 10
        jb .num
        add al, 'a' - 10 - '0'
.num:   add al, '0'
        out 0xe9, al
        ret

        define_puts

rtc_isr:
        inc word [ss:irqs]
        push ax
        mov al, 0x0c
        out 0x70, al
        in al, 0x71
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
        pop ax
        iret

date_text: db " D ", 0

        reset_vector
