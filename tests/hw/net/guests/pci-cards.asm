; A 64 KiB flash image for the Xbox board with two PCI cards added with
; -device, in whichever slots the board gave them: a "secondary-vga" and
; an "ne2k_pci".
;   - finds 1234:1111 with class 0x0380 on bus 0, puts BAR 0 at
;     0xE0000000 and BAR 2 at 0xE1000000, sets 640x480x32 through the VBE
;     registers of BAR 2 (register n at 0x500 + 2n), fills the frame with
;     pixel i = (i * 0x9E3779B1) & 0xFFFFFF, selects the big-endian frame
;     buffer (0xBEBEBEBE at 0x604) and prints "drawn";
;   - finds 10EC:8029 with class 0x0200, puts its I/O BAR 0 at 0xE000 and
;     reads it back; takes its line from Interrupt Line or, while that
;     holds no master 8259 input (1-7), from the board's routing of the
;     slot's INTA (slot 4: IRQ 4, slot 5: IRQ 5; no other free slot has one)
;     and writes it there as a firmware does; reads the MAC from the PROM,
;     sets up the ring and prints "ready";
;   - answers ARP and ICMP echo requests for 10.0.2.15 (ne2k.inc), reading
;     the ring after its handler of that line has counted PRX.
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
MASTER_VECTORS equ 0x08             ; IRQ n of the master at vector 0x08 + n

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
        pic_init 0xff, 0xff             ; the card's line comes later

; ---- The display card ----
        svga_draw

; ---- The network card ----
        find_pci_function NIC_ID, CLASS_ETHERNET
        lea eax, [esi + 0x10]
        mov ebx, NIC_IO
        call pci_write
        lea eax, [esi + 0x10]
        call pci_read
        cmp eax, NIC_IO | 1             ; I/O space
        jne fail

        lea eax, [esi + 0x3c]           ; Interrupt Line in the low byte
        call pci_read
        mov ebx, eax
        cmp al, 1
        jb .route
        cmp al, 7
        jbe .line
.route: mov eax, esi                    ; the slot, bits 11-15
        shr eax, 11
        and al, 0x1f
        cmp al, 4
        je .routed
        cmp al, 5
        jne fail
.routed:
        mov bl, al                      ; slot n's INTA is IRQ n
        lea eax, [esi + 0x3c]
        call pci_write
.line:  movzx bx, bl
        shl bx, 2
        mov word [es:bx + MASTER_VECTORS * 4], nic_irq
        mov word [es:bx + MASTER_VECTORS * 4 + 2], RAM_SEG
        shr bx, 2
        mov cl, bl
        mov ah, 1
        shl ah, cl
        not ah
        in al, 0x21
        and al, ah
        out 0x21, al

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
