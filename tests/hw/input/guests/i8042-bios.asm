; A 64 KiB BIOS image for the ISA-only PC that drives its keyboard
; controller at ports 0x60/0x64.  It starts at the reset vector, jumps to
; its copy below 1 MiB and reports over the debug console (port 0xe9):
;   "KBC"
;   " S"   the controller's self test answers 0x55;
;   " A"   with the output port's A20 bit clear, 0xffff:0x0610 reaches
;          0x0600 (the address wraps at 1 MiB); with it set, and with
;          commands 0xdd/0xdf, it does not;
;   " K"   the keyboard's reset answers 0xfa 0xaa;
;   " M"   the mouse, through command 0xd4, answers its id behind status
;          bit 5;
;   " I"   a reply raises IRQ 1 through the 8259 (vector 0x09);
; then it pulses the reset line (command 0xfe).  The second boot finds its
; mark in RAM, prints " R\n" and ends with value 0x10 at the debug-exit
; port 0x501 (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

mark    equ 0x700               ; RAM words (segment 0)
irqs    equ 0x704
probe   equ 0x600

start:
        bios_entry
        mov ds, ax
        cmp word [mark], 0x4b42
        je second_boot
        mov word [mark], 0x4b42

        mov si, hello
        call puts

        ; Self test.
        mov al, 0xaa
        call kbc_cmd
        call kbc_read
        cmp al, 0x55
        jne .a20
        mov si, self_ok
        call puts

        ; A20 through the output port and through its own commands.
.a20:   mov ax, 0xffff
        mov es, ax
        mov al, 0xd1
        call kbc_cmd
        mov al, 0xdd
        call kbc_data
        mov byte [probe], 0x11
        mov byte [es:probe + 0x10], 0x22
        cmp byte [probe], 0x22
        jne .kbd
        mov al, 0xd1
        call kbc_cmd
        mov al, 0xdf
        call kbc_data
        mov byte [es:probe + 0x10], 0x33
        cmp byte [probe], 0x22
        jne .kbd
        mov al, 0xdd
        call kbc_cmd
        mov byte [es:probe + 0x10], 0x44
        cmp byte [probe], 0x44
        jne .kbd
        mov al, 0xdf
        call kbc_cmd
        mov byte [es:probe + 0x10], 0x55
        cmp byte [probe], 0x44
        jne .kbd
        mov si, a20_ok
        call puts

        ; The keyboard's reset.
.kbd:   mov al, 0xff
        call kbc_data
        call kbc_read
        cmp al, 0xfa
        jne .mouse
        call kbc_read
        cmp al, 0xaa
        jne .mouse
        mov si, kbd_ok
        call puts

        ; The mouse's id.
.mouse: mov al, 0xd4
        call kbc_cmd
        mov al, 0xf2
        call kbc_data
        call kbc_wait
        in al, 0x64
        test al, 0x20
        jz .irq
        call kbc_read
        cmp al, 0xfa
        jne .irq
        call kbc_read
        cmp al, 0x00
        jne .irq
        mov si, mouse_ok
        call puts

        ; IRQ 1: master 8259 at vector 0x08, only IRQ 1 unmasked.
.irq:   mov word [irqs], 0
        set_vector 0x09, kbd_isr
        pic_init_master 0xfd
        sti
        mov al, 0xab            ; interface test: one reply byte
        call kbc_cmd
        mov cx, 0xffff
.wirq:  cmp word [irqs], 0
        jne .irq_ok
        loop .wirq
        jmp .reset
.irq_ok:
        mov si, irq_ok
        call puts

.reset: cli
        mov al, 0xfe
        out 0x64, al
.hang:  hlt
        jmp .hang

second_boot:
        mov word [mark], 0
        mov si, reset_ok
        call puts
        debug_exit 0x10

; Waits until the controller has a byte (bounded).
kbc_wait:
        push cx
        mov cx, 0xffff
.w:     in al, 0x64
        test al, 0x01
        jnz .done
        loop .w
.done:  pop cx
        ret

; The next byte of port 0x60, 0xff after a timeout.
kbc_read:
        call kbc_wait
        test al, 0x01
        mov al, 0xff
        jz .none
        in al, 0x60
.none:  ret

kbc_cmd:
        out 0x64, al
        ret

kbc_data:
        out 0x60, al
        ret

        define_puts

kbd_isr:
        push ax
        in al, 0x60
        inc word [ss:irqs]
        mov al, 0x20
        out 0x20, al
        pop ax
        iret

hello:  db "KBC", 0
self_ok: db " S", 0
a20_ok: db " A", 0
kbd_ok: db " K", 0
mouse_ok: db " M", 0
irq_ok: db " I", 0
reset_ok: db " R", 10, 0

        reset_vector
