; A 64 KiB flash image for the Xbox board that starts the board the way a
; console firmware does and checks what that start-up relies on, one line
; on the debug console (port 0xe9) a check:
;   "pm ok"     the LPC bridge's I/O BAR 0 and 0x84 set to 0x8001 and
;               command 3 place the power-management block at 0x8000:
;               PM1 enable and control, GPE0 and the plain bytes the
;               firmware writes read back;
;   "timer ok"  the PM timer at 0x8008 counts three times as fast as the
;               8254 (3,579,545 against 1,193,182 Hz, within 1 %) across
;               periods of channel 0;
;   "route ok"  the firmware's values at LPC 0x4C read back as written;
;   "smbus ok"  a byte-data read from the system management controller
;               with the interrupt enabled arrives as IRQ 11 through the
;               8259 pair, with the status exactly 0x10 (done);
;   "cpu ok"    CPUID leaf 1 shows family 6 with CMOV, MMX, FXSR and SSE
;               and no local APIC; an SSE and a CMOV instruction run.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL" and 0x01 at the
; first check that fails.
;
; Only CS reaches the flash after reset, so the image first copies itself
; into RAM at 0xf0000, the segment that bios.inc's macros expect.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"

LPC_CFG     equ 0x80000800          ; bus 0, device 1, function 0
SMB_CFG     equ 0x80000900          ; bus 0, device 1, function 1
PM          equ 0x8000
SMB         equ 0xc000
SMC_ADDR    equ 0x10
SMC_VERSION equ 0x01
IRQ11_VEC   equ 0x73                ; slave base 0x70 + 3

; The PM timer is sampled together with the 8254's channel 0: a sample
; whose two timer reads lie further apart than this (the host stalled
; between them) is taken again.
SAMPLE_WINDOW equ 400
PIT_DIVISOR equ 0xffff
PERIODS     equ 3
; A gap between two samples longer than this (0.9 of a channel-0 period
; in PM ticks) could hide a wrap of the counter: the count starts over.
STALL       equ PIT_DIVISOR * 3 * 9 / 10
RETRIES     equ 20

CPUID_APIC  equ 1 << 9
CPUID_CMOV  equ 1 << 15
CPUID_MMX   equ 1 << 23
CPUID_FXSR  equ 1 << 24
CPUID_SSE   equ 1 << 25

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov es, ax

; ---- The power-management block, placed as the firmware places it ----
        mov eax, LPC_CFG + 0x84
        mov ebx, 0x8001
        call pci_write
        mov eax, LPC_CFG + 0x10
        mov ebx, 0x8001
        call pci_write
        ; Not decoded before the command register's I/O bit.
        mov dx, PM + 0x49
        in al, dx
        cmp al, 0xff
        jne fail
        mov eax, LPC_CFG + 0x04
        mov ebx, 3
        call pci_write

        mov eax, LPC_CFG + 0x10
        call pci_read
        cmp eax, 0x8001
        jne fail
        mov eax, LPC_CFG + 0x84
        call pci_read
        cmp eax, 0x8001
        jne fail

        mov dx, PM + 2              ; PM1 enable: the power button
        mov ax, 0x0100
        out dx, ax
        in ax, dx
        cmp ax, 0x0100
        jne fail
        xor ax, ax
        out dx, ax
        mov dx, PM                  ; PM1 status: nothing pending
        mov ax, 0xffff
        out dx, ax
        in ax, dx
        test ax, ax
        jnz fail
        mov dx, PM + 4              ; PM1 control: SCI_EN
        mov ax, 1
        out dx, ax
        in ax, dx
        cmp ax, 1
        jne fail
        mov dx, PM + 0x22           ; GPE0 enable
        mov al, 0x81
        out dx, al
        in al, dx
        cmp al, 0x81
        jne fail
        mov dx, PM + 0x23           ; the word the firmware writes there
        mov ax, 0x5aa5
        out dx, ax
        in al, dx
        cmp al, 0xa5
        jne fail
        inc dx
        in al, dx
        cmp al, 0x5a
        jne fail

        ; The firmware's plain bytes.
        mov dx, PM + 0x49
        mov al, 0x08
        out dx, al
        mov dx, PM + 0xd9
        mov al, 0
        out dx, al
        mov dx, PM + 0x26
        mov al, 1
        out dx, al
        mov dx, PM + 0xc0
        mov al, 0x40
.fill:  out dx, al
        inc ax
        inc dx
        cmp dx, PM + 0xd0
        jb .fill
        mov dx, PM + 0xb4
        mov eax, 0x12345678
        out dx, eax

        mov dx, PM + 0x49
        in al, dx
        cmp al, 0x08
        jne fail
        mov dx, PM + 0xd9
        in al, dx
        cmp al, 0
        jne fail
        mov dx, PM + 0x26
        in al, dx
        cmp al, 1
        jne fail
        mov dx, PM + 0xc0
        mov ah, 0x40
.check: in al, dx
        cmp al, ah
        jne fail
        inc ah
        inc dx
        cmp dx, PM + 0xd0
        jb .check
        mov dx, PM + 0xb4           ; byte by byte
        in al, dx
        cmp al, 0x78
        jne fail
        mov dx, PM + 0xb7
        in al, dx
        cmp al, 0x12
        jne fail
        mov dx, PM + 0xb4
        in eax, dx
        cmp eax, 0x12345678
        jne fail
        mov si, msg_pm
        call puts

; ---- The PM timer against the 8254 ----
        pic_init 0xff, 0xff
        mov al, 0x34                ; channel 0, lo/hi, rate generator
        out 0x43, al
        mov ax, PIT_DIVISOR
        out 0x40, al
        mov al, ah
        out 0x40, al

        mov bp, RETRIES
