; Debug exceptions: a single-step trap after the instruction that follows
; the POPF setting TF, and an instruction breakpoint of DR0, which the
; handler steps over by resuming with RF set (the breakpoint stays armed).
; Reports per #DB: 1, DR6 AND 0x400f (BS, B0-B3), the frame's EIP minus
; the address expected (after the stepped instruction; at the breakpoint).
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

    mov dword [expect], step_after
    pushfd
    or dword [esp], 0x100
    popfd
    nop                         ; the trap comes after this one
step_after:
    nop

    mov dword [expect], bp_insn
    mov eax, bp_insn
    mov dr0, eax
    mov eax, 0x1                ; L0, execute, one byte
    mov dr7, eax
bp_insn:
    nop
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
    ; Resume without the trap flag, over the breakpoint; a fresh DR6.
    and dword [esp + 12], ~0x100
    or dword [esp + 12], 0x10000
    xor eax, eax
    mov dr6, eax
    pop eax
    iretd

expect: dd 0
    GDT_TABLE
    IDT_TABLE
