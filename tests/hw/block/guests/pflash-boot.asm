; A 64 KiB flash image for the ISA-only PC run as pflash unit 0 (so at
; 0xffff0000, its copy below 1 MiB read-only), counting its boots in its
; first 4 KiB block:
;   reads the query string at 0x10-0x12 and prints it, "\n";
;   copies its flash routine to RAM (out of read-array mode the flash
;   answers status, not code) and runs it there;
;   erases the data block, programs the new count there as a word (0 after
;   an erase counts as none), writes its four hex digits at 0x10 by
;   write-to-buffer, back to read array, and prints "boot " and the digits
;   read back, "\n".
; It ends with value 0x10 at the debug-exit port 0x501 (exit status 0x21);
; a failed step prints why and ends with 0x11 (status 0x23).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

flash_base      equ 0xffff0000
counter_word    equ flash_base          ; word program
counter_text    equ flash_base + 0x10   ; write-to-buffer
ram_seg         equ 0x2000              ; the routine's copy, same offsets

data_block:
        times 0x1000 db 0xff

start:
        bios_entry
        flat_fs
        mov ax, ram_seg
        mov es, ax
        mov si, routine
        mov di, routine
        mov cx, routine_end - routine
        cld
        db 0x2e                     ; CS: source
        rep movsb
        jmp ram_seg:routine

define_flat_gdt

routine:
        mov ax, cs
        mov ds, ax
        mov ebx, flash_base + 0x55
        mov byte [fs:ebx], 0x98
        mov ebx, flash_base + 0x10
        mov cx, 3
.query: mov al, [fs:ebx]
        out debugcon, al
        inc ebx
        loop .query
        mov al, 10
        out debugcon, al
        mov ebx, flash_base
        mov byte [fs:ebx], 0xff
        mov byte [fs:ebx], 0x50     ; clear status

        mov ebx, counter_word
        mov ax, [fs:ebx]
        cmp ax, 0xffff
        jne .count
        xor ax, ax
.count: inc ax
        mov [counter], ax
        call to_hex

        mov ebx, flash_base
        mov byte [fs:ebx], 0x20
        mov byte [fs:ebx], 0xd0
        call wait_ready
        mov si, erase_failed
        test al, 0x30
        jnz fail

        mov ebx, counter_word
        mov byte [fs:ebx], 0x40
        mov ax, [counter]
        mov [fs:ebx], ax
        call wait_ready
        mov si, program_failed
        test al, 0x30
        jnz fail

        mov ebx, counter_text
        mov byte [fs:ebx], 0xe8
        call wait_ready
        mov byte [fs:ebx], 3        ; four bytes follow
        mov si, text
        mov cx, 4
.data:  lodsb
        mov [fs:ebx], al
        inc ebx
        loop .data
        mov ebx, counter_text
        mov byte [fs:ebx], 0xd0
        call wait_ready
        mov si, buffer_failed
        test al, 0x30
        jnz fail
        mov byte [fs:ebx], 0xff

        mov si, verify_failed
        mov ebx, counter_word
        mov ax, [fs:ebx]
        cmp ax, [counter]
        jne fail
        mov si, boot
        call puts
        mov ebx, counter_text
        mov cx, 4
.print: mov al, [fs:ebx]
        out debugcon, al
        inc ebx
        loop .print
        mov al, 10
        out debugcon, al
        debug_exit 0x10

; Prints cs:si and ends the run as a failure.
fail:   call puts
        debug_exit 0x11

; Reads the status at ebx until it is ready; al = the status.  A flash
; that never gets ready ends the run.
wait_ready:
        mov cx, 0x1000
.poll:  mov al, [fs:ebx]
        test al, 0x80
        jnz .ready
        loop .poll
        mov si, not_ready
        jmp fail
.ready: ret

; The four hex digits of ax into text.
to_hex: mov di, text + 3
        mov cx, 4
.digit: mov dl, al
        and dl, 0x0f
        add dl, '0'
        cmp dl, '9'
        jbe .put
        add dl, 'A' - '0' - 10
.put:   mov [di], dl
        dec di
        shr ax, 4
        loop .digit
        ret

define_puts

counter:        dw 0
text:           db "0000"
boot:           db "boot ", 0
erase_failed:   db "erase failed", 10, 0
program_failed: db "program failed", 10, 0
buffer_failed:  db "write to buffer failed", 10, 0
verify_failed:  db "verify failed", 10, 0
not_ready:      db "not ready", 10, 0
routine_end:

reset_vector
