; A 64 KiB flash image for the Xbox board that halts with interrupts off:
; the machine runs (its clocks go on) while the guest does nothing.

bits 16
org 0

start:
        cli
.idle:
        hlt
        jmp .idle

; ---- Reset vector ----
        times 0xfff0 - ($ - $$) db 0
        jmp start
        times 0x10000 - ($ - $$) db 0
