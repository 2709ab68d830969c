; A 64 KiB BIOS image for the ISA-only PC that exercises "pc-testdev" from
; the guest and reports over the debug console (port 0xe9), one letter for
; each check that holds:
;   "P"  a word write at 0xe2 replaces the upper half of the scratch word
;        that a dword read at 0xe0 returns;
;   "B"  a dword write at 0xe8 stores its bytes in order: a byte read at
;        0xeb returns the most significant;
;   "I"  byte 5 of the IRQ window at 0x2000 raises ISA IRQ 5 once, taken
;        through the master 8259 at vector 0x0d; bytes 16 and 23 raise
;        nothing;
;   "M"  the 64 KiB buffer at 0xff000000 is little-endian memory, reached
;        from real mode with a flat FS segment;
;   "\n"
; then ends with value 0x10 at the debug-exit port 0x501 (exit status
; 0x21).  A page-flush write at 0xe4 comes first and must change nothing.
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

irqs    equ 0x500               ; RAM counter (segment 0)

start:
        bios_entry
        mov ds, ax
        mov word [irqs], 0
        set_vector 0x0d, irq5_isr

        mov dx, 0xe4
        mov eax, 0x1000
        out dx, eax

        ; The scratch word through its native port.
        mov dx, 0xe0
        mov eax, 0x11223344
        out dx, eax
        mov dx, 0xe2
        mov ax, 0xbeef
        out dx, ax
        mov dx, 0xe0
        in eax, dx
        cmp eax, 0xbeef3344
        jne .bytes
        mov al, 'P'
        out 0xe9, al

        ; The same word through the byte window.
.bytes: mov dx, 0xe8
        mov eax, 0xa1b2c3d4
        out dx, eax
        mov dx, 0xeb
        in al, dx
        cmp al, 0xa1
        jne .irq
        mov al, 'B'
        out 0xe9, al

        ; 8259 pair: master vectors 0x08, slave 0x70 on input 2; only
        ; IRQ 5 unmasked.
.irq:   pic_init 0xdf, 0xff
        sti
        mov al, 1
        mov dx, 0x2010
        out dx, al
        mov dx, 0x2017
        out dx, al
        mov dx, 0x2005
        out dx, al
        mov cx, 0xffff
.wait:  cmp word [irqs], 0
        jne .taken
        loop .wait
.taken: cli
        cmp word [irqs], 1
        jne .mem
        mov al, 'I'
        out 0xe9, al

        ; Flat FS: load a 4 GiB data segment in protected mode and come
        ; back; real mode keeps its limit.
.mem:   o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        mov bx, 0x08
        mov fs, bx
        and al, 0xfe
        mov cr0, eax
        mov edi, 0xff000100
        mov dword [fs:edi], 0x04030201
        mov eax, [fs:edi + 1]
        cmp eax, 0x00040302
        jne .done
        mov al, 'M'
        out 0xe9, al

.done:  mov al, 10
        out 0xe9, al
        debug_exit 0x10

irq5_isr:
        inc word [ss:irqs]
        push ax
        push dx
        mov dx, 0x2005
        xor al, al
        out dx, al
        mov al, 0x20
        out 0x20, al
        pop dx
        pop ax
        iret

        align 8
gdt:    dq 0
        dq 0x00cf92000000ffff   ; flat 4 GiB data, base 0
gdt_end:
gdt_desc:
        dw gdt_end - gdt - 1
        dd 0xf0000 + gdt

        reset_vector
