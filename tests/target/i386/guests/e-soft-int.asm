; Software interrupts from ring 3: through a DPL-3 trap gate into ring 0
; (IF kept, the frame on the ring-0 stack), and through a DPL-0 gate,
; which raises #GP(vector * 8 + 2) instead.
; Reports: in the INT 0x31 handler: CPL, EIP minus after_31, SS, IF of
; EFLAGS now, STACK0 minus ESP; back in ring 3: CPL; the #GP: 13, its
; error code, its EIP minus int30_at.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

start:
    SET_GATE 13, gp_handler, 0x8e
    SET_GATE 0x30, h30, 0x8f
    SET_GATE 0x31, h31, 0xef
    TO_RING3 ring3

ring3:
    sti
    int 0x31
after_31:
    mov eax, cs
    and eax, 3
    REPORT eax
int30_at:
    int 0x30
    EXIT 1

h31:
    mov ebp, esp
    mov eax, cs
    and eax, 3
    REPORT eax
    mov eax, [ebp]
    sub eax, after_31
    REPORT eax
    REPORT [ebp + 16]
    pushfd
    pop eax
    and eax, 0x200
    REPORT eax
    mov eax, STACK0
    sub eax, ebp
    REPORT eax
    iretd

h30:
    EXIT 2

gp_handler:
    mov ebp, esp
    REPORT 13
    REPORT [ebp]
    mov eax, [ebp + 4]
    sub eax, int30_at
    REPORT eax
    EXIT 0

    SYS_TABLES
