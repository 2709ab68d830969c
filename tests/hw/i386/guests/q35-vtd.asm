; A 64 KiB BIOS image for the Q35 PC with "intel-iommu,intremap=on" and a
; modern-only virtio block function at 00:04.0 (iommu_platform=on).  It
; runs in 32-bit protected mode (code segment based at the image, data
; flat), local APIC on, and reports one line a step over the debug console:
;   "VER 00000010"        the unit's version;
;   "CAP ..." "ECAP ..."  its capabilities, 16 hex digits each;
;   "vt-d on"             root table, context entry of 00:04.0 (3 levels,
;                         domain 1) and page tables mapping I/O addresses
;                         0x1000000-0x10fffff onto RAM at 0x200000; the
;                         root pointer set, queued invalidation on, global
;                         context-cache and IOTLB invalidations and a wait
;                         with status write queued, translation on;
;   "read sum X"          sector 0 read into I/O address 0x1000000, the byte
;                         sum of what landed at 0x200000 (the rings and the
;                         request header sit at I/O addresses too);
;   "fault F reason R source S event V status D request Q"
;                         a read into the unmapped I/O address 0x1100000:
;                         FSTS, the recorded reason and source id, the
;                         vector of the fault event (FEDATA 0x50), the
;                         device status, which does not ask for a reset,
;                         and the request's own status, an I/O error;
;   "remap vector V"      after a reset of the device, with an interrupt
;                         remapping entry for handle 0 (vector 0x40, source
;                         check of 00:04.0) and remapping on, the completion
;                         MSI-X message (remappable address, data 0)
;                         arrives at V;
;   "stale sum X"         the page of 0x1000000 now maps to 0x400000 in the
;                         tables, but the IOTLB still holds the old page:
;                         sector 1 lands at 0x200000;
;   "page sum X"          after a page-selective invalidation sector 2
;                         lands at 0x400000;
; then value 0x10 at the debug-exit port (exit status 0x21).  "FAIL nn"
; and 0x01 (exit status 3) at the first step nn that fails.
bits 16
org 0

%include "bios.inc"

SEL_CODE    equ 0x08                ; 32-bit code, base 0xf0000 (the image)
SEL_DATA    equ 0x10                ; flat 4 GiB data
IMAGE       equ 0xf0000

; RAM variables.
irq_virtio  equ 0x500
irq_fault   equ 0x504
last_vec    equ 0x508
qtail       equ 0x50c
token       equ 0x510
avail_idx   equ 0x514

LAPIC       equ 0xfee00000
LAPIC_EOI   equ 0xb0
LAPIC_SVR   equ 0xf0

; The unit's registers.
VTD         equ 0xfed90000
VER         equ 0x00
CAP         equ 0x08
ECAP        equ 0x10
GCMD        equ 0x18
GSTS        equ 0x1c
RTADDR      equ 0x20
FSTS        equ 0x34
FECTL       equ 0x38
FEDATA      equ 0x3c
FEADDR      equ 0x40
FEUADDR     equ 0x44
IQT         equ 0x88
IQA         equ 0x90
IRTA        equ 0xb8
FRCD        equ 0x220
TE          equ 1 << 31
SRTP        equ 1 << 30
QIE         equ 1 << 26
IRE         equ 1 << 25
SIRTP       equ 1 << 24
PPF         equ 1 << 1

; Guest-physical tables.
ROOT        equ 0x100000
CTX         equ 0x101000
L3          equ 0x102000
L2          equ 0x103000
L1          equ 0x104000
IRT         equ 0x105000
QUEUE       equ 0x106000
STATUS      equ 0x107000
TABLE_PAGES equ 8

; I/O addresses of the device and where they land.
IOVA        equ 0x1000000
PA          equ 0x200000
DATA        equ IOVA
DESC        equ IOVA + 0x10000
AVAIL       equ IOVA + 0x11000
USED        equ IOVA + 0x12000
HDR         equ IOVA + 0x13000
BAD         equ IOVA + 0x100000     ; past the mapped megabyte
NEW_PAGE    equ 0x400000
QSIZE       equ 16

