; A call gate from ring 3 into ring 0 with two parameters, the far return
; that releases them, and a far jump that may not enter ring 0.
; Reports: 1; in the gate's target: CS, the return EIP minus after_call,
; the caller's CS, the two parameters as they lie on the new stack, the
; caller's ESP minus the saved one, the caller's SS, ESP minus STACK0;
; back in ring 3: ESP minus the saved one (the parameters released), the
; CPL; the #GP of the far jump: 13, its error code, its EIP minus jmp_at,
; its CS.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

start:
    SET_GATE 13, gp_handler, 0x8e
    SET_GDT_GATE SLOT1, CODE0, gate_target, 0xec, 2
    REPORT 1
    TO_RING3 ring3

ring3:
    push dword 0x11111111
    push dword 0x22222222
    mov [saved_esp3], esp
    call dword (SLOT1 | 3):0
after_call:
    mov eax, esp
    sub eax, [saved_esp3]
    REPORT eax
    mov eax, cs
    and eax, 3
    REPORT eax
jmp_at:
    jmp dword CODE0:jmp_at
    EXIT 1

gate_target:
    mov ebp, esp
    mov eax, cs
    REPORT eax
    mov eax, [ebp]
    sub eax, after_call
    REPORT eax
    REPORT [ebp + 4]
    REPORT [ebp + 8]
    REPORT [ebp + 12]
    mov eax, [ebp + 16]
    sub eax, [saved_esp3]
    REPORT eax
    REPORT [ebp + 20]
    mov eax, STACK0
    sub eax, ebp
    REPORT eax
    retf 8

gp_handler:
    mov ebp, esp
    REPORT 13
    REPORT [ebp]
    mov eax, [ebp + 4]
    sub eax, jmp_at
    REPORT eax
    REPORT [ebp + 8]
    EXIT 0

saved_esp3: dd 0
    SYS_TABLES
