; A 64 KiB BIOS image for the ISA-only PC run with a CPU model that has a
; local APIC: the bootstrap processor sends INIT to itself, once through
; the interrupt command register and once as an MSI write, and each time
; starts again at the reset vector.  RAM survives INIT, so a word at 0x500
; tells the runs apart.  Before the first INIT it gives its APIC the ID 7,
; the task priority 0x30 and the software enable, loads the x87 control
; word 0x027f and the MTRR default type 0xc06, and clears CR0.CD and NW.
; Reports over the debug console (port 0xe9), one item a check:
;   "I"  back at the reset vector after the INIT through the ICR;
;   "D"  EDX holds the reset signature (CPUID 1 EAX) again;
;   "C"  CR0 is 0x60000010 again;
;   "X"  the x87 control word is still 0x027f;
;   "T"  the MTRR default type is still 0xc06;
;   "B"  the APIC base MSR is still 0xfee00900 (bootstrap, enabled);
;   "L"  the APIC still has ID 7, its task priority is 0 again, the
;        spurious-vector register 0xff and the timer entry masked;
;   "M"  back at the reset vector after the INIT message;
; a letter in lower case marks a check that failed; "!" marks an INIT that
; did not restart the CPU.  Then "\n" and value 0x10 at the debug-exit port
; 0x501 (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

apic    equ 0xfee00000
stage   equ 0x500               ; RAM (segment 0): 0 at power-up
stage_icr equ 0x4e31            ; after the INIT through the ICR
stage_msi equ 0x4e32            ; after the INIT message

%macro report 2                 ; condition code for a pass, letter
        mov al, %2
        j%1 %%ok
        or al, 0x20
%%ok:   out debugcon, al
%endmacro

start:
        mov esi, edx            ; the reset signature
        bios_entry
        mov ds, ax
        cmp word [stage], stage_icr
        je after_icr
        cmp word [stage], stage_msi
        je after_msi

; ---- power-up: state for INIT to reset or keep, then INIT ----
        call big_real
        mov dword [fs:ebx + 0x20], 0x07000000  ; ID 7
        mov dword [fs:ebx + 0x80], 0x30        ; task priority
        mov dword [fs:ebx + 0xf0], 0x1ff       ; software enable
        fninit
        fldcw [cs:control_word]
        mov ecx, 0x2ff                          ; MTRR default type
        mov eax, 0xc06
        xor edx, edx
        wrmsr
        mov eax, cr0
        and eax, 0x9fffffff                     ; CD and NW off
        mov cr0, eax
        mov word [stage], stage_icr
        mov dword [fs:ebx + 0x310], 0x07000000  ; physical destination 7
        mov dword [fs:ebx + 0x300], 0x4500      ; INIT, assert, edge
        jmp not_restarted

; ---- after the INIT through the ICR ----
after_icr:
        mov al, 'I'
        out debugcon, al
        mov edi, cr0                            ; before big_real sets PE
        mov eax, 1
        cpuid
        cmp eax, esi
        report e, 'D'
        cmp edi, 0x60000010
        report e, 'C'
        fnstcw [control_seen]
        cmp word [control_seen], 0x027f
        report e, 'X'
        mov ecx, 0x2ff
        rdmsr
        cmp eax, 0xc06
        report e, 'T'
        mov ecx, 0x1b                           ; APIC base
        rdmsr
        cmp eax, 0xfee00900
        report e, 'B'
        call big_real
        cmp dword [fs:ebx + 0x20], 0x07000000
        jne .l_bad
        cmp dword [fs:ebx + 0x80], 0
        jne .l_bad
        cmp dword [fs:ebx + 0xf0], 0xff
        jne .l_bad
        cmp dword [fs:ebx + 0x320], 0x10000
.l_bad: report e, 'L'
        ; An MSI write for destination 7 (address bits 12-19), delivery
        ; mode INIT (data bits 8-10).
        mov word [stage], stage_msi
        mov dword [fs:ebx + 0x7000], 0x500
        jmp not_restarted

; ---- after the INIT message ----
after_msi:
        mov al, 'M'
        out debugcon, al
        mov al, 10
        out debugcon, al
        debug_exit 0x10

; An INIT that left the CPU running: a bounded wait, then the failure.
not_restarted:
        mov ecx, 10000000
.wait:  dec ecx
        jnz .wait
        mov al, '!'
        out debugcon, al
        mov al, 10
        out debugcon, al
        debug_exit 0x11

; Big real mode; leaves ebx = the APIC window.
big_real:
        flat_fs
        mov ebx, apic
        ret

control_word:
        dw 0x027f
control_seen equ 0x502          ; RAM (segment 0)

        define_flat_gdt

        reset_vector
