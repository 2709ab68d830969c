; 16-bit gates whose descriptors carry garbage in the upper offset word: an
; interrupt gate (INT 0x30), a trap gate (#UD) and a DPL-3 call gate from
; ring 3, all into a code segment based at the image (SEG16), where the
; handlers' offsets fit in 16 bits.  The processor takes only the low word
; of a 16-bit gate's offset.
; Reports: per handler its vector (the call gate: 4), CS, and the pushed
; IP minus the return point's offset in SEG16; the call gate's handler
; then the caller's CS and SS from its frame and STACK0 minus ESP.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

%define SEG16 SLOT2
%define OFF(x) ((x) - $$)

start:
    SET_DESC SEG16, SYS_ORG, 0xfffff, 0x9a, 0xc
    SET_GATE_TO 0x30, SEG16, 0xdead0000 + OFF(int_gate16), 0x86
    SET_GATE_TO 6, SEG16, 0xbeef0000 + OFF(trap_gate16), 0x87
    SET_GDT_GATE SLOT1, SEG16, 0xcafe0000 + OFF(call_gate16), 0xe4, 0
    int 0x30
after_int:
    EXIT 1
back_from_int:
ud_at:
    ud2
    EXIT 2
back_from_ud:
    TO_RING3 ring3

ring3:
    call dword (SLOT1 | 3):0
after_call:
    EXIT 3

int_gate16:
    mov ebp, esp
    REPORT 0x30
    mov eax, cs
    REPORT eax
    movzx eax, word [ebp]
    sub eax, OFF(after_int)
    REPORT eax
    add esp, 6
    jmp dword CODE0:back_from_int

trap_gate16:
    mov ebp, esp
    REPORT 6
    mov eax, cs
    REPORT eax
    movzx eax, word [ebp]
    sub eax, OFF(ud_at)
    REPORT eax
    add esp, 6
    jmp dword CODE0:back_from_ud

call_gate16:
    mov ebp, esp
    REPORT 4
    mov eax, cs
    REPORT eax
    movzx eax, word [ebp]
    sub eax, OFF(after_call)
    REPORT eax
    movzx eax, word [ebp + 2]
    REPORT eax
    movzx eax, word [ebp + 6]
    REPORT eax
    mov eax, STACK0
    sub eax, ebp
    REPORT eax
    EXIT 0

    SYS_TABLES
