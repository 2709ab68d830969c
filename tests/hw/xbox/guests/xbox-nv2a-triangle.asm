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

FLASH_BASE equ 0xffff0000
AGP_CFG    equ 0x8000f000           ; bus 0, device 30, function 0
NV2A_CFG   equ 0x80010000           ; bus 1, device 0, function 0
BAR0       equ 0xfd000000
BAR1       equ 0xf0000000

PFIFO      equ BAR0 + 0x002000
PGRAPH     equ BAR0 + 0x400000
PCRTC      equ BAR0 + 0x600000
PRMCIO     equ BAR0 + 0x601000
PRMVIO     equ BAR0 + 0x0c0000
PRAMIN     equ BAR0 + 0x700000
USER       equ BAR0 + 0x800000

PB_BASE    equ 0x00100000
COLOR_BASE equ 0x00200000
ZETA_BASE  equ 0x00300000
SEM_BASE   equ 0x00400000
RELEASE    equ 0xcafe0001

H_KELVIN   equ 0x11
H_RAM      equ 0x12
H_SEM      equ 0x13
KELVIN_INST equ 0x2000
RAM_INST   equ 0x2010
SEM_INST   equ 0x2020
PB_INST    equ 0x2030

WIDTH      equ 128
HEIGHT     equ 64
PITCH      equ WIDTH * 4

start:
        bios_entry
        flat_fs

; ---- The AGP bridge and the graphics processor's BARs ----
        open_agp_bridge
        map_nv2a_bars

; ---- Instance memory: (offset, value) pairs ----
        mov si, ramin_table
.ramin: mov ebx, [cs:si]
        cmp ebx, 0xffffffff
        je .ramin_done
        mov eax, [cs:si + 4]
        mov [fs:ebx + PRAMIN], eax
        add si, 8
        jmp .ramin
.ramin_done:

; ---- The push buffer into guest RAM ----
        mov si, push_buffer
        mov edi, PB_BASE
        mov cx, (push_buffer_end - push_buffer) / 4
.copy:  mov eax, [cs:si]
        mov [fs:edi], eax
        add si, 4
        add edi, 4
        loop .copy
        mov dword [fs:dword SEM_BASE], 0

; ---- Channel 0 in DMA mode, the puller on ----
        mov dword [fs:dword PFIFO + 0x210], 0          ; hash table at 0, 4 KiB
        mov dword [fs:dword PFIFO + 0x504], 1          ; channel 0: DMA
        mov dword [fs:dword PFIFO + 0x1204], 0x100     ; cache 1: channel 0, DMA
        mov dword [fs:dword PFIFO + 0x122c], PB_INST >> 4
        mov dword [fs:dword PFIFO + 0x1240], 0
        mov dword [fs:dword PFIFO + 0x1244], 0
        mov dword [fs:dword PFIFO + 0x1220], 1         ; DMA push on
        mov dword [fs:dword PFIFO + 0x1200], 1         ; pusher on
        mov dword [fs:dword PGRAPH + 0x144], 1 << 16   ; channel valid
        mov dword [fs:dword PGRAPH + 0x148], 0
        mov dword [fs:dword PGRAPH + 0x720], 1         ; FIFO access
        mov dword [fs:dword PFIFO + 0x1250], 1         ; puller on
        mov dword [fs:dword USER + 0x40], push_buffer_end - push_buffer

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
