; A 64 KiB flash image for the Xbox board that draws a picture as a
; console firmware would: it brings up the AGP bridge and the graphics
; processor's BARs, builds instance memory (the hash table, a 3D object,
; DMA objects for the push buffer, guest RAM and a semaphore), writes a
; push buffer that sets up a 128x64 colour surface at RAM 0x00200000,
; clears it to dark grey and draws one flat triangle from an inline array,
; then releases a semaphore.  Once the semaphore is seen in RAM it points
; PCRTC at the surface, programs the CRT controller for a 128x64 picture
; of 32 bits a pixel (CR28 = 3) and prints "drawn" on the debug console
; (port 0xe9); the host then takes the screendump.
;
; It runs from the flash in big real mode: FS reaches all 4 GiB.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "nv2a-image.inc"

start:
        bios_entry
        flat_fs

; ---- The AGP bridge and the graphics processor's BARs ----
        open_agp_bridge
        map_nv2a_bars

; ---- Instance memory: (offset, value) pairs ----
        load_ramin_table

; ---- The push buffer into guest RAM ----
        copy_push_buffer

; ---- Channel 0 in DMA mode, the puller on ----
        start_channel0 push_buffer_end - push_buffer

; ---- Wait for the semaphore (the host bounds the wait) ----
.wait:  pause
        cmp dword [fs:dword SEM_BASE], RELEASE
        jne .wait

; ---- Scan-out of the colour surface ----
        mov dword [fs:dword PCRTC + 0x800], COLOR_BASE
        mov si, crtc_table
.crtc:  mov ax, [cs:si]
        cmp ax, 0xffff
        je .crtc_done
        mov [fs:dword PRMCIO + 0x3d4], al
        mov [fs:dword PRMCIO + 0x3d5], ah
        add si, 2
        jmp .crtc
.crtc_done:
        mov byte [fs:dword PRMVIO + 0x3ce], 0x05        ; 256-colour shifting
        mov byte [fs:dword PRMVIO + 0x3cf], 0x40
        mov byte [fs:dword PRMVIO + 0x3ce], 0x06        ; graphics mode
        mov byte [fs:dword PRMVIO + 0x3cf], 0x01
        mov al, [fs:dword PRMCIO + 0x3da]               ; attribute flip-flop
        mov byte [fs:dword PRMCIO + 0x3c0], 0x20        ; palette from the CRTC
        mov si, msg_drawn
        call puts
.done:  hlt
        jmp .done

define_puts

define_pci_config

define_flash_gdt

msg_drawn: db "drawn", 10, 0

%include "nv2a-first-draw.inc"
push_buffer_end:

; ---- Reset vector ----
        flash_reset_vector
