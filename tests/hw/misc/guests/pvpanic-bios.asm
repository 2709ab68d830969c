; A 64 KiB BIOS image for the ISA-only PC that reports a guest panic
; through "pvpanic", as an operating system would.  It looks up the port
; in the firmware configuration file "etc/pvpanic-port" (two bytes, little
; endian) and reports over the debug console (port 0xe9):
;   "P", the port in four hex digits, "=" and the events the port reads
;   (one hex digit), "\n"; then it writes the panic event to the port;
;   "missing\n" when the directory has no such file.
; Should it still run afterwards it writes "alive\n"; either way it ends
; with value 0x10 at the debug-exit port 0x501 (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

start:
        bios_entry
        cld
        mov es, ax
        mov ax, cs
        mov ds, ax
        fw_cfg_find wanted, wanted_len
        test bp, bp
        jz .missing
        mov dx, 0x510
        mov ax, bp
        out dx, ax
        mov dx, 0x511
        in al, dx
        mov bl, al
        in al, dx
        mov bh, al              ; bx = the port
        mov al, 'P'
        out 0xe9, al
        mov cl, 12
.digit: mov ax, bx
        shr ax, cl
        call hex
        sub cl, 4
        jnc .digit
        mov al, '='
        out 0xe9, al
        mov dx, bx
        in al, dx
        call hex
        mov al, 10
        out 0xe9, al
        mov al, 1               ; "panicked"
        out dx, al
        mov si, alive
        jmp .puts

.missing:
        mov si, missing
.puts:  lodsb
        test al, al
        jz .done
        out 0xe9, al
        jmp .puts

.done:  debug_exit 0x10

; Prints the low four bits of al as a hex digit.
hex:    and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'a' - '9' - 1
.out:   out 0xe9, al
        ret

wanted: db "etc/pvpanic-port", 0
wanted_len equ $ - wanted
missing: db "missing", 10, 0
alive:  db "alive", 10, 0

        reset_vector
