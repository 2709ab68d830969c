; A 64 KiB flash image for the Xbox board that counts in registers only:
; ECX is the count, printed as eight hex digits and a line break on the
; debug console (port 0xe9), then a delay loop.  It touches no RAM and has
; no stack, so the device state alone (registers included) carries the
; whole guest: a machine loaded from it goes on counting where the saved
; one stopped.

bits 16
org 0

DEBUGCON equ 0xe9
DELAY equ 0x100000

start:
        cli
        xor ecx, ecx
.line:
        mov ebx, ecx
        mov si, 8
.digit:
        rol ebx, 4
        mov al, bl
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe .put
        add al, 'a' - '0' - 10
.put:
        out DEBUGCON, al
        dec si
        jnz .digit
        mov al, 10
        out DEBUGCON, al
        inc ecx
        mov edx, DELAY
.wait:
        dec edx
        jnz .wait
        jmp .line

; ---- Reset vector ----
        times 0xfff0 - ($ - $$) db 0
        jmp start
        times 0xfff8 - ($ - $$) db 0
        db "REGS"
        times 0x10000 - ($ - $$) db 0
