; Protected mode with a GDT and an IDT of its own: #UD and #GP reach their
; handlers with the frame of the faulting instruction; the handlers resume
; after it.  Reports: 1 (in 32-bit mode), then per fault the vector, the
; error code (#GP only), the frame's EIP minus the faulting instruction's
; address and the frame's CS; finally the CPL-0 stack pointer after the
; last IRET minus 0x9000.
%include "x86-guest.inc"
%include "x86-pm.inc"
bits 16
org GUEST_ORG
    ENTER_PM32 start32

bits 32
start32:
    PM32_SEGMENTS
    IDT_GATE 6, ud_handler
    IDT_GATE 13, gp_handler
    lidt [idt_desc]
    REPORT 1

    mov dword [resume], after_ud
    mov dword [fault_at], ud_at
ud_at:
    ud2
after_ud:
    ; A selector beyond the GDT limit: #GP with the selector as error code.
    mov dword [resume], after_gp
    mov dword [fault_at], gp_at
    mov ax, 0x1233
gp_at:
    mov ds, ax
after_gp:
    mov eax, esp
    sub eax, 0x9000
    REPORT eax
    EXIT 0

ud_handler:
    REPORT 6
    mov eax, [esp]
    sub eax, [fault_at]
    REPORT eax
    REPORT [esp + 4 + 4]
    mov eax, [resume]
    mov [esp], eax
    iretd

gp_handler:
    REPORT 13
    REPORT [esp + 4]
    mov eax, [esp + 4]
    sub eax, [fault_at]
    REPORT eax
    REPORT [esp + 4 + 8]
    add esp, 4
    mov eax, [resume]
    mov [esp], eax
    iretd

resume: dd 0
fault_at: dd 0
    GDT_TABLE
    IDT_TABLE
