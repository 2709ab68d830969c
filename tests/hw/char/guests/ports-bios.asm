; A 64 KiB BIOS image for the ISA-only PC that drives the first serial
; port, the first parallel port and the debug console the way a guest
; driver does, and reports over the debug console (port 0xe9):
;   "U"   the serial port's reset state: IIR 0x01, LSR 0x60, MCR 0x08;
;   "ABC" three bytes sent in loopback with the FIFOs on, read back
;         from the receive FIFO;
;   "M"   MSR in loopback shows OUT2 as DCD only;
;   "I"   the THR-empty interrupt on IRQ 4 (master 8259, vector 0x0c),
;         whose IIR reads 0xc2 (FIFOs on, THR empty);
;   "H"   the printer handshake after a strobe: status 0x59, 0x19, 0xd9;
;   "D"   the debug console reads back 0xe9;
;   "\n"
; It sends "hi" out of the serial port and "P" out of the parallel port,
; then ends with value 0x08 at the debug-exit port 0x501 (exit status
; 0x11).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

com1    equ 0x3f8
lpt1    equ 0x378
irqs    equ 0x500               ; RAM counter (segment 0)
iir     equ 0x502

start:
        bios_entry
        mov ds, ax
        mov word [irqs], 0
        set_vector 0x0c, uart_isr

        ; 8259 pair: master vectors 0x08, slave 0x70; only IRQ 4 open.
        pic_init 0xef, 0xff

        ; Reset state of the UART.
        mov dx, com1 + 2
        in al, dx
        cmp al, 0x01
        jne .no_reset
        mov dx, com1 + 5
        in al, dx
        cmp al, 0x60
        jne .no_reset
        mov dx, com1 + 4
        in al, dx
        cmp al, 0x08
        jne .no_reset
        mov al, 'U'
        out 0xe9, al
.no_reset:

        ; 115200 8N1, FIFOs on and cleared, loopback with OUT2.
        mov dx, com1 + 3
        mov al, 0x80
        out dx, al
        mov dx, com1
        mov al, 1
        out dx, al
        mov dx, com1 + 1
        xor al, al
        out dx, al
        mov dx, com1 + 3
        mov al, 0x03
        out dx, al
        mov dx, com1 + 2
        mov al, 0x07
        out dx, al
        mov dx, com1 + 4
        mov al, 0x18
        out dx, al

        mov dx, com1
        mov al, 'A'
        out dx, al
        mov al, 'B'
        out dx, al
        mov al, 'C'
        out dx, al
        mov cx, 3
.echo:  mov dx, com1 + 5
        in al, dx
        test al, 0x01
        jz .echo_done
        mov dx, com1
        in al, dx
        out 0xe9, al
        loop .echo
.echo_done:

        mov dx, com1 + 6
        in al, dx
        cmp al, 0x80
        jne .no_msr
        mov al, 'M'
        out 0xe9, al
.no_msr:

        ; Out of loopback; the THR-empty interrupt comes at once.
        mov dx, com1 + 4
        mov al, 0x08
        out dx, al
        mov dx, com1 + 1
        mov al, 0x02
        out dx, al
        sti
        mov cx, 0xffff
.wait:  cmp word [irqs], 0
        jne .irq_done
        hlt
        loop .wait
.irq_done:
        cli
        cmp word [irqs], 1
        jne .no_irq
        cmp byte [iir], 0xc2
        jne .no_irq
        mov al, 'I'
        out 0xe9, al
.no_irq:

        mov dx, com1
        mov al, 'h'
        out dx, al
        mov al, 'i'
        out dx, al

        ; Parallel port: strobe 'P' out, then the printer's answer.
        mov dx, lpt1
        mov al, 'P'
        out dx, al
        mov dx, lpt1 + 2
        mov al, 0x0c
        out dx, al
        mov al, 0x0d
        out dx, al
        mov al, 0x0c
        out dx, al
        mov dx, lpt1 + 1
        in al, dx
        cmp al, 0x59
        jne .no_handshake
        in al, dx
        cmp al, 0x19
        jne .no_handshake
        in al, dx
        cmp al, 0xd9
        jne .no_handshake
        mov al, 'H'
        out 0xe9, al
.no_handshake:

        in al, 0xe9
        cmp al, 0xe9
        jne .no_readback
        mov al, 'D'
        out 0xe9, al
.no_readback:
        mov al, 10
        out 0xe9, al

        debug_exit 0x08

; IRQ 4: note the identification, stop the interrupt, end it.
uart_isr:
        push ax
        push dx
        mov dx, com1 + 2
        in al, dx
        mov [ss:iir], al
        mov dx, com1 + 1
        xor al, al
        out dx, al
        inc word [ss:irqs]
        mov al, 0x20
        out 0x20, al
        pop dx
        pop ax
        iret

        reset_vector
