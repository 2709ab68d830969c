; A 64 KiB BIOS image for the ISA-only PC whose run depends on outside
; input: it polls COM1's receiver and the keyboard controller, and every
; 65536 rounds of its loop reads the CMOS clock's seconds and the PIT's
; channel 0, with a tone on the PC speaker.  Each is printed to COM2 as
; one line with the loop count:
;   "S bb nnnnnnnn"   a byte COM1 received;
;   "K bb nnnnnnnn"   a byte from the keyboard;
;   "C ss pppp nnnnnnnn"   the clock's seconds and the PIT's count.
; After 64 bytes of input it ends with value 0x10 at the debug-exit port
; (exit status 0x21); assembled with ROUNDS defined, also after that many
; rounds (the benchmarks run it without input).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

com1            equ 0x3f8
com2            equ 0x2f8
uart_lsr        equ 5
lsr_data_ready  equ 0x01
lsr_thr_empty   equ 0x20
kbc_data        equ 0x60
kbc_status      equ 0x64
kbc_obf         equ 0x01
kbc_ibf         equ 0x02
input_events    equ 64

start:
        bios_entry
        mov ds, ax
        run_from_shadow_ram shadow

shadow:
        ; Both UARTs at 115200 baud, 8 bits, no parity.
        mov bx, com1
        call uart_init
        mov bx, com2
        call uart_init

        ; PIT channel 0: rate generator over the full count.
        mov al, 0x34
        out 0x43, al
        xor al, al
        out 0x40, al
        out 0x40, al

        ; A 1 kHz tone on the PC speaker (PIT channel 2, gate and output
        ; on), for runs with the speaker's audio.
        mov al, 0xb6
        out 0x43, al
        mov ax, 1193
        out 0x42, al
        mov al, ah
        out 0x42, al
        in al, 0x61
        or al, 0x03
        out 0x61, al

        ; The keyboard scans once told to; its acknowledgement is read.
.kbc_busy:
        in al, kbc_status
        test al, kbc_ibf
        jnz .kbc_busy
        mov al, 0xf4
        out kbc_data, al
.kbc_ack:
        in al, kbc_status
        test al, kbc_obf
        jz .kbc_ack
        in al, kbc_data

        xor ebp, ebp            ; loop count
        xor di, di              ; input bytes seen

round:
        inc ebp
        test bp, 0xffff
        jnz .serial
        ; The clocks.
        mov al, 'C'
        call put_com2
        mov al, ' '
        call put_com2
        xor al, al
        out 0x70, al
        in al, 0x71
        call put_hex8
        mov al, ' '
        call put_com2
        xor al, al
        out 0x43, al            ; latch channel 0
        in al, 0x40
        mov ah, al
        in al, 0x40
        xchg al, ah
        push ax
        mov al, ah
        call put_hex8
        pop ax
        call put_hex8
        call put_count

.serial:
        mov dx, com1 + uart_lsr
        in al, dx
        test al, lsr_data_ready
        jz .keyboard
        mov dx, com1
        in al, dx
        mov ah, 'S'
        call put_event

.keyboard:
        in al, kbc_status
        test al, kbc_obf
        jz .next
        in al, kbc_data
        mov ah, 'K'
        call put_event

.next:
%ifdef ROUNDS
        cmp ebp, ROUNDS
        jae .done
%endif
        cmp di, input_events
        jb round
.done:  debug_exit 0x10

; Sets up the UART at port bx (clobbers al and dx).
uart_init:
        lea dx, [bx + 3]
        mov al, 0x80            ; divisor latch
        out dx, al
        mov dx, bx
        mov al, 1
        out dx, al
        inc dx
        xor al, al
        out dx, al
        lea dx, [bx + 3]
        mov al, 0x03
        out dx, al
        ret

; Prints the line of input byte al of kind ah and counts it.
put_event:
        push ax
        mov al, ah
        call put_com2
        mov al, ' '
        call put_com2
        pop ax
        call put_hex8
        call put_count
        inc di
        ret

; " nnnnnnnn" (the loop count) and a line end.
put_count:
        mov al, ' '
        call put_com2
        mov cx, 8
.digit: rol ebp, 4
        mov ax, bp
        call put_nibble
        loop .digit
        mov al, 10
        jmp put_com2

; al as two hex digits (clobbers ax).
put_hex8:
        push ax
        shr al, 4
        call put_nibble
        pop ax
        jmp put_nibble

put_nibble:
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe put_com2
        add al, 'a' - '0' - 10
        ; falls through

; Writes al to COM2 once its transmitter is empty (clobbers dx).
put_com2:
        push ax
        mov dx, com2 + uart_lsr
.wait:  in al, dx
        test al, lsr_thr_empty
        jz .wait
        pop ax
        mov dx, com2
        out dx, al
        ret

        reset_vector
