; A 64 KiB flash image for the Xbox board that brings up both USB
; controllers' root hubs and then sleeps through their frames, one line on
; the debug console (port 0xe9) a step:
;   "hub ok"            both controllers (0:02.0 and 0:03.0) reset, their
;                       frames running and their ports powered;
;   "port 1 enabled"    the first controller's root port 1 shows the game
;                       controller connected, and a port reset enables it;
;   "frames XXXXXXXX"   after each FRAMES_PER_LINE start-of-frame
;                       interrupts of the first controller (IRQ 1), each
;                       awaited with HLT, the sum of the time stamp counter
;                       and the frame number read at each of them.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL" and 0x01 at the
; first step that fails.
;
; The processor idles between frames, so guest time moves on by the
; clock's warps over the idle stretches; both controllers' frame timers end
; them, the second one without waking the processor.  Every replay of a
; recording must see each interrupt at the same guest time and print the
; same sums.
;
; Only CS reaches the flash after reset, so the image first copies itself
; into RAM at 0xf0000, the segment that bios.inc's macros expect.
bits 16
org 0

%include "bios.inc"
%include "../hw/xbox/guests/xbox.inc"

OHCI0_CFG   equ 0x80001000          ; bus 0, device 2, function 0
OHCI1_CFG   equ 0x80001800          ; bus 0, device 3, function 0
OHCI0_BAR   equ 0xfed00000
OHCI1_BAR   equ 0xfed08000
HCCA0       equ 0x8000              ; 256-byte aligned, below the stack
HCCA1       equ 0x8100
IRQ1_VEC    equ 0x09

HC_CONTROL  equ 0x04
HC_COMMAND  equ 0x08
HC_INTR_STATUS equ 0x0c
HC_INTR_ENABLE equ 0x10
HC_HCCA     equ 0x18
HC_FM_INTERVAL equ 0x34
HC_FM_NUMBER equ 0x3c
HC_RH_STATUS equ 0x50
HC_PORT1    equ 0x54

CTL_OPERATIONAL equ 2 << 6
CMD_HCR     equ 1
FM_INTERVAL equ 0x27782edf          ; FSMPS and the 1 ms frame interval
RHS_LPSC    equ 1 << 16             ; written: power every port on
PORT_CCS    equ 1
PORT_PES    equ 1 << 1
PORT_PRS    equ 1 << 4
PORT_PPS    equ 1 << 8
PORT_CSC    equ 1 << 16
PORT_PRSC   equ 1 << 20
INTR_SF     equ 1 << 2
INTR_MIE    equ 1 << 31

LINES       equ 4
FRAMES_PER_LINE equ 250

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov es, ax
        flat_fs

        mov esi, OHCI0_CFG
        mov edi, OHCI0_BAR
        mov ebp, HCCA0
        call hub_start
        mov esi, OHCI1_CFG
        mov edi, OHCI1_BAR
        mov ebp, HCCA1
        call hub_start
        mov si, msg_hub
        call puts

        ; The game controller in port 1: connected, then enabled by a reset.
        mov ebx, OHCI0_BAR
        mov eax, [fs:ebx + HC_PORT1]
        and eax, PORT_CCS | PORT_PPS
        cmp eax, PORT_CCS | PORT_PPS
        jne fail
        mov dword [fs:ebx + HC_PORT1], PORT_PRS
        mov eax, [fs:ebx + HC_PORT1]
        and eax, PORT_PES | PORT_PRS | PORT_PRSC
        cmp eax, PORT_PES | PORT_PRSC
        jne fail
        mov dword [fs:ebx + HC_PORT1], PORT_CSC | PORT_PRSC
        mov eax, [fs:ebx + HC_PORT1]
        test eax, PORT_CSC | PORT_PRSC
        jnz fail
        mov si, msg_port
        call puts

        set_vector IRQ1_VEC, irq1_isr
        pic_init 0xfd, 0xff         ; IRQ 1 only
        mov dword [fs:ebx + HC_INTR_STATUS], 0xffffffff
        mov dword [fs:ebx + HC_INTR_ENABLE], INTR_MIE | INTR_SF

        mov bp, LINES
.line:
        mov dword [cs:stamp_sum], 0
        mov word [cs:frames], 0
.frame:
        sti
        hlt
        cli
        cmp word [cs:frames], FRAMES_PER_LINE
        jb .frame
        mov ebx, [cs:stamp_sum]
        mov si, msg_frames
        call puts_sum
        dec bp
        jnz .line
        debug_exit 0x21

; Starts the controller whose configuration address is in esi at the BAR
; in edi with its HCCA at ebp: a software reset, the frame interval,
; operational, every port powered.  Clobbers eax, ebx, ecx, dx.
hub_start:
        lea eax, [esi + 0x10]
        mov ebx, edi
        call pci_write
        lea eax, [esi + 0x04]
        mov ebx, 6                  ; memory and bus master
        call pci_write
        mov dword [fs:edi + HC_COMMAND], CMD_HCR
        mov ecx, 1000
.reset: test dword [fs:edi + HC_COMMAND], CMD_HCR
        jz .done
        loop .reset
        jmp fail
.done:  mov ecx, 64                 ; a zeroed HCCA: no periodic lists
.zero:  mov dword [fs:ebp + ecx * 4 - 4], 0
        loop .zero
        mov [fs:edi + HC_HCCA], ebp
        mov dword [fs:edi + HC_FM_INTERVAL], FM_INTERVAL
        mov dword [fs:edi + HC_CONTROL], CTL_OPERATIONAL
        mov dword [fs:edi + HC_RH_STATUS], RHS_LPSC
        mov eax, [fs:edi + HC_CONTROL]
        cmp eax, CTL_OPERATIONAL
        jne fail
        ret

fail:
        mov si, msg_fail
        call puts
        debug_exit 0x01

; ---- Helpers ----

define_puts

define_puts_sum

define_pci_config

; A start of frame: adds the time stamp counter and the frame number to
; the sum, clears the interrupt and counts it.
irq1_isr:
        push eax
        push ebx
        push edx
        rdtsc
        add [cs:stamp_sum], eax
        mov ebx, OHCI0_BAR
        mov eax, [fs:ebx + HC_FM_NUMBER]
        add [cs:stamp_sum], eax
        mov eax, [fs:ebx + HC_INTR_STATUS]
        mov [fs:ebx + HC_INTR_STATUS], eax
        inc word [cs:frames]
        mov al, 0x20
        out 0x20, al
        pop edx
        pop ebx
        pop eax
        iret

define_flat_gdt

stamp_sum:  dd 0
frames:     dw 0

msg_hub:    db "hub ok", 10, 0
msg_port:   db "port 1 enabled", 10, 0
msg_frames: db "frames ", 0
msg_fail:   db "FAIL", 10, 0

; The reset vector: CS's base is 0xffff0000 here, the image's copy at
; the top of the flash window.
        times 0xfff0 - ($ - $$) db 0xff
reset:  jmp start
        times 0x10000 - ($ - $$) db 0xff
