; SYSENTER from ring 3 and SYSEXIT back, with SYSENTER_CS = CODE0.
; Reports: in ring 0: CS, SS, ESP, IF; back in ring 3: CS, SS, ESP, EIP
; reached.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

start:
    mov ecx, 0x174
    xor edx, edx
    mov eax, CODE0
    wrmsr
    mov ecx, 0x175
    mov eax, STACK0 - 0x100
    wrmsr
    mov ecx, 0x176
    mov eax, kernel
    wrmsr
    TO_RING3 ring3

ring3:
    sti
    sysenter
    EXIT 1

kernel:
    mov eax, cs
    REPORT eax
    mov eax, ss
    REPORT eax
    mov eax, esp
    REPORT eax
    pushfd
    pop eax
    and eax, 0x200
    REPORT eax
    mov ecx, STACK3 - 0x10
    mov edx, user_again
    sysexit

user_again:
    mov eax, cs
    REPORT eax
    mov eax, ss
    REPORT eax
    mov eax, esp
    REPORT eax
    REPORT 0x5e
    EXIT 0

    SYS_TABLES
