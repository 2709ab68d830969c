; A 64 KiB flash image for the Xbox board that drives a "secondary-vga"
; card added with -device (or, assembled with -DCARD_CLASS=0x0300, a "VGA"
; card), through its two BARs only:
;   - finds 1234:1111 with class CARD_CLASS on bus 0, puts BAR 0 at
;     0xE0000000 and BAR 2 at 0xE1000000, turns memory decoding on;
;   - sets 640x480x32 through the VBE registers of BAR 2 (register n at
;     0x500 + 2n) and the display on through the remapped attribute port;
;   - fills the frame with pixel i = (i * 0x9E3779B1) & 0xFFFFFF, selects
;     the big-endian frame buffer (0xBEBEBEBE at 0x604) and prints "drawn";
;   - waits, a bounded number of reads, for 0x604 to read 0x1E1E1E1E (the
;     monitor sets the card's "big-endian-framebuffer" off), then prints
;     "little".
; "FAIL" and 0x01 at isa-debug-exit at the first step that fails.
;
; It runs from the flash in big real mode: FS reaches all 4 GiB.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "secondary-vga.inc"

FLASH_BASE equ 0xffff0000           ; the last copy of the 64 KiB image
%ifndef CARD_CLASS
%define CARD_CLASS SVGA_CLASS
%endif

start:
        bios_entry
        flat_fs

; ---- The card on bus 0 ----
        svga_draw CARD_CLASS

; ---- The monitor's change of byte order ----
        mov ecx, 0x10000000
.wait:  cmp dword [fs:dword SVGA_EXT_ENDIAN], 0x1e1e1e1e
        je .little
        dec ecx
        jnz .wait
        jmp fail
.little:
        mov si, msg_little
        call puts
.halt:  hlt
        jmp .halt

define_fail

define_pci_config

define_puts

define_flash_gdt

msg_drawn:  db "drawn", 10, 0
msg_little: db "little", 10, 0
msg_fail:   db "FAIL", 10, 0

; ---- Reset vector ----
        flash_reset_vector
