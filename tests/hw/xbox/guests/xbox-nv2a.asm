; A 64 KiB flash image for the Xbox board that brings up the graphics
; processor behind the AGP bridge as a console firmware does, one line on
; the debug console (port 0xe9) a check:
;   "bridge ok"   the bridge takes buses 0/1/1, the memory window
;                 0xFD000000-0xFDFFFFFF, the prefetchable window
;                 0xF0000000-0xF7FFFFFF and command 7;
;   "nv2a ok"     the function at 1:00.0 is 10DE:02A0, BAR 0 goes to
;                 0xFD000000 and BAR 1 to 0xF0000000, PMC 0 reads
;                 0x02A000A2;
;   "aperture ok" a dword written through BAR 1 at 0xF3C00000 reads back
;                 from RAM at 0x03C00000;
;   "junk ok"     after 0x8E7FFCFF and 0xF8BFEF87 go to the bridge's 0x28
;                 and 0x2C, both read 0 and the aperture still works;
;   "vblank ok"   each frame of the virtual clock sets PCRTC's
;                 vertical-blank bit, and with PCRTC and PMC interrupts
;                 enabled INTA arrives at the 8259's IRQ 3.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL" and 0x01 at the
; first check that fails.
;
; It runs from the flash in big real mode: FS reaches all 4 GiB.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "nv2a-image.inc"

PATTERN    equ 0x5aa5c33c

start:
        bios_entry
        flat_fs

; ---- The AGP bridge ----
        open_agp_bridge
        mov eax, AGP_CFG + 0x20
        call pci_read
        cmp eax, 0xfdf0fd00
        jne fail
        mov eax, AGP_CFG + 0x24
        call pci_read
        cmp eax, 0xf7f0f000             ; 32-bit decoding: type bits 0
        jne fail
        mov si, msg_bridge
        call puts

; ---- The graphics processor ----
        mov eax, NV2A_CFG
        call pci_read
        cmp eax, 0x02a010de
        jne fail
        map_nv2a_bars
        mov eax, [fs:dword BAR0]
        cmp eax, 0x02a000a2
        jne fail
        mov si, msg_nv2a
        call puts

        mov ebx, PATTERN
        call aperture_round_trip
        jc fail
        mov si, msg_aperture
        call puts

; ---- Junk in the upper halves of the prefetchable window ----
        mov eax, AGP_CFG + 0x28
        mov ebx, 0x8e7ffcff
        call pci_write
        mov eax, AGP_CFG + 0x2c
        mov ebx, 0xf8bfef87
        call pci_write
        mov eax, AGP_CFG + 0x28
        call pci_read
        test eax, eax
        jnz fail
        mov eax, AGP_CFG + 0x2c
        call pci_read
        test eax, eax
        jnz fail
        mov ebx, ~PATTERN
        call aperture_round_trip
        jc fail
        mov si, msg_junk
        call puts

; ---- Vertical blank and INTA ----
        ; 8259 master: vectors 0x08, everything masked (IRR still latches).
        mov al, 0x11
        out 0x20, al
        out 0xa0, al
        mov al, 0x08
        out 0x21, al
        mov al, 0x70
        out 0xa1, al
        mov al, 0x04
        out 0x21, al
        mov al, 0x02
        out 0xa1, al
        mov al, 0x01
        out 0x21, al
        out 0xa1, al
        mov al, 0xff
        out 0x21, al
        out 0xa1, al

        mov dword [fs:dword BAR0 + 0x600100], 1   ; clear a pending blank
        mov ecx, 0x4000000
.wait_blank:
        test dword [fs:dword BAR0 + 0x600100], 1
        jnz .blank
        dec ecx
        jnz .wait_blank
        jmp fail
.blank:
        mov al, 0x0a                    ; OCW3: read IRR
        out 0x20, al
        in al, 0x20
        test al, 0x08
        jnz fail                        ; nothing enabled yet
        mov dword [fs:dword BAR0 + 0x600140], 1   ; PCRTC: vertical blank
        mov dword [fs:dword BAR0 + 0x000140], 1   ; PMC: the interrupt line
        in al, 0x20
        test al, 0x08
        jz fail
        mov si, msg_vblank
        call puts

        debug_exit 0x21

define_fail

; Writes EBX through BAR 1 at 0xF3C00000 and expects it at RAM 0x03C00000;
; carry set when it is not there.
aperture_round_trip:
        mov [fs:dword BAR1 + 0x03c00000], ebx
        cmp [fs:dword 0x03c00000], ebx
        jne .bad
        clc
        ret
.bad:   stc
        ret

define_puts

define_pci_config

define_flash_gdt

msg_bridge:   db "bridge ok", 10, 0
msg_nv2a:     db "nv2a ok", 10, 0
msg_aperture: db "aperture ok", 10, 0
msg_junk:     db "junk ok", 10, 0
msg_vblank:   db "vblank ok", 10, 0
msg_fail:     db "FAIL", 10, 0

; ---- Reset vector ----
        flash_reset_vector
