; A 64 KiB BIOS image for the ISA-only PC that looks up the firmware
; configuration file "opt/zyva/greeting" in the directory (item 0x19)
; and reports over the debug console (port 0xe9):
;   the file's bytes, a space, then its first byte read again after the
;   guest wrote 'X' over it (a file from -fw_cfg is read-only), "\n";
;   "missing\n" when the directory has no such file.
; It ends with value 0x10 at the debug-exit port 0x501 (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

buf     equ 0x600               ; a directory entry's name (segment 0)
sel     equ 0x5f0               ; the file's item number, big-endian
fsize   equ 0x5f2               ; its size (low 16 bits)

start:
        cli
        cld
        xor ax, ax
        mov ss, ax
        mov sp, 0x7000
        mov es, ax
        mov ax, cs
        mov ds, ax
        xor bp, bp              ; the file's item, 0 until found

        mov dx, 0x510
        mov ax, 0x19
        out dx, ax
        mov dx, 0x511
        in al, dx               ; the count, big-endian: below 65536
        in al, dx
        in al, dx
        mov ch, al
        in al, dx
        mov cl, al

.entry: jcxz .walked
        in al, dx               ; size, big-endian
        in al, dx
        in al, dx
        mov bh, al
        in al, dx
        mov bl, al
        in al, dx               ; item number
        mov [es:sel], al
        in al, dx
        mov [es:sel + 1], al
        in al, dx               ; reserved
        in al, dx
        push cx
        mov di, buf
        mov cx, 56
.name:  in al, dx
        stosb
        loop .name
        mov si, wanted
        mov di, buf
        mov cx, wanted_len
        repe cmpsb
        pop cx
        jne .next
        mov ah, [es:sel]
        mov al, [es:sel + 1]
        mov bp, ax
        mov [es:fsize], bx
.next:  dec cx
        jmp .entry

.walked:
        test bp, bp
        jz .missing
        call select
        mov cx, [es:fsize]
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
        mov dx, 0x501
        mov al, 0x10
        out dx, al
.stop:  hlt
        jmp .stop

; Selects item bp; dx is the data port afterwards.
select: mov dx, 0x510
        mov ax, bp
        out dx, ax
        mov dx, 0x511
        ret

wanted: db "opt/zyva/greeting", 0
wanted_len equ $ - wanted
missing: db "missing", 0

        times 0xfff0 - ($ - $$) db 0xff
reset:  jmp 0xf000:start
        times 0x10000 - ($ - $$) db 0xff
