; A 64 KiB BIOS image for the ISA-only PC with an "ne2k_isa" at 0x300 on
; IRQ 9 (the first NIC slot): it reads the MAC from the PROM, sets up the
; ring, prints "ready" and answers ARP and ICMP echo requests for
; 10.0.2.15 (ne2k.inc), reading the ring after its handler of IRQ 9 has
; counted PRX.  It copies itself to RAM at 0x10000 and runs there: the
; image's copy below 1 MiB is read-only, and the handler's count and the
; driver's variables live in the image.
bits 16
org 0

%include "bios.inc"

RAM_SEG    equ 0x1000
NIC_IO     equ 0x300
NIC_VECTOR equ 0x71                 ; IRQ 9: input 1 of the slave at 0x70

%macro nic_eoi 0
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
%endmacro

%include "ne2k.inc"

start:
        bios_entry
        mov ax, RAM_SEG
        mov es, ax
        xor si, si
        xor di, di
        mov cx, 0x8000
        cld
        cs rep movsw
        jmp RAM_SEG:in_ram

in_ram:
        mov ax, cs
        mov ds, ax
        xor ax, ax
        mov es, ax
        mov word [es:NIC_VECTOR * 4], nic_irq
        mov word [es:NIC_VECTOR * 4 + 2], RAM_SEG
        pic_init 0xfb, 0xfd             ; the cascade and IRQ 9
        call nic_init
        mov si, msg_ready
        call puts
        jmp nic_serve

define_ne2k

define_puts

msg_ready:  db "ready", 10, 0

        reset_vector
