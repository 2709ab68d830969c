; A 64 KiB BIOS image for the ISA-only PC that boots from floppy drive A
; through the floppy controller (0x3f0, IRQ 6, DMA channel 2), polling
; the 8259's request register instead of taking interrupts.  It reports
; over the debug console:
;   "Fxx"  the CMOS floppy-type byte 0x10, in hex;
;   "Exx"  the CMOS equipment byte 0x14, in hex;
;   "K"    the CMOS checksum (bytes 0x2e-0x2f, high first) is the sum of
;          bytes 0x10-0x2d;
;   "I"    leaving reset raised IRQ 6, and the four SENSE INTERRUPT STATUS
;          answers were 0xc0 to 0xc3;
;   "R"    RECALIBRATE ended with seek end on drive 0;
;   "D"    the READ of C/H/R 0/0/1 by DMA to 0x7c00 ended normally at
;          one of the four data rates;
;   "S"    the sector ends with the 0xaa55 signature;
; then jumps to the boot sector at 0:0x7c00.  A failed check ends the run
; with value 0x11 at the debug-exit port (exit status 0x23).
bits 16
org 0

%include "bios.inc"

fdc_dor  equ 0x3f2
fdc_msr  equ 0x3f4
fdc_fifo equ 0x3f5
fdc_ccr  equ 0x3f7

start:
        bios_entry
        pic_init_master 0xff
        xor ax, ax
        mov ds, ax
        mov es, ax

        mov al, 'F'
        out debugcon, al
        mov al, 0x10
        call cmos_hex
        mov al, 'E'
        out debugcon, al
        mov al, 0x14
        call cmos_hex
        xor bx, bx
        mov cl, 0x10
.sum:   mov al, cl
        out 0x70, al
        in al, 0x71
        xor ah, ah
        add bx, ax
        inc cl
        cmp cl, 0x2e
        jne .sum
        mov al, 0x2e
        out 0x70, al
        in al, 0x71
        cmp al, bh
        jne .nosum
        mov al, 0x2f
        out 0x70, al
        in al, 0x71
        cmp al, bl
        jne .nosum
        mov al, 'K'
        out debugcon, al
.nosum:

        mov dx, fdc_dor         ; reset, then out of reset with DMA
        xor al, al
        out dx, al
        mov al, 0x1c
        out dx, al
        call wait_irq6
        mov cx, 4
        mov bl, 0xc0
.sense: mov al, 0x08
        call fdc_out
        call fdc_in
        cmp al, bl
        jne fail
        call fdc_in
        inc bl
        loop .sense
        mov al, 'I'
        out debugcon, al

        mov dx, fdc_ccr         ; 500 kbit/s
        xor al, al
        out dx, al
        mov al, 0x07            ; RECALIBRATE drive 0
        call fdc_out
        xor al, al
        call fdc_out
        call wait_irq6
        mov al, 0x08
        call fdc_out
        call fdc_in
        and al, 0xe3
        cmp al, 0x20
        jne fail
        call fdc_in
        mov al, 'R'
        out debugcon, al

        ; The medium's data rate is not known: try each until a READ
        ; passes.
        xor di, di
.rate:  cmp di, 4
        je fail
        mov dx, fdc_ccr
        mov al, [cs:rates + di]
        out dx, al
        inc di
        ; Channel 2: single mode, device to memory, 512 bytes at 0x7c00.
        mov al, 0x06
        out 0x0a, al
        mov al, 0x46
        out 0x0b, al
        out 0x0c, al
        xor al, al
        out 0x04, al
        mov al, 0x7c
        out 0x04, al
        xor al, al
        out 0x81, al
        out 0x0c, al
        mov al, 0xff
        out 0x05, al
        mov al, 0x01
        out 0x05, al
        mov al, 0x02
        out 0x0a, al

        mov si, read_cmd
        mov cx, 9
.cmd:   mov al, [cs:si]
        call fdc_out
        inc si
        loop .cmd
        call wait_irq6
        call fdc_in             ; ST0
        mov bl, al
        mov cx, 6
.res:   call fdc_in
        loop .res
        test bl, 0xc0
        jnz .rate
        mov al, 'D'
        out debugcon, al

        cmp word [0x7c00 + 510], 0xaa55
        jne fail
        mov al, 'S'
        out debugcon, al
        mov al, 10
        out debugcon, al
        jmp 0:0x7c00

fail:   debug_exit 0x11

; 500 kbit/s, 1 Mbit/s, 250 kbit/s, 300 kbit/s.
rates:  db 0, 3, 2, 1

; READ, drive 0 head 0, C/H/R/N 0/0/1/2, EOT 1, gap, DTL.
read_cmd: db 0x46, 0x00, 0, 0, 1, 2, 1, 0x1b, 0xff

; Prints CMOS byte al as two hex digits.
cmos_hex:
        out 0x70, al
        in al, 0x71
        mov ah, al
        shr al, 4
        call hex_digit
        mov al, ah
        and al, 0x0f
        call hex_digit
        ret
hex_digit:
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'a' - '9' - 1
.out:   out debugcon, al
        ret

; Waits for IRQ 6 in the master's request register (bounded).
wait_irq6:
        push cx
        mov cx, 0xffff
.poll:  mov al, 0x0a
        out 0x20, al
        in al, 0x20
        test al, 0x40
        jnz .done
        loop .poll
        pop cx
        jmp fail
.done:  pop cx
        ret

; Writes al to the FIFO once the controller takes a byte.
fdc_out:
        push cx
        push dx
        mov ah, al
        mov dx, fdc_msr
        mov cx, 0xffff
.wait:  in al, dx
        and al, 0xc0
        cmp al, 0x80
        je .put
        loop .wait
        jmp fail
.put:   mov dx, fdc_fifo
        mov al, ah
        out dx, al
        pop dx
        pop cx
        ret

; Reads a result byte into al once the controller offers one.
fdc_in:
        push cx
        push dx
        mov dx, fdc_msr
        mov cx, 0xffff
.wait:  in al, dx
        and al, 0xc0
        cmp al, 0xc0
        je .get
        loop .wait
        jmp fail
.get:   mov dx, fdc_fifo
        in al, dx
        pop dx
        pop cx
        ret

        reset_vector
