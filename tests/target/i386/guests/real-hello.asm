; The smallest guest: real mode, reports 0x1234 and CS, ends with status 0.
; Loaded at 0x10000, entered at 1000:0000.
%include "x86-guest.inc"
bits 16
org 0
start:
    REPORT 0x1234
    mov ax, cs
    movzx eax, ax
    REPORT eax
    EXIT 0
