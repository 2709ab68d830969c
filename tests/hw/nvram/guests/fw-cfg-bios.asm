; A 64 KiB BIOS image for the ISA-only PC that looks up the firmware
; configuration file "opt/zyva/greeting" in the directory (item 0x19)
; and reports over the debug console (port 0xe9):
;   the file's bytes, a space, then its first byte read again after the
;   guest wrote 'X' over it (a file from -fw_cfg is read-only), "\n";
;   "missing\n" when the directory has no such file.
; It ends with value 0x10 at the debug-exit port 0x501 (exit status 0x21).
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
        call select
        mov cx, [es:fw_cfg_size]
.print: jcxz .printed
        in al, dx
        out 0xe9, al
        dec cx
        jmp .print
.printed:
        mov al, ' '
        out 0xe9, al
        call select
        mov al, 'X'
        out dx, al
        call select
        in al, dx
        out 0xe9, al
        jmp .done

.missing:
        mov si, missing
.puts:  lodsb
        test al, al
        jz .done
        out 0xe9, al
        jmp .puts

.done:  mov al, 10
        out 0xe9, al
        debug_exit 0x10

; Selects item bp; dx is the data port afterwards.
select: mov dx, 0x510
        mov ax, bp
        out dx, ax
        mov dx, 0x511
        ret

wanted: db "opt/zyva/greeting", 0
wanted_len equ $ - wanted
missing: db "missing", 0

        reset_vector