%define pa(iova) ((iova) - IOVA + PA)

VIRTIO_CFG  equ 0x80002000          ; 00:04.0 on the configuration ports
DEVFN       equ 0x20
MBAR        equ 0xe0000000          ; BAR 4: the modern registers
XBAR        equ 0xe0100000          ; BAR 1: the MSI-X table
NOTIFY      equ MBAR + 0x3000

VEC_VIRTIO  equ 0x40
VEC_FAULT   equ 0x50

; Polls until the dword at %1 AND %2 is non-zero; fails step %3 after a
; bound.
%macro wait_set 3
        mov ecx, 0x4000000
%%poll: test dword [%1], %2
        jnz %%done
        dec ecx
        jnz %%poll
        mov bl, %3
        jmp fail
%%done:
%endmacro

; A global command, then its status bit; step %3 on failure.
%macro gcmd 3
        mov dword [VTD + GCMD], %1
        wait_set VTD + GSTS, %2, %3
%endmacro

start:
        bios_entry
        o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword SEL_CODE:pm32

bits 32
pm32:
        mov ax, SEL_DATA
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, 0x7000
        lidt [cs:idt_desc]
        cld
        xor eax, eax
        mov edi, irq_virtio
        mov ecx, 8
        rep stosd
        mov edi, ROOT
        mov ecx, TABLE_PAGES * 1024
        rep stosd

        ; The 8259 pair stays masked; the local APIC takes the messages.
        mov al, 0xff
        out 0x21, al
        out 0xa1, al
        mov dword [LAPIC + LAPIC_SVR], 0x1ff

; ---- 1: the unit's identity ----
        mov esi, msg_ver
        call puts
        mov eax, [VTD + VER]
        call put_hex32
        call newline
        mov esi, msg_cap
        call puts
        mov eax, [VTD + CAP + 4]
        call put_hex32
        mov eax, [VTD + CAP]
        call put_hex32
        call newline
        mov esi, msg_ecap
        call puts
        mov eax, [VTD + ECAP + 4]
        call put_hex32
        mov eax, [VTD + ECAP]
        call put_hex32
        call newline

; ---- 2: tables, queued invalidation, translation on ----
        mov dword [ROOT], CTX | 1
        mov dword [CTX + DEVFN * 16], L3 | 1        ; multi-level
        mov dword [CTX + DEVFN * 16 + 8], (1 << 8) | 1 ; domain 1, 3 levels
        mov dword [L3], L2 | 3
        mov dword [L2 + ((IOVA >> 21) & 511) * 8], L1 | 3
        mov edi, L1
        mov eax, PA | 3
        mov ecx, 256
.map:   mov [edi], eax
        add edi, 8
        add eax, 0x1000
        loop .map

        mov dword [VTD + RTADDR], ROOT
        mov dword [VTD + RTADDR + 4], 0
        gcmd SRTP, SRTP, 2
        mov dword [VTD + IQA], QUEUE
        mov dword [VTD + IQA + 4], 0
        gcmd QIE, QIE, 2
        mov eax, 0x11               ; context cache, global
        xor ebx, ebx
        xor ecx, ecx
        xor edx, edx
        call qdesc
        mov eax, 0x12               ; IOTLB, global
        call qdesc
        call qwait
        gcmd TE | QIE, TE, 2
        mov esi, msg_on
        call puts

        ; The fault event: vector 0x50 on APIC 0.
        mov dword [VTD + FEDATA], VEC_FAULT
        mov dword [VTD + FEADDR], LAPIC
        mov dword [VTD + FEUADDR], 0
        mov dword [VTD + FECTL], 0

