; A 64 KiB BIOS image for the ISA-only PC that sounds the PC speaker:
; counter 2 of the interval timer in mode 3 with count 1193 (about
; 1000 Hz), gate and data on through port 0x61 for nine wraps of counter 0
; (mode 2, full count: about half a second), then off.  Then "B" on the
; debug console (port 0xe9) and value 0x10 at the debug-exit port 0x501
; (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

start:
        bios_entry

        ; Counter 0: mode 2, the full count (0 stands for 65536).
        mov al, 0x34
        out 0x43, al
        xor al, al
        out 0x40, al
        out 0x40, al

        ; Counter 2: mode 3, count 1193, both bytes.
        mov al, 0xb6
        out 0x43, al
        mov ax, 1193
        out 0x42, al
        mov al, ah
        out 0x42, al

        ; Gate and data on.
        mov al, 0x03
        out 0x61, al

        ; A wrap shows as a count above the last one read.
        call read_counter0
        mov bx, ax
        mov cx, 9
.next:  call read_counter0
        cmp ax, bx
        mov bx, ax
        jbe .next
        loop .next

        xor al, al
        out 0x61, al
        mov al, 'B'
        out debugcon, al
        debug_exit 0x10

; ax = counter 0, latched.
read_counter0:
        xor al, al
        out 0x43, al
        in al, 0x40
        mov ah, al
        in al, 0x40
        xchg al, ah
        ret

        reset_vector
