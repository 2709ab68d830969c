; A 64 KiB flash image for the Xbox board that counts, for each of eight
; vertical blanks of the graphics processor, how many polls of PCRTC's
; pending bit it took to see it, and prints the count as "blank XXXXXXXX"
; on the debug console (port 0xe9); then 0x21 at isa-debug-exit (exit
; status 67).  A blank that comes from the host's clock lands between
; other polls in each run, so a replay prints other counts than its
; recording; one of the virtual clock prints the same.
bits 16
org 0

%include "bios.inc"
%include "../hw/xbox/guests/xbox.inc"
%include "../hw/xbox/guests/nv2a-image.inc"

PCRTC_INTR equ BAR0 + 0x600100
BLANKS     equ 8

start:
        bios_entry
        flat_fs
        open_agp_bridge
        map_nv2a_bars

        mov bp, BLANKS
.blank:
        mov dword [fs:dword PCRTC_INTR], 1      ; clear the pending blank
        xor ebx, ebx
.poll:  inc ebx
        jz fail
        test dword [fs:dword PCRTC_INTR], 1
        jz .poll
        mov si, msg_blank
        call puts_sum
        dec bp
        jnz .blank
        debug_exit 0x21

define_puts

define_puts_sum

define_pci_config

define_flash_gdt

define_fail

msg_blank:    db "blank ", 0
msg_fail:     db "FAIL", 10, 0

; ---- Reset vector ----
        flash_reset_vector