; ---- 3: the function, sector 0 through the tables ----
        mov eax, VIRTIO_CFG
        call pci_read
        cmp eax, 0x10421af4
        check 3
        mov eax, VIRTIO_CFG + 0x20
        mov ebx, MBAR
        call pci_write
        mov eax, VIRTIO_CFG + 0x24
        xor ebx, ebx
        call pci_write
        mov eax, VIRTIO_CFG + 0x14
        mov ebx, XBAR
        call pci_write
        mov eax, VIRTIO_CFG + 0x04
        mov ebx, 0x0006             ; memory space, bus master
        call pci_write
        call virtio_init
        xor eax, eax
        mov ebx, DATA
        call submit
        call wait_used
        cmp byte [pa(HDR) + 16], 0
        check 3
        mov esi, msg_read
        call puts
        mov esi, PA
        call sum
        call put_hex32
        call newline

; ---- 4: an unmapped buffer ----
        sti
        xor eax, eax
        mov ebx, BAD
        call submit
        wait_set VTD + FSTS, PPF, 4
        wait_set irq_fault, 0xffffffff, 4
        ; The one request fails; the function goes on.
        call wait_used
        mov esi, msg_fault
        call puts
        mov eax, [VTD + FSTS]
        call put_hex8
        mov esi, msg_reason
        call puts
        mov eax, [VTD + FRCD + 12]
        call put_hex8
        mov esi, msg_source
        call puts
        mov eax, [VTD + FRCD + 8]
        call put_hex16
        mov esi, msg_event
        call puts
        mov eax, [last_vec]
        call put_hex8
        mov esi, msg_status
        call puts
        movzx eax, byte [MBAR + 20]
        call put_hex8
        mov esi, msg_request
        call puts
        movzx eax, byte [pa(HDR) + 16]
        call put_hex8
        call newline
        ; Clearing F leaves nothing pending.
        mov dword [VTD + FRCD + 12], 1 << 31
        mov eax, [VTD + FSTS]
        test eax, eax
        check 4

; ---- 5: interrupt remapping ----
        mov dword [IRT], 1 | (VEC_VIRTIO << 16) ; present, fixed, APIC 0
        mov dword [IRT + 4], 0
        mov dword [IRT + 8], DEVFN | (1 << 18)  ; only 00:04.0 may use it
        mov dword [IRT + 12], 0
        mov dword [VTD + IRTA], IRT | 3         ; 16 entries
        mov dword [VTD + IRTA + 4], 0
        gcmd TE | QIE | SIRTP, SIRTP, 5
        mov eax, 4                  ; interrupt entry cache, global
        xor ebx, ebx
        xor ecx, ecx
        xor edx, edx
        call qdesc
        call qwait
        gcmd TE | QIE | IRE, IRE, 5
        ; MSI-X entry 0: handle 0, no subhandle.
        mov dword [XBAR], LAPIC | (1 << 4)
        mov dword [XBAR + 4], 0
        mov dword [XBAR + 8], 0
        mov dword [XBAR + 12], 0
        call msix_enable
        call virtio_init
        mov dword [irq_virtio], 0
        xor eax, eax
        mov ebx, DATA
        call submit
        call wait_used
        wait_set irq_virtio, 0xffffffff, 5
        mov esi, msg_remap
        call puts
        mov eax, [last_vec]
        call put_hex8
        call newline

; ---- 6: a changed mapping, before and after its invalidation ----
        mov dword [L1], NEW_PAGE | 3
        mov eax, 1
        mov ebx, DATA
        call submit
        call wait_used
        mov esi, msg_stale
        call puts
        mov esi, PA
        call sum
        call put_hex32
        call newline
        mov eax, 0x32 | (1 << 16)   ; IOTLB, page, domain 1
        xor ebx, ebx
        mov ecx, DATA               ; address mask 0
        xor edx, edx
        call qdesc
        call qwait
        mov eax, 2
        mov ebx, DATA
        call submit
        call wait_used
        mov esi, msg_page
        call puts
        mov esi, NEW_PAGE
        call sum
        call put_hex32
        call newline

        debug_exit 0x10

fail:
        cli
        mov esi, msg_fail
        call puts
        movzx eax, bl
        call put_hex8
        call newline
        debug_exit 0x01

; ---- Invalidation queue ----

