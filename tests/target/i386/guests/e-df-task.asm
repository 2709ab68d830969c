; A page fault whose delivery faults again (the ring-0 stack lies on a
; page that is not present) is a double fault; its gate is a task gate, so
; the handler runs on a stack of its own.  Reports: 1 (paging on); in the
; double-fault task: the error code, CR2 (the stack slot that faulted),
; the back link; then the interrupted task's EIP minus fault_at.
%include "x86-guest.inc"
%include "e-system.inc"
bits 16
org SYS_ORG
    SYS_ENTER start

%define PAGE_DIR 0x20000

start:
    ; One 4 MiB page at 0, nothing above it.
    mov edi, PAGE_DIR
    mov ecx, 1024
    xor eax, eax
    rep stosd
    mov dword [PAGE_DIR], 0x83
    mov eax, cr4
    or eax, 0x10                ; PSE
    mov cr4, eax
    mov eax, PAGE_DIR
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
    REPORT 1

    ; The double-fault task.
    mov dword [tss2 + 0x1c], PAGE_DIR
    mov dword [tss2 + 0x20], df_task
    mov dword [tss2 + 0x24], 0x2
    mov dword [tss2 + 0x38], STACK_TASK2
    mov word [tss2 + 0x48], DATA0
    mov word [tss2 + 0x4c], CODE0
    mov word [tss2 + 0x50], DATA0
    mov word [tss2 + 0x54], DATA0
    mov word [idt + 8 * 8 + 2], TSS2
    mov byte [idt + 8 * 8 + 5], 0x85
    SET_GATE 14, pf_handler, 0x8e

    mov esp, 0x400010           ; the ring-0 stack in the absent page
fault_at:
    mov eax, [0x800000]
    EXIT 1

pf_handler:
    EXIT 2

df_task:
    mov ebp, esp
    REPORT [ebp]
    mov eax, cr2
    REPORT eax
    movzx eax, word [tss2]
    REPORT eax
    mov eax, [tss1 + 0x20]
    sub eax, fault_at
    REPORT eax
    EXIT 0

    SYS_TABLES
