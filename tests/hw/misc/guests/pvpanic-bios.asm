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

buf     equ 0x600               ; a directory entry's name (segment 0)
sel     equ 0x5f0               ; the file's item number, big-endian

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
        in al, dx               ; size
        in al, dx
        in al, dx
        in al, dx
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
.next:  dec cx
        jmp .entry

.walked:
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

.done:  mov dx, 0x501
        mov al, 0x10
        out dx, al
.stop:  hlt
        jmp .stop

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

        times 0xfff0 - ($ - $$) db 0xff
reset:  jmp 0xf000:start
        times 0x10000 - ($ - $$) db 0xff
