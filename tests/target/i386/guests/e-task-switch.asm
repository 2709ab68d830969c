; Task switches: a far CALL to a TSS nests the new task (back link, NT,
; both busy), its IRET returns (the registers of the first task back, the
; second task available again, its EFLAGS saved without NT); then a #GP
; through a task gate reaches the second task with the error code on its
; stack.  Reports: 1; in task 2: 2, NT, the back link; in task 1: EAX kept,
; the access bytes of TSS2 and TSS1 (LAR), NT, CR0.TS, NT in TSS2's saved
; EFLAGS; in task 2 from the #GP: the error code, STACK_TASK2 minus ESP,
; the back link.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

%macro TASK2_AT 1
    mov dword [tss2 + 0x20], %1
    mov dword [tss2 + 0x24], 0x3002
    mov dword [tss2 + 0x38], STACK_TASK2
    mov word [tss2 + 0x48], DATA0
    mov word [tss2 + 0x4c], CODE0
    mov word [tss2 + 0x50], DATA0
    mov word [tss2 + 0x54], DATA0
%endmacro

start:
    TASK2_AT task2
    REPORT 1
    mov eax, 0x1234
    call dword TSS2:0
    REPORT eax
    mov ax, TSS2
    lar eax, ax
    shr eax, 8
    and eax, 0xff
    REPORT eax
    mov ax, TSS1
    lar eax, ax
    shr eax, 8
    and eax, 0xff
    REPORT eax
    pushfd
    pop eax
    and eax, 0x4000
    REPORT eax
    mov eax, cr0
    and eax, 8
    REPORT eax
    mov eax, [tss2 + 0x24]
    and eax, 0x4000
    REPORT eax

    ; #GP through a task gate.
    TASK2_AT gp_task
    mov word [idt + 13 * 8 + 2], TSS2
    mov byte [idt + 13 * 8 + 5], 0x85
    mov ax, 0x1233
    mov ds, ax
    EXIT 1

task2:
    REPORT 2
    pushfd
    pop eax
    and eax, 0x4000
    REPORT eax
    movzx eax, word [tss2]
    REPORT eax
    mov eax, 0x5678
    iretd
    EXIT 2

gp_task:
    mov ebp, esp
    REPORT [ebp]
    mov eax, STACK_TASK2
    sub eax, esp
    REPORT eax
    movzx eax, word [tss2]
    REPORT eax
    EXIT 0

    SYS_TABLES
