; A 64 KiB flash image for the Xbox board that counts for ever: from the
; reset vector (real mode) it increments the dword at physical 0x1000 in a
; tight loop, so a monitor sees the guest run (the count moves) or stop
; (two reads agree).  Its last 16 bytes, at 0xfffffff0, are the reset
; vector, which memory dumps of the flash compare with the image.

bits 16
org 0

COUNTER equ 0x1000

start:
        cli
        xor ax, ax
        mov ds, ax
        mov dword [COUNTER], 0
.count:
        inc dword [COUNTER]
        jmp .count

; ---- Reset vector ----
        times 0xfff0 - ($ - $$) db 0
        jmp start
        times 0xfff8 - ($ - $$) db 0
        db "SPIN"
        times 0x10000 - ($ - $$) db 0