.restart:
        dec bp
        jz fail
        call sample
        mov [cs:last_pm], edi
        mov [cs:last_count], cx
        mov byte [cs:wraps], 0
.poll:
        call sample
        mov eax, edi
        sub eax, [cs:last_pm]
        cmp eax, STALL
        jae .restart
        mov [cs:last_pm], edi
        cmp cx, [cs:last_count]
        mov [cs:last_count], cx
        jbe .poll
        ; The counter reloaded since the last sample.
        inc byte [cs:wraps]
        cmp byte [cs:wraps], 1
        jne .not_first
        mov [cs:start_pm], edi
        mov [cs:start_count], cx
        jmp .poll
.not_first:
        cmp byte [cs:wraps], PERIODS + 1
        jb .poll

        ; 8254 ticks: whole periods plus the difference of the counts.
        movzx ebx, word [cs:start_count]
        movzx eax, cx
        sub ebx, eax
        add ebx, PERIODS * PIT_DIVISOR
        lea ebx, [ebx + ebx * 2]    ; the PM ticks that should have passed
        mov eax, edi
        sub eax, [cs:start_pm]
        sub eax, ebx
        jns .positive
        neg eax
.positive:
        cmp eax, ebx
        ja fail
        mov ecx, 100
        mul ecx
        cmp eax, ebx
        ja fail
        mov si, msg_timer
        call puts

; ---- The firmware's routing values leave plain bytes ----
        mov eax, LPC_CFG + 0x4c
        mov ebx, 0x0000fdde
        call pci_write
        mov eax, LPC_CFG + 0x4c
        call pci_read
        cmp eax, 0x0000fdde
        jne fail
        mov eax, LPC_CFG + 0x4c
        mov ebx, 0x000f0000
        call pci_write
        mov eax, LPC_CFG + 0x4c
        call pci_read
        cmp eax, 0x000f0000
        jne fail
        mov si, msg_route
        call puts

; ---- SMBus: a read from the SMC, completed through IRQ 11 ----
        mov eax, SMB_CFG + 0x14
        mov ebx, SMB
        call pci_write
        mov eax, SMB_CFG + 0x04
        mov ebx, 1
        call pci_write
        set_vector IRQ11_VEC, smbus_isr
        pic_init 0xfb, 0xf7         ; the cascade and IRQ 11 only

        mov dx, SMB + 4
        mov al, (SMC_ADDR << 1) | 1
        out dx, al
        mov dx, SMB + 8
        mov al, SMC_VERSION
        out dx, al
        mov dx, SMB + 2
        mov al, 0x1a                ; interrupt on, start, byte data
        out dx, al
        sti
        mov ecx, 0x100000
.wait_irq:
        cmp byte [cs:smb_irqs], 0
        jne .got_irq
        dec ecx
        jnz .wait_irq
.got_irq:
        cli
        cmp byte [cs:smb_irqs], 1
        jne fail
        cmp word [cs:smb_status], 0x10
        jne fail
        mov si, msg_smbus
        call puts

; ---- The CPU ----
        xor eax, eax
        cpuid
        cmp eax, 1
        jb fail
        mov eax, 1
        cpuid
        mov ebx, eax
        shr ebx, 8
        and ebx, 0xf
        cmp ebx, 6
        jne fail
        and edx, CPUID_CMOV | CPUID_MMX | CPUID_FXSR | CPUID_SSE | CPUID_APIC
        cmp edx, CPUID_CMOV | CPUID_MMX | CPUID_FXSR | CPUID_SSE
        jne fail

        mov eax, cr4
        or eax, 1 << 9              ; OSFXSR
        mov cr4, eax
        mov eax, cr0
        and al, ~(1 << 2)           ; no x87 emulation
        or al, 1 << 1
        mov cr0, eax
        movss xmm0, [cs:one]
        addss xmm0, xmm0
        movss [cs:sum], xmm0
        cmp dword [cs:sum], 0x40000000
        jne fail

        xor eax, eax
        mov ebx, 0x1234
        cmp eax, eax
        cmove eax, ebx
        cmp eax, 0x1234
        jne fail
        mov si, msg_cpu
        call puts

        debug_exit 0x21

fail:
        mov si, msg_fail
        call puts
        debug_exit 0x01

; ---- Helpers ----

define_puts

define_pci_config

; The PM timer in EDI and channel 0's count in CX, read close together;
; clobbers eax and dx.
sample:
        mov dx, PM + 8
        in eax, dx
        mov edi, eax
        xor al, al                  ; latch channel 0
        out 0x43, al
        in al, 0x40
        mov cl, al
        in al, 0x40
        mov ch, al
        in eax, dx
        sub eax, edi
        cmp eax, SAMPLE_WINDOW
        jae sample
        ret

smbus_isr:
        push ax
        push dx
        mov dx, SMB
        in ax, dx
        mov [cs:smb_status], ax
        out dx, ax                  ; written back: the line goes down
        inc byte [cs:smb_irqs]
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
        pop dx
        pop ax
        iret

        align 4
one:        dd 0x3f800000           ; 1.0
sum:        dd 0
last_pm:    dd 0
start_pm:   dd 0
last_count: dw 0
start_count: dw 0
smb_status: dw 0
wraps:      db 0
smb_irqs:   db 0

msg_pm:     db "pm ok", 10, 0
msg_timer:  db "timer ok", 10, 0
msg_route:  db "route ok", 10, 0
msg_smbus:  db "smbus ok", 10, 0
msg_cpu:    db "cpu ok", 10, 0
msg_fail:   db "FAIL", 10, 0

; The reset vector: CS's base is 0xffff0000 here, the image's copy at
; the top of the flash window.
        times 0xfff0 - ($ - $$) db 0xff
reset:  jmp start
        times 0x10000 - ($ - $$) db 0xff
