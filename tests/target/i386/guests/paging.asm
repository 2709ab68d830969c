; 32-bit paging with 4 KiB pages: identity for the first 4 MiB, and linear
; 0x400000-0x401fff on physical 0x300000 (read-write) and 0x301000
; (read-only, enforced at CPL 0 by CR0.WP).  Reports: the word written
; through the alias read back physically; the accessed and dirty bits of
; its entry; then for a write to the read-only page and for a read of an
; absent page: 14, the error code and CR2.
%include "x86-guest.inc"
%include "x86-pm.inc"
%define PD   0x20000
%define PT0  0x21000
%define PT1  0x22000
bits 16
org GUEST_ORG
    ENTER_PM32 start32

bits 32
start32:
    PM32_SEGMENTS
    IDT_GATE 14, pf_handler
    lidt [idt_desc]

    ; Page tables: zero the three pages, then fill them in.
    mov edi, PD
    xor eax, eax
    mov ecx, 3 * 1024
    cld
    rep stosd
    mov edi, PT0
    mov eax, 0x003
    mov ecx, 1024
.identity:
    mov [edi], eax
    add edi, 4
    add eax, 0x1000
    dec ecx
    jnz .identity
    mov dword [PD + 0], PT0 | 3
    mov dword [PD + 4], PT1 | 3
    mov dword [PT1 + 0], 0x300000 | 3
    mov dword [PT1 + 4], 0x301000 | 1

    mov eax, PD
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80010000          ; PG and WP
    mov cr0, eax
    jmp .paged
.paged:
    mov dword [0x400000], 0xcafe0001
    REPORT [0x300000]
    mov eax, [PT1]
    and eax, 0x60
    REPORT eax

    mov dword [resume], after_write
    mov dword [0x401000], 1
after_write:
    mov dword [resume], after_read
    mov eax, [0x402000]
after_read:
    EXIT 0

pf_handler:
    REPORT 14
    REPORT [esp + 4]
    push eax
    mov eax, cr2
    REPORT eax
    pop eax
    add esp, 4
    push eax
    mov eax, [resume]
    mov [esp + 4], eax
    pop eax
    iretd

resume: dd 0
    GDT_TABLE
    IDT_TABLE
