; The host side of the instruction oracle: two trampolines that run a snippet
; of guest code on the host CPU with registers and flags loaded from a
; control block and save them after.  oracle-native.cc copies the code
; between x86_oracle_tramp_start and x86_oracle_tramp_end to the start of
; a region below 4 GiB (aligned to its 64 KiB) laid out as:
;   0x0000 this code           0x1000 the control block (offsets below)
;   0x2000 the snippet, followed by RET
;   0x3000-0x7000 the stack of 32-bit runs     0x8000 the data area
; Everything is addressed relative to the region, so the copy runs
; wherever the region lies.  Called as void entry(uint8_t *region).

%define CB          0x1000
%define IN_REGS     (CB + 0x00)     ; eax ecx edx ebx esp ebp esi edi
%define IN_FLAGS    (CB + 0x20)
%define OUT_REGS    (CB + 0x40)
%define OUT_FLAGS   (CB + 0x60)
%define SAVED_RSP   (CB + 0x68)
%define SAVED_DS    (CB + 0x70)
%define SAVED_ES    (CB + 0x72)
%define SNIPPET     0x2000
%define STACK_TOP   0x7000

%define CODE16_SEL  0x0f            ; LDT entry 1, RPL 3
%define USER32_CS   0x23
%define USER_DS     0x2b
%define USER64_CS   0x33

section .rodata
align 16
global x86_oracle_tramp_start
global x86_oracle_tramp_end
global x86_oracle_entry64_offset
global x86_oracle_entry32_offset
global x86_oracle_entry16_offset

x86_oracle_tramp_start:

; The snippet as 64-bit code: its registers are the low halves of RAX..RDI
; (upper halves zero on entry); it must not use RSP, R8-R15 or the stack.
bits 64
entry64:
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    mov r11, rdi
    mov eax, [r11 + IN_FLAGS]
    push rax
    mov eax, [r11 + IN_REGS + 0]
    mov ecx, [r11 + IN_REGS + 4]
    mov edx, [r11 + IN_REGS + 8]
    mov ebx, [r11 + IN_REGS + 12]
    mov ebp, [r11 + IN_REGS + 20]
    mov esi, [r11 + IN_REGS + 24]
    mov edi, [r11 + IN_REGS + 28]
    popfq
    call x86_oracle_tramp_start + SNIPPET
    pushfq
    mov [r11 + OUT_REGS + 0], eax
    mov [r11 + OUT_REGS + 4], ecx
    mov [r11 + OUT_REGS + 8], edx
    mov [r11 + OUT_REGS + 12], ebx
    mov [r11 + OUT_REGS + 20], ebp
    mov [r11 + OUT_REGS + 24], esi
    mov [r11 + OUT_REGS + 28], edi
    pop rax
    mov [r11 + OUT_FLAGS], eax
    cld
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret

; The snippet as 32-bit code in the kernel's 32-bit user code segment: a
; far return switches to it, a far return back.  ESP at the snippet's
; start is region + STACK_TOP - 8 (its return address there).
entry32:
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    mov [rdi + SAVED_RSP], rsp
    mov [rdi + SAVED_DS], ds
    mov [rdi + SAVED_ES], es
    lea rsp, [rdi + STACK_TOP - 16]
    lea rax, [rel compat]
    mov dword [rsp + 8], USER32_CS
    mov [rsp], rax
    o64 retf

