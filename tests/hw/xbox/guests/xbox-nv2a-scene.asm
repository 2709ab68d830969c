; A 64 KiB flash image for the Xbox board that draws a picture through the
; 3D class, sets a mode to show it, and draws again when told to, for the
; saved-state tests.  It builds instance memory and a push buffer as
; xbox-nv2a-triangle.asm does: a 128x64 colour surface at RAM 0x00200000
; cleared to dark grey with one flat triangle, then a semaphore release.
; Once the semaphore is seen in RAM it points PCRTC at the surface,
; programs the CRT controller for 32 bits a pixel and prints "drawn" on
; the debug console (port 0xe9).
;
; Then it waits for a byte on the first UART (COM1).  The byte moves put
; past a second part of the push buffer, which holds nothing but a second
; triangle in another colour and a second release: it relies on every
; state the first part set (channel, objects, surface, combiner, vertex
; formats, transform).  Once that release is in RAM it prints "again".
;
; It runs from the flash in big real mode: FS reaches all 4 GiB.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "nv2a-image.inc"

RELEASE2   equ 0xcafe0002
COM1       equ 0x3f8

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
        start_channel0 first_part_end - push_buffer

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

; ---- COM1 at 8N1; a received byte starts the second draw ----
        mov dx, COM1 + 3
        mov al, 0x80
        out dx, al
        mov dx, COM1
        mov al, 1
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, COM1 + 3
        mov al, 0x03
        out dx, al
        mov dx, COM1 + 5
.rx:    pause
        in al, dx
        test al, 1
        jz .rx
        mov dx, COM1
        in al, dx
        mov dword [fs:dword USER + 0x40], push_buffer_end - push_buffer
.wait2: pause
        cmp dword [fs:dword SEM_BASE], RELEASE2
        jne .wait2
        mov si, msg_again
        call puts
.done:  hlt
        jmp .done

define_puts

define_pci_config

define_flash_gdt

msg_drawn: db "drawn", 10, 0
msg_again: db "again", 10, 0

%include "nv2a-first-draw.inc"
first_part_end:
        INCR(0x17fc, 1)                 ; begin triangles
        dd 5
        NONINC(0x1818, 15)
        dd 0.25, 0.875, 0.0, 1.0, 0xffe0a030
        dd 0.25, -0.125, 0.0, 1.0, 0xffe0a030
        dd 0.875, 0.875, 0.0, 1.0, 0xffe0a030
        INCR(0x17fc, 1)                 ; end
        dd 0
        INCR(0x1d70, 1)                 ; release
        dd RELEASE2
push_buffer_end:

; ---- Reset vector ----
        flash_reset_vector