; Queues the descriptor eax:ebx (low half, low and high dwords),
; ecx:edx (high half) without moving the tail.
qdesc:
        push edi
        mov edi, [qtail]
        shl edi, 4
        add edi, QUEUE
        mov [edi], eax
        mov [edi + 4], ebx
        mov [edi + 8], ecx
        mov [edi + 12], edx
        mov edi, [qtail]
        inc edi
        and edi, 255
        mov [qtail], edi
        pop edi
        ret

; Queues a wait that writes a new token at STATUS, moves the tail and
; waits for the token.
qwait:
        inc dword [token]
        mov eax, 0x25               ; wait, status write
        mov ebx, [token]
        mov ecx, STATUS
        xor edx, edx
        call qdesc
        mov eax, [qtail]
        shl eax, 4
        mov [VTD + IQT], eax
        mov eax, [token]
        mov ecx, 0x4000000
.poll:  cmp [STATUS], eax
        je .done
        dec ecx
        jnz .poll
        mov bl, 0x20
        jmp fail
.done:  ret

; ---- The virtio function ----

; Resets the function and brings queue 0 up with QSIZE entries at their
; I/O addresses, MSI-X vector 0 for the queue and none for the
; configuration.
virtio_init:
        mov esi, MBAR
        mov byte [esi + 20], 0
        mov ecx, 0x4000000
.reset: cmp byte [esi + 20], 0
        je .ack
        dec ecx
        jnz .reset
        mov bl, 0x30
        jmp fail
.ack:   mov byte [esi + 20], 1
        mov byte [esi + 20], 3
        mov dword [esi + 8], 0
        mov dword [esi + 12], 0
        mov dword [esi + 8], 1
        mov dword [esi + 12], 3     ; VERSION_1, ACCESS_PLATFORM
        mov byte [esi + 20], 0x0b
        test byte [esi + 20], 0x08
        mov bl, 0x31
        jz fail
        mov word [esi + 22], 0
        cmp word [esi + 24], QSIZE
        mov bl, 0x32
        jb fail
        mov word [esi + 24], QSIZE
        mov word [esi + 26], 0
        cmp word [esi + 26], 0
        check 0x33
        mov word [esi + 16], 0xffff
        mov dword [esi + 32], DESC
        mov dword [esi + 36], 0
        mov dword [esi + 40], AVAIL
        mov dword [esi + 44], 0
        mov dword [esi + 48], USED
        mov dword [esi + 52], 0
        xor eax, eax
        mov edi, pa(AVAIL)
        mov ecx, 64
        rep stosd
        mov edi, pa(USED)
        mov ecx, 64
        rep stosd
        mov [avail_idx], eax
        mov word [esi + 28], 1
        mov byte [esi + 20], 0x0f
        ret

; A READ of sector eax into the 512 bytes at I/O address ebx: header,
; data and status in descriptors 0-2, head 0 published and notified.
submit:
        mov dword [pa(HDR)], 0      ; IN
        mov dword [pa(HDR) + 4], 0
        mov [pa(HDR) + 8], eax
        mov dword [pa(HDR) + 12], 0
        mov byte [pa(HDR) + 16], 0xee
        mov edi, pa(DESC)
        mov dword [edi], HDR
        mov dword [edi + 4], 0
        mov dword [edi + 8], 16
        mov word [edi + 12], 1      ; NEXT
        mov word [edi + 14], 1
        mov [edi + 16], ebx
        mov dword [edi + 20], 0
        mov dword [edi + 24], 512
        mov word [edi + 28], 3      ; NEXT, WRITE
        mov word [edi + 30], 2
        mov dword [edi + 32], HDR + 16
        mov dword [edi + 36], 0
        mov dword [edi + 40], 1
        mov word [edi + 44], 2      ; WRITE
        mov word [edi + 46], 0
        mov eax, [avail_idx]
        mov edx, eax
        and edx, QSIZE - 1
        mov word [pa(AVAIL) + 4 + edx * 2], 0
        inc eax
        mov [avail_idx], eax
        mov [pa(AVAIL) + 2], ax
        mov word [NOTIFY], 0
        ret

; Waits for the used index to reach the available one.
wait_used:
        mov eax, [avail_idx]
        mov ecx, 0x4000000
