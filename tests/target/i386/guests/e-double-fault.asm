; A #GP whose IDT entry is empty: entering it raises #GP(13 * 8 + 2) in
; turn, which makes a double fault with error code 0.  Reports: 1, 8, the error code,
; STACK0 minus ESP (EFLAGS, CS, EIP and the error code).
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

start:
    SET_GATE 8, df_handler, 0x8e
    REPORT 1
    mov ax, 0x1233
    mov ds, ax
    EXIT 1

df_handler:
    mov ebp, esp
    REPORT 8
    REPORT [ebp]
    mov eax, STACK0
    sub eax, ebp
    REPORT eax
    EXIT 0

    SYS_TABLES
