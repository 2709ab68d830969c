; Neither #GP nor #DF has a gate: the fault while entering the double
; fault's handler is a triple fault, which resets the machine.
; Reports: 1.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

start:
    REPORT 1
    mov ax, 0x1233
    mov ds, ax
    EXIT 1

    SYS_TABLES
