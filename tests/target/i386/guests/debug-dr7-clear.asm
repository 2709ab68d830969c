; An instruction breakpoint of DR0 that the #DB handler disarms by
; clearing DR7: the instruction then runs, and a second pass over it raises
; nothing.  Reports: 1, DR6 AND 0x400f (B0), the frame's EIP minus the
; breakpoint's address; then 2 after the second pass.
%include "x86-guest.inc"
%include "x86-pm.inc"
bits 16
org GUEST_ORG
    ENTER_PM32 start32

bits 32
start32:
    PM32_SEGMENTS
    IDT_GATE 1, db_handler
    lidt [idt_desc]

    mov ebx, 2
    mov dword [expect], bp_insn
    mov eax, bp_insn
    mov dr0, eax
    mov eax, 0x1                ; L0, execute, one byte
    mov dr7, eax
bp_insn:
    nop
    dec ebx
    jnz bp_insn
    REPORT 2
    EXIT 0

db_handler:
    REPORT 1
    push eax
    mov eax, dr6
    and eax, 0x400f
    REPORT eax
    mov eax, [esp + 4]
    sub eax, [expect]
    REPORT eax
    ; Disarm the breakpoint; a fresh DR6.
    xor eax, eax
    mov dr7, eax
    mov dr6, eax
    pop eax
    iretd

expect: dd 0
    GDT_TABLE
    IDT_TABLE
