; A 64 KiB flash image for the Xbox board with two PCI cards added with
; -device: a "secondary-vga" and an "ne2k_pci" in the network slot (4).
;   - finds 1234:1111 with class 0x0380 on bus 0, puts BAR 0 at
;     0xE0000000 and BAR 2 at 0xE1000000, sets 640x480x32 through the VBE
;     registers of BAR 2 (register n at 0x500 + 2n), fills the frame with
;     pixel i = (i * 0x9E3779B1) & 0xFFFFFF, selects the big-endian frame
;     buffer (0xBEBEBEBE at 0x604) and prints "drawn";
;   - finds 10EC:8029 with class 0x0200, puts its I/O BAR 0 at 0xE000,
;     reads the MAC from the PROM, sets up the ring and prints "ready";
;   - answers ARP and ICMP echo requests for 10.0.2.15 (ne2k.inc), reading
;     the ring after its handler of IRQ 4, where the board routes the
;     slot's INTA, has counted PRX.
; "FAIL" and 0x01 at isa-debug-exit at the first step that fails.
;
; It copies itself to RAM at 0x10000 and runs there in big real mode: FS
; reaches all 4 GiB, and the interrupt vector can point into the image.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "secondary-vga.inc"

FLASH_BASE equ 0xffff0000           ; the last copy of the 64 KiB image
RAM_SEG    equ 0x1000
NIC_ID     equ 0x802910ec
CLASS_ETHERNET equ 0x0200
NIC_IO     equ 0xe000
NIC_VECTOR equ 0x0c                 ; IRQ 4 on the master at 0x08

%macro nic_eoi 0
        mov al, 0x20
        out 0x20, al
%endmacro

%include "ne2k.inc"

start:
        bios_entry
        flat_fs
        xor ebx, ebx
.copy:  mov eax, [fs:dword FLASH_BASE + ebx]
        mov [fs:dword RAM_SEG * 16 + ebx], eax
        add ebx, 4
        cmp ebx, 0x10000
        jb .copy
        jmp RAM_SEG:in_ram

in_ram:
        mov ax, cs
        mov ds, ax
        xor ax, ax
        mov es, ax
        mov word [es:NIC_VECTOR * 4], nic_irq
        mov word [es:NIC_VECTOR * 4 + 2], RAM_SEG
        pic_init 0xef, 0xff             ; IRQ 4 only

; ---- The display card ----
        svga_draw

; ---- The network card ----
        find_pci_function NIC_ID, CLASS_ETHERNET
        lea eax, [esi + 0x10]
        mov ebx, NIC_IO
        call pci_write
        lea eax, [esi + 0x04]
        mov ebx, 1                      ; I/O decoding
        call pci_write
        call nic_init
        mov si, msg_ready
        call puts
        jmp nic_serve

define_ne2k

define_fail

define_pci_config

define_puts

define_flash_gdt

msg_drawn:  db "drawn", 10, 0
msg_ready:  db "ready", 10, 0
msg_fail:   db "FAIL", 10, 0

; ---- Reset vector ----
        flash_reset_vector