.poll:  cmp [pa(USED) + 2], ax
        je .done
        dec ecx
        jnz .poll
        mov bl, 0x34
        jmp fail
.done:  ret

; Turns MSI-X on in the function's capability.
msix_enable:
        mov eax, VIRTIO_CFG + 0x34
        call pci_read
        movzx esi, al
        mov edi, 48
.cap:   test esi, esi
        mov bl, 0x35
        jz fail
        mov eax, VIRTIO_CFG
        or eax, esi
        call pci_read
        cmp al, 0x11
        je .found
        movzx esi, ah
        dec edi
        jnz .cap
        jmp fail
.found: mov ebx, eax
        or ebx, 1 << 31
        mov eax, VIRTIO_CFG
        or eax, esi
        call pci_write
        ret

; ---- Helpers ----

pci_read:
        mov dx, 0xcf8
        out dx, eax
        mov dx, 0xcfc
        in eax, dx
        ret

pci_write:
        mov dx, 0xcf8
        out dx, eax
        mov dx, 0xcfc
        mov eax, ebx
        out dx, eax
        ret

; The byte sum of the 512 bytes at esi into eax.
sum:
        xor eax, eax
        xor edx, edx
        mov ecx, 512
.byte:  mov dl, [esi]
        add eax, edx
        inc esi
        loop .byte
        ret

; The zero-ended text at cs:esi.
puts:   mov al, [cs:esi]
        test al, al
        jz .end
        out debugcon, al
        inc esi
        jmp puts
.end:   ret

newline:
        mov al, 10
        out debugcon, al
        ret

put_hex32:
        push eax
        shr eax, 16
        call put_hex16
        pop eax
        ; fall through
put_hex16:
        push eax
        shr eax, 8
        call put_hex8
        pop eax
        ; fall through
put_hex8:
        push eax
        shr al, 4
        call put_digit
        pop eax
        push eax
        call put_digit
        pop eax
        ret

define_put_digit

; ---- Interrupts ----

; Counts one interrupt of vector %2 in %1.
%macro counting_isr 2
        push eax
        inc dword [%1]
        mov dword [last_vec], %2
        mov dword [LAPIC + LAPIC_EOI], 0
        pop eax
        iret
%endmacro

isr_virtio:
        counting_isr irq_virtio, VEC_VIRTIO
isr_fault:
        counting_isr irq_fault, VEC_FAULT
isr_stray:
        mov dword [LAPIC + LAPIC_EOI], 0
        iret
isr_exception:
        mov bl, 0xee
        jmp fail

msg_ver:    db "VER ", 0
msg_cap:    db "CAP ", 0
msg_ecap:   db "ECAP ", 0
msg_on:     db "vt-d on", 10, 0
msg_read:   db "read sum ", 0
msg_fault:  db "fault ", 0
msg_reason: db " reason ", 0
msg_source: db " source ", 0
msg_event:  db " event ", 0
msg_status: db " status ", 0
msg_request: db " request ", 0
msg_remap:  db "remap vector ", 0
msg_stale:  db "stale sum ", 0
msg_page:   db "page sum ", 0
msg_fail:   db "FAIL ", 0

        align 8
gdt:    dq 0
        dw 0xffff, IMAGE & 0xffff   ; 0x08: code, base 0xf0000, 64 KiB
        db IMAGE >> 16, 0x9a, 0x40, 0
        dq 0x00cf92000000ffff       ; 0x10: flat data
gdt_end:
gdt_desc:
        dw gdt_end - gdt - 1
        dd IMAGE + gdt

%macro gate 1
        dw %1, SEL_CODE, 0x8e00, 0
%endmacro

        align 8
idt:
%assign v 0
%rep 256
%if v == VEC_VIRTIO
        gate isr_virtio
%elif v == VEC_FAULT
        gate isr_fault
%elif v < 32
        gate isr_exception
%else
        gate isr_stray
%endif
%assign v v + 1
%endrep
idt_end:
idt_desc:
        dw idt_end - idt - 1
        dd IMAGE + idt

bits 16
        reset_vector
