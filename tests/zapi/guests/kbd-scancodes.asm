; A 64 KiB BIOS image for the ISA-only PC that prints what its keyboard
; controller delivers: the controller translates the keyboard's codes to
; set 1, and the mouse reports once enabled.  After "ready\n" every byte
; read goes to the debug console as two hex digits and a space, a mouse
; byte with "m" in front.
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

kbc_data        equ 0x60
kbc_status      equ 0x64
kbc_obf         equ 0x01
kbc_ibf         equ 0x02
kbc_aux         equ 0x20        ; the byte in the output buffer is the mouse's
; Command byte: translation, system flag, both ports without interrupts.
kbc_mode        equ 0x44

start:
        bios_entry
        mov ds, ax
        run_from_shadow_ram shadow

shadow:
        mov al, 0x60            ; write the command byte
        call kbc_command
        mov al, kbc_mode
        call kbc_write
        mov al, 0xa8            ; the mouse port on
        call kbc_command
        mov al, 0xf4            ; the keyboard scans
        call kbc_write
        call kbc_read
        mov al, 0xd4            ; to the mouse: report
        call kbc_command
        mov al, 0xf4
        call kbc_write
        call kbc_read
        mov si, msg_ready
        call puts

poll:
        in al, kbc_status
        test al, kbc_obf
        jz poll
        test al, kbc_aux
        jz .byte
        mov al, 'm'
        out debugcon, al
.byte:  in al, kbc_data
        mov ah, al
        shr al, 4
        call put_digit
        mov al, ah
        call put_digit
        mov al, ' '
        out debugcon, al
        jmp poll

; Sends al to the controller's command port.
kbc_command:
        push ax
.busy:  in al, kbc_status
        test al, kbc_ibf
        jnz .busy
        pop ax
        out kbc_status, al
        ret

; Sends al to the controller's data port.
kbc_write:
        push ax
.busy:  in al, kbc_status
        test al, kbc_ibf
        jnz .busy
        pop ax
        out kbc_data, al
        ret

; Reads one byte (an acknowledgement) into al.
kbc_read:
        in al, kbc_status
        test al, kbc_obf
        jz kbc_read
        in al, kbc_data
        ret

        define_puts
        define_put_digit

msg_ready:      db "ready", 10, 0

        reset_vector
