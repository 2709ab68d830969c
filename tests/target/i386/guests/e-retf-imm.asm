; RET far with a 16-bit immediate releases an unsigned count of bytes:
; CA 00 80 adds 0x8000, in real mode and in protected mode.
; Reports: SP after the real-mode RETF; ESP after the protected-mode one
; minus the ESP before its pushes.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    mov ax, 0
    mov ss, ax
    mov sp, 0x7000
    push cs
    push word real_back - $$
    retf 0x8000
real_back:
    movzx eax, sp
    REPORT eax
    SYS_ENTER start

start:
    mov esp, 0x2000
    mov ebx, esp
    push dword CODE0
    push dword pm_back
    retf 0x8000
pm_back:
    mov eax, esp
    sub eax, ebx
    REPORT eax
    EXIT 0

    SYS_TABLES
