; A 64 KiB BIOS image for the Q35 PC.  It runs from the BIOS window below
; 1 MiB in big real mode (fs flat) and reports over the debug console:
;   "Q35 "             it runs;
;   the fw_cfg signature read through ports 0x510/0x511;
;   " T"               three timer interrupts: the 8259 pair masked, the
;                      8254's IRQ 0 reaches the I/O APIC's input 2 and the
;                      local APIC delivers vector 0x30;
;   " R"               the clock's register D reads "valid RAM and time";
;   " C"               its century byte reads 0x20 in BCD;
;   " D"               the AHCI controller at 00:1f.2 reads sector 0 of the
;                      disk on port 0 by DMA into RAM at 0x20000, followed
;                      by the sector's first four bytes;
;   " I"               its completion interrupt (INTA of device 31, PIRQA)
;                      arrives level-triggered at the I/O APIC's input 16,
;                      vector 0x31;
;   "\n"
; then ends with value 0x10 at the debug-exit port (exit status 0x21).
bits 16
org 0

%include "bios.inc"

ticks   equ 0x500               ; RAM counters (segment 0)
ahci_irqs equ 0x502

lapic   equ 0xfee00000
lapic_eoi equ 0xb0
lapic_svr equ 0xf0
ioapic  equ 0xfec00000

abar    equ 0xfebf0000          ; in the PCI hole, below the I/O APIC
cmd_list equ 0x10000
rx_fis  equ 0x11000
cmd_table equ 0x12000
buffer  equ 0x20000
ahci_bdf equ 0x8000fa00         ; 00:1f.2 on the configuration ports

timer_vec equ 0x30
ahci_vec equ 0x31

; I/O APIC redirection entry of input %1: low word %2, destination APIC 0.
%macro ioapic_route 2
        mov esi, ioapic
        mov dword [fs:esi], 0x10 + 2 * %1
        mov dword [fs:esi + 0x10], %2
        mov dword [fs:esi], 0x11 + 2 * %1
        mov dword [fs:esi + 0x10], 0
%endmacro

; PCI configuration register %1 of the AHCI function gets the dword %2.
%macro ahci_cfg_write 2
        mov dx, 0xcf8
        mov eax, ahci_bdf | %1
        out dx, eax
        mov dx, 0xcfc
        mov eax, %2
        out dx, eax
%endmacro

start:
        bios_entry
        mov ds, ax
        mov es, ax
        mov word [ticks], 0
        mov word [ahci_irqs], 0
        set_vector timer_vec, timer_isr
        set_vector ahci_vec, ahci_isr
        flat_fs

        mov si, hello
        call puts

        mov dx, 0x510
        xor ax, ax
        out dx, ax
        mov dx, 0x511
        mov cx, 4
.sig:   in al, dx
        out debugcon, al
        loop .sig

        ; The 8259 pair stays out of the way; the local APIC takes over.
        pic_init 0xff, 0xff
        mov esi, lapic
        mov dword [fs:esi + lapic_svr], 0x1ff
        ioapic_route 2, timer_vec
        ; Level-triggered, as a PCI line is.
        ioapic_route 16, ahci_vec | 0x8000

        mov al, 0x34
        out 0x43, al
        mov ax, 1193
        out 0x40, al
        mov al, ah
        out 0x40, al

        sti
.wait:  hlt
        cmp word [ticks], 3
        jb .wait
        cli
        ioapic_route 2, timer_vec | 0x10000 ; masked again
        sti
        mov si, timer_ok
        call puts

        cli
        mov al, 0x0d
        out 0x70, al
        in al, 0x71
        test al, 0x80
        jz .century
        mov si, rtc_ok
        call puts
.century:
        mov al, 0x32
        out 0x70, al
        in al, 0x71
        cmp al, 0x20
        jne .ahci
        mov si, century_ok
        call puts

.ahci:  call ahci_read
        sti
        mov ecx, 0x100000
.irq:   cmp word [ahci_irqs], 0
        jne .irq_ok
        a32 loop .irq
        jmp .done
.irq_ok:
        mov si, irq_ok
        call puts
.done:  mov al, 10
        out debugcon, al
        debug_exit 0x10

; Reads sector 0 of port 0 into buffer and prints " D" and its first four
; bytes once the command slot clears.
ahci_read:
        ahci_cfg_write 0x24, abar
        ahci_cfg_write 0x04, 0x06  ; memory space, bus master
        mov esi, abar
        mov dword [fs:esi + 0x04], 0x80000002 ; AHCI enable, interrupts
        mov dword [fs:esi + 0x100], cmd_list
        mov dword [fs:esi + 0x104], 0
        mov dword [fs:esi + 0x108], rx_fis
        mov dword [fs:esi + 0x10c], 0
        mov dword [fs:esi + 0x110], 0xffffffff ; clear PxIS
        mov dword [fs:esi + 0x114], 1          ; D2H register FIS
        mov dword [fs:esi + 0x118], 0x10       ; FIS receive
        or dword [fs:esi + 0x118], 0x01        ; start

        ; Command header 0: a 5-dword FIS, one PRD, a read.
        mov edi, cmd_list
        mov dword [fs:edi], (1 << 16) | 5
        mov dword [fs:edi + 4], 0
        mov dword [fs:edi + 8], cmd_table
        mov dword [fs:edi + 12], 0
        ; READ DMA EXT of LBA 0, one sector.
        mov edi, cmd_table
        mov dword [fs:edi], 0x00258027
        mov dword [fs:edi + 4], 0x40000000
        mov dword [fs:edi + 8], 0
        mov dword [fs:edi + 12], 1
        mov dword [fs:edi + 16], 0
        mov dword [fs:edi + 0x80], buffer
        mov dword [fs:edi + 0x84], 0
        mov dword [fs:edi + 0x88], 0
        mov dword [fs:edi + 0x8c], 511
        mov dword [fs:edi + buffer - cmd_table], 0

        mov dword [fs:esi + 0x138], 1
        mov ecx, 0x100000
.busy:  test dword [fs:esi + 0x138], 1
        jz .read
        a32 loop .busy
        ret
.read:  mov si, dma_ok
        call puts
        mov esi, buffer
        mov cx, 4
.byte:  mov al, [fs:esi]
        out debugcon, al
        inc esi
        loop .byte
        ret

        define_puts

timer_isr:
        inc word [ss:ticks]
        push esi
        mov esi, lapic
        mov dword [fs:esi + lapic_eoi], 0
        pop esi
        iret

; Clears the port's and the controller's status before the EOI, so the
; level line is low again.
ahci_isr:
        inc word [ss:ahci_irqs]
        push esi
        mov esi, abar
        mov dword [fs:esi + 0x110], 0xffffffff
        mov dword [fs:esi + 0x08], 0xffffffff
        mov esi, lapic
        mov dword [fs:esi + lapic_eoi], 0
        pop esi
        iret

hello:  db "Q35 ", 0
timer_ok: db " T", 0
rtc_ok: db " R", 0
century_ok: db " C", 0
dma_ok: db " D", 0
irq_ok: db " I", 0

        define_flat_gdt

        reset_vector
