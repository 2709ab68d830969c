; A 64 KiB BIOS image for the ISA-only PC that programs the DMA controller
; pair from the guest and reports over the debug console (port 0xe9), one
; letter for each check that holds:
;   "M"  after reset every channel is masked (mask register 0xff at port
;        0x09); unmasking channel 2 through port 0x0a leaves 0xfb;
;   "A"  channel 2's address, written low byte then high byte to port 0x04,
;        reads back in the same order;
;   "C"  its count, written to port 0x05, reads back the same;
;   "P"  its page register at 0x81 reads back what was written;
;   "S"  a software request of channel 2 (port 0x09) shows as bit 6 of the
;        status at 0x08; withdrawing it clears the bit;
;   "W"  the 16-bit controller's channel 5 address (port 0xc4) reads back
;        through the odd port 0xc5 that aliases it;
;   "\n"
; then ends with value 0x10 at the debug-exit port 0x501 (exit status
; 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

start:
        bios_entry

        in al, 0x09
        cmp al, 0xff
        jne .addr
        mov al, 0x02            ; clear channel 2's mask bit
        out 0x0a, al
        in al, 0x09
        cmp al, 0xfb
        jne .addr
        mov al, 'M'
        out 0xe9, al

.addr:  out 0x0c, al            ; flip-flop to the low byte
        mov al, 0x34
        out 0x04, al
        mov al, 0x12
        out 0x04, al
        in al, 0x04
        mov ah, al
        in al, 0x04
        cmp ax, 0x3412
        jne .count
        mov al, 'A'
        out 0xe9, al

.count: mov al, 0xff
        out 0x05, al
        mov al, 0x0f
        out 0x05, al
        in al, 0x05
        mov ah, al
        in al, 0x05
        cmp ax, 0xff0f
        jne .page
        mov al, 'C'
        out 0xe9, al

.page:  mov al, 0x5a
        out 0x81, al
        in al, 0x81
        cmp al, 0x5a
        jne .status
        mov al, 'P'
        out 0xe9, al

.status:
        mov al, 0x06            ; request channel 2
        out 0x09, al
        in al, 0x08
        and al, 0xf0
        cmp al, 0x40
        jne .wide
        mov al, 0x02            ; withdraw it
        out 0x09, al
        in al, 0x08
        test al, 0x40
        jnz .wide
        mov al, 'S'
        out 0xe9, al

.wide:  out 0xd8, al            ; the 16-bit controller's flip-flop
        mov al, 0x00
        out 0xc4, al
        mov al, 0x80
        out 0xc4, al
        in al, 0xc5
        mov ah, al
        in al, 0xc5
        cmp ax, 0x0080
        jne .done
        mov al, 'W'
        out 0xe9, al

.done:  mov al, 10
        out 0xe9, al
        debug_exit 0x10

        reset_vector