bits 32
compat:
    ; ESP = region + STACK_TOP.  A 64-bit process may run with null DS and
    ; ES, which 32-bit code cannot use.
    mov ax, USER_DS
    mov ds, ax
    mov es, ax
    mov ebx, esp
    sub ebx, STACK_TOP
    push ebx
    push dword [ebx + IN_FLAGS]
    mov eax, [ebx + IN_REGS + 0]
    mov ecx, [ebx + IN_REGS + 4]
    mov edx, [ebx + IN_REGS + 8]
    mov ebp, [ebx + IN_REGS + 20]
    mov esi, [ebx + IN_REGS + 24]
    mov edi, [ebx + IN_REGS + 28]
    mov ebx, [ebx + IN_REGS + 12]
    popfd
    call x86_oracle_tramp_start + SNIPPET
    pushfd
    ; [esp] the flags, [esp + 4] the region.
    xchg ebx, [esp + 4]
    mov [ebx + OUT_REGS + 0], eax
    mov [ebx + OUT_REGS + 4], ecx
    mov [ebx + OUT_REGS + 8], edx
    mov [ebx + OUT_REGS + 16], esp
    mov [ebx + OUT_REGS + 20], ebp
    mov [ebx + OUT_REGS + 24], esi
    mov [ebx + OUT_REGS + 28], edi
    pop eax
    mov [ebx + OUT_FLAGS], eax
    pop eax
    mov [ebx + OUT_REGS + 12], eax
    cld
    lea eax, [ebx + (back64 - x86_oracle_tramp_start)]
    push dword USER64_CS
    push eax
    retf

; The snippet as 16-bit code: a far call from 32-bit code into the 16-bit
; code segment of the process's LDT (entry 1, base the region), which
; returns with a 32-bit far return (66 CB).  ESP at the snippet's start is
; region + STACK_TOP - 20.
bits 64
entry16:
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    mov [rdi + SAVED_RSP], rsp
    mov [rdi + SAVED_DS], ds
    mov [rdi + SAVED_ES], es
    lea rsp, [rdi + STACK_TOP - 16]
    lea rax, [rel compat16]
    mov dword [rsp + 8], USER32_CS
    mov [rsp], rax
    o64 retf

bits 32
compat16:
    mov ax, USER_DS
    mov ds, ax
    mov es, ax
    mov ebx, esp
    sub ebx, STACK_TOP
    push ebx
    push dword CODE16_SEL
    push dword SNIPPET
    push dword [ebx + IN_FLAGS]
    mov eax, [ebx + IN_REGS + 0]
    mov ecx, [ebx + IN_REGS + 4]
    mov edx, [ebx + IN_REGS + 8]
    mov ebp, [ebx + IN_REGS + 20]
    mov esi, [ebx + IN_REGS + 24]
    mov edi, [ebx + IN_REGS + 28]
    mov ebx, [ebx + IN_REGS + 12]
    popfd
    call far [esp]
    pushfd
    ; [esp] the flags, [esp + 4] the far pointer, [esp + 12] the region.
    xchg ebx, [esp + 12]
    mov [ebx + OUT_REGS + 0], eax
    mov [ebx + OUT_REGS + 4], ecx
    mov [ebx + OUT_REGS + 8], edx
    lea eax, [esp - 4]
    mov [ebx + OUT_REGS + 16], eax
    mov [ebx + OUT_REGS + 20], ebp
    mov [ebx + OUT_REGS + 24], esi
    mov [ebx + OUT_REGS + 28], edi
    pop eax
    mov [ebx + OUT_FLAGS], eax
    add esp, 8
    pop eax
    mov [ebx + OUT_REGS + 12], eax
    cld
    lea eax, [ebx + (back64 - x86_oracle_tramp_start)]
    push dword USER64_CS
    push eax
    retf

bits 64
back64:
    ; The upper halves of the registers are undefined after 32-bit code.
    mov ebx, ebx
    mov ds, [rbx + SAVED_DS]
    mov es, [rbx + SAVED_ES]
    mov rsp, [rbx + SAVED_RSP]
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret

x86_oracle_tramp_end:

align 4
x86_oracle_entry64_offset: dd entry64 - x86_oracle_tramp_start
x86_oracle_entry32_offset: dd entry32 - x86_oracle_tramp_start
x86_oracle_entry16_offset: dd entry16 - x86_oracle_tramp_start

section .note.GNU-stack noalloc noexec nowrite progbits
