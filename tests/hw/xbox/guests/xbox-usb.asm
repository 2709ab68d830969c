; A 64 KiB flash image for the Xbox board that starts the first USB
; controller (0:02.0) the way a console firmware does, one line on the
; debug console (port 0xe9) a step:
;   "ohci ok"          BAR 0 at 0xfed00000 with memory and bus-master
;                      decoding, a reset through the host reset register,
;                      HcRevision 0x10;
;   "port 1 connected" root port 1 shows CCS and CSC, or
;   "port 1 empty"     it shows neither (the run ends there);
;   "irq 1 ok"         enabling RHSC with MIE raises IRQ 1 through the
;                      8259 pair, and HcInterruptStatus shows RHSC.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL" and 0x01 at the
; first step that fails.
;
; Only CS reaches the flash after reset, so the image first copies itself
; into RAM at 0xf0000, the segment that bios.inc's macros expect.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"

OHCI_CFG    equ 0x80001000          ; bus 0, device 2, function 0
OHCI_BAR    equ 0xfed00000
IRQ1_VEC    equ 0x09
HC_REVISION equ 0x00
HC_INTR_STATUS equ 0x0c
HC_INTR_ENABLE equ 0x10
HC_INTR_DISABLE equ 0x14
HC_PORT1    equ 0x54
HOST_RESET  equ 0x64
PORT_CCS    equ 1
PORT_CSC    equ 1 << 16
INTR_RHSC   equ 1 << 6
INTR_MIE    equ 1 << 31

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov es, ax
        flat_fs

        mov eax, OHCI_CFG + 0x10
        mov ebx, OHCI_BAR
        call pci_write
        mov eax, OHCI_CFG + 0x04
        mov ebx, 6                  ; memory and bus master
        call pci_write
        mov eax, OHCI_CFG + 0x10
        call pci_read
        cmp eax, OHCI_BAR
        jne fail

        mov ebx, OHCI_BAR
        mov dword [fs:ebx + HOST_RESET], 1
        mov eax, [fs:ebx + HC_REVISION]
        cmp eax, 0x10
        jne fail
        mov si, msg_ohci
        call puts

        mov eax, [fs:ebx + HC_PORT1]
        test eax, PORT_CCS | PORT_CSC
        jz empty
        and eax, PORT_CCS | PORT_CSC
        cmp eax, PORT_CCS | PORT_CSC
        jne fail
        mov si, msg_connected
        call puts

        set_vector IRQ1_VEC, irq1_isr
        pic_init 0xfd, 0xff         ; IRQ 1 only
        sti
        mov ebx, OHCI_BAR
        mov dword [fs:ebx + HC_INTR_ENABLE], INTR_MIE | INTR_RHSC
        mov ecx, 0x1000000
.wait_irq:
        cmp byte [cs:irqs], 0
        jne .got_irq
        dec ecx
        jnz .wait_irq
.got_irq:
        cli
        cmp byte [cs:irqs], 1
        jne fail
        mov ebx, OHCI_BAR
        mov eax, [fs:ebx + HC_INTR_STATUS]
        test eax, INTR_RHSC
        jz fail
        mov si, msg_irq
        call puts
        debug_exit 0x21

empty:
        mov si, msg_empty
        call puts
        debug_exit 0x21

fail:
        mov si, msg_fail
        call puts
        debug_exit 0x01

; ---- Helpers ----

define_puts

define_pci_config

; Masks the controller's interrupts, so the level goes down, and counts.
irq1_isr:
        push eax
        push ebx
        mov ebx, OHCI_BAR
        mov dword [fs:ebx + HC_INTR_DISABLE], INTR_MIE
        inc byte [cs:irqs]
        mov al, 0x20
        out 0x20, al
        pop ebx
        pop eax
        iret

define_flat_gdt

irqs:       db 0

msg_ohci:   db "ohci ok", 10, 0
msg_connected: db "port 1 connected", 10, 0
msg_empty:  db "port 1 empty", 10, 0
msg_irq:    db "irq 1 ok", 10, 0
msg_fail:   db "FAIL", 10, 0

; The reset vector: CS's base is 0xffff0000 here, the image's copy at
; the top of the flash window.
        times 0xfff0 - ($ - $$) db 0xff
reset:  jmp start
        times 0x10000 - ($ - $$) db 0xff
