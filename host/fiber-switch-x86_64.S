// The register switch of fibers (x86-64, System V).
//
// zyva_fiber_swap(void **save_sp, void *new_sp) pushes the callee-saved
// registers and the SSE control word (MXCSR) on the running stack, stores
// the stack pointer in *save_sp and continues on new_sp, which holds a frame
// of the same shape: the frame of an earlier swap, or the first frame that
// zyva_fiber_new lays out to return into zyva_fiber_entry.
//
// The x87 control word is not switched: reading it (fnstcw) costs more
// than the whole rest of a switch on some hosts, and no code that runs on
// fibers computes with the x87 unit.
//
// Frame, from the saved stack pointer up:
//   0  MXCSR (4 bytes), 4 bytes unused
//   8  r15   16 r14   24 r13   32 r12   40 rbx   48 rbp
//   56 return address

    .text

    .globl  zyva_fiber_swap
    .type   zyva_fiber_swap, @function
    .p2align 4
zyva_fiber_swap:
    .cfi_startproc
    pushq   %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    pushq   %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbx, 0
    pushq   %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r12, 0
    pushq   %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r13, 0
    pushq   %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r14, 0
    pushq   %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r15, 0
    subq    $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    movl    (%rsp), %eax
    movq    %rsp, (%rdi)
    movq    %rsi, %rsp
    // Loading the control word costs more than comparing it: most fibers
    // never change the modes.
    cmpl    (%rsp), %eax
    je      1f
    ldmxcsr (%rsp)
1:  addq    $8, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .cfi_endproc
    .size   zyva_fiber_swap, .-zyva_fiber_swap

// First code of a new fiber: r12 holds the start routine, r13 its argument.
// The stack pointer is 16-byte aligned here, as a call needs.  The start
// routine never returns.
    .globl  zyva_fiber_entry
    .type   zyva_fiber_entry, @function
    .p2align 4
zyva_fiber_entry:
    .cfi_startproc
    // Nothing called from here has a caller to unwind to.
    .cfi_undefined rip
    movq    %r13, %rdi
    call    *%r12
    ud2
    .cfi_endproc
    .size   zyva_fiber_entry, .-zyva_fiber_entry

    .section .note.GNU-stack,"",@progbits
