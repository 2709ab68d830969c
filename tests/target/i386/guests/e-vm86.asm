; Virtual-8086 mode: an IRET from ring 0 enters it; INT 0x30 through a
; DPL-3 gate leaves it for ring 0 with the whole frame on the ring-0
; stack and the data segments null; IRET returns; a privileged
; instruction raises #GP(0).
; Reports: 1; in VM86: CS; in the INT 0x30 handler: IP minus the
; instruction after INT, CS, VM of the pushed EFLAGS, SP, SS, ES, DS, FS,
; GS, DS now, VM now, STACK0 minus ESP; back in VM86: DS; the #GP: 13, its
; error code, its CS, VM of its EFLAGS.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

%define VM86_SS 0x0a00
%define VM86_SP 0x0800
%define VM86_DS 0x2000

start:
    SET_GATE 13, gp_handler, 0x8e
    SET_GATE 0x30, int30_handler, 0xee
    REPORT 1
    push dword 0x5000           ; GS
    push dword 0x4000           ; FS
    push dword VM86_DS          ; DS
    push dword 0x3000           ; ES
    push dword VM86_SS
    push dword VM86_SP
    push dword 0x23002          ; VM, IOPL 3
    push dword SYS_ORG >> 4     ; CS
    push dword vm86_code - $$
    iretd

bits 16
vm86_code:
    mov ax, cs
    movzx eax, ax
    REPORT eax
    int 0x30
after_int:
    mov ax, ds
    movzx eax, ax
    REPORT eax
    mov eax, cr0
    EXIT 1

bits 32
int30_handler:
    mov ebp, esp
    mov eax, [ebp]
    sub eax, after_int - $$
    REPORT eax
    REPORT [ebp + 4]
    mov eax, [ebp + 8]
    and eax, 0x20000
    REPORT eax
    REPORT [ebp + 12]
    REPORT [ebp + 16]
    REPORT [ebp + 20]
    REPORT [ebp + 24]
    REPORT [ebp + 28]
    REPORT [ebp + 32]
    mov ax, ds
    movzx eax, ax
    REPORT eax
    pushfd
    pop eax
    and eax, 0x20000
    REPORT eax
    mov eax, STACK0
    sub eax, esp
    REPORT eax
    iretd

gp_handler:
    mov ebp, esp
    REPORT 13
    REPORT [ebp]
    REPORT [ebp + 8]
    mov eax, [ebp + 12]
    and eax, 0x20000
    REPORT eax
    EXIT 0

    SYS_TABLES
