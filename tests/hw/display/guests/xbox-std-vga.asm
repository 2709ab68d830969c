; A 64 KiB flash image for the Xbox board with a "VGA" card added with
; -device (romfile= empty), one line on the debug console a check:
;   "ports ok"   the VBE identifier 0xB0C5 at ports 0x1CE/0x1CF, and a word
;                0x0F02 at 0x3C4 leaves 0x0F in sequencer register 2;
;   "window ok"  the card (1234:1111, class 0x0300) found on bus 0, BAR 2
;                at 0xE1000000: 0x600 reads 8, 0x500 the VBE identifier;
;   "ram ok"     0xA0000 keeps what is written there: the board's RAM lies
;                over the card's legacy window.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL" and 0x01 at the
; first check that fails.
;
; It runs from the flash in big real mode: FS reaches all 4 GiB.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"

FLASH_BASE equ 0xffff0000           ; the last copy of the 64 KiB image
CARD_ID    equ 0x11111234
CLASS_VGA  equ 0x0300
MMIO       equ 0xe1000000
VBE_ID     equ 0xb0c5
LOW_WINDOW equ 0xa0000
PATTERN    equ 0x5aa5c33c

start:
        bios_entry
        flat_fs

; ---- The legacy ports in the board's I/O space ----
        mov dx, 0x1ce
        xor ax, ax
        out dx, ax
        inc dx
        in ax, dx
        cmp ax, VBE_ID
        jne fail
        mov dx, 0x3c4
        mov ax, 0x0f02
        out dx, ax
        mov al, 2
        out dx, al
        inc dx
        in al, dx
        cmp al, 0x0f
        jne fail
        mov si, msg_ports
        call puts

; ---- The card on bus 0 and its register window ----
        find_pci_function CARD_ID, CLASS_VGA
        lea eax, [esi + 0x18]
        mov ebx, MMIO
        call pci_write
        lea eax, [esi + 0x04]
        mov ebx, 3                      ; I/O and memory decoding
        call pci_write
        cmp dword [fs:dword MMIO + 0x600], 8
        jne fail
        cmp word [fs:dword MMIO + 0x500], VBE_ID
        jne fail
        mov si, msg_window
        call puts

; ---- RAM over the legacy window ----
        mov dword [fs:dword LOW_WINDOW], PATTERN
        cmp dword [fs:dword LOW_WINDOW], PATTERN
        jne fail
        mov si, msg_ram
        call puts

        debug_exit 0x21

define_fail

define_pci_config

define_puts

define_flash_gdt

msg_ports:  db "ports ok", 10, 0
msg_window: db "window ok", 10, 0
msg_ram:    db "ram ok", 10, 0
msg_fail:   db "FAIL", 10, 0

; ---- Reset vector ----
        flash_reset_vector
