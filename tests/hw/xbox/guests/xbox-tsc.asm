; A 64 KiB flash image for the Xbox board that measures the TSC's rate the
; way a PC kernel calibrates it against the 8254: channel 2 gated on
; through port 0x61 and loaded in mode 0 with a 50 ms count, port 0x61
; polled until OUT2 (bit 5) rises, the TSC read at every poll.  It prints
; on the debug console (port 0xe9)
;   "tsc khz N"   the TSC ticks over the count's interval, in kHz
;   "polls N"     the polls of the accepted interval
; and ends with 0x21 at isa-debug-exit (exit status 67); "FAIL" and 0x01
; when no attempt could be accepted.
;
; The count starts with the write of its MSB and OUT2 rises somewhere
; between the last poll that saw it low and the one that saw it high, so
; the TSC reads around those two places bound the interval from below and
; above.  An attempt whose bounds lie further apart than 1/1024 of the
; interval (the host stalled the guest right there), or that made fewer
; than MIN_POLLS polls, is made again; the rate is taken from the middle
; of the bounds.  Only the low 32 bits of the TSC are used: 50 ms are far
; below their wrap.
bits 16
org 0

%include "bios.inc"

PIT_HZ      equ 1193182
PIT_LATCH   equ PIT_HZ / 20         ; 50 ms
MIN_POLLS   equ 5000
MAX_POLLS   equ 0x10000000          ; OUT2 that never rises ends the attempt
ATTEMPTS    equ 20
PORT_GATE   equ 0x01
PORT_DATA   equ 0x02
PORT_OUT2   equ 0x20

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov es, ax
        pic_init 0xff, 0xff

        mov bp, ATTEMPTS + 1
attempt:
        dec bp
        jz fail
        ; Gate on, speaker data off.
        in al, 0x61
        and al, ~(PORT_GATE | PORT_DATA)
        or al, PORT_GATE
        out 0x61, al
        mov al, 0xb0                ; channel 2, LSB then MSB, mode 0
        out 0x43, al
        mov al, PIT_LATCH & 0xff
        out 0x42, al
        rdtsc
        mov ebx, eax                ; before the load
        mov al, PIT_LATCH >> 8
        out 0x42, al
        rdtsc
        mov esi, eax                ; after the load
        mov [cs:loaded], eax

        xor ecx, ecx
.poll:
        rdtsc
        mov edi, eax
        in al, 0x61
        inc ecx
        test al, PORT_OUT2
        jnz .high
        mov esi, edi                ; before the last read that saw it low
        cmp ecx, MAX_POLLS
        jb .poll
        jmp attempt
.high:
        rdtsc                       ; after the read that saw it high
        cmp ecx, MIN_POLLS
        jb attempt
        sub eax, ebx                ; the upper bound
        sub esi, [cs:loaded]        ; the lower bound
        mov edx, eax
        sub edx, esi
        mov edi, esi
        shr edi, 10
        cmp edx, edi
        ja attempt
        add eax, esi                ; twice the middle
        shr eax, 1
        mov [cs:polls], ecx

        ; kHz = ticks * PIT_HZ / (PIT_LATCH * 1000)
        mov ebx, PIT_HZ
        mul ebx
        mov ebx, PIT_LATCH * 1000
        cmp edx, ebx                ; the quotient must fit
        jae fail
        div ebx
        mov si, msg_khz
        push eax
        call puts
        pop eax
        call put_dec
        mov si, msg_polls
        call puts
        mov eax, [cs:polls]
        call put_dec
        debug_exit 0x21

fail:
        mov si, msg_fail
        call puts
        debug_exit 0x01

; ---- Helpers ----

define_puts

; Prints EAX in decimal and a newline; clobbers eax, ebx, edx and cx.
put_dec:
        mov ebx, 10
        xor cx, cx
.digit: xor edx, edx
        div ebx
        push dx
        inc cx
        test eax, eax
        jnz .digit
.out:   pop ax
        add al, '0'
        out debugcon, al
        loop .out
        mov al, 10
        out debugcon, al
        ret

        align 4
loaded:     dd 0
polls:      dd 0

msg_khz:    db "tsc khz ", 0
msg_polls:  db "polls ", 0
msg_fail:   db "FAIL", 10, 0

; The reset vector: CS's base is 0xffff0000 here, the image's copy at
; the top of the flash window.
        times 0xfff0 - ($ - $$) db 0xff
reset:  jmp start
        times 0x10000 - ($ - $$) db 0xff
