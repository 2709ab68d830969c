; An external interrupt pending while IF is clear is taken after STI only
; once the instruction after STI has run.  The test raises the request
; (vector 0x30) before the guest starts.  Reports: 1; in the handler: the
; frame's EIP minus after_shadow, EBX (set by the shadowed instruction),
; the frame's CS.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

start:
    SET_GATE 0x30, irq_handler, 0x8e
    REPORT 1
    xor ebx, ebx
    sti
    mov ebx, 1
after_shadow:
    mov ebx, 2
    EXIT 1

irq_handler:
    mov ebp, esp
    mov eax, [ebp]
    sub eax, after_shadow
    REPORT eax
    REPORT ebx
    REPORT [ebp + 4]
    EXIT 0

    SYS_TABLES
