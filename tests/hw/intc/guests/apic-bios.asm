; A 64 KiB BIOS image for the ISA-only PC run with a CPU model that has a
; local APIC.  It reaches the APIC window at 0xfee00000 from big real mode
; (FS with a 4 GiB limit) and reports over the debug console (port 0xe9),
; one item a check:
;   "I"  the ID register reads 0 and the version register 0x00050014;
;   "E"  a read of the unknown offset 0x040 gives 0 and sets ESR to 0x80;
;   "T"  the timer in periodic mode (divide by 1, count 99999) interrupts
;        three times on vector 0x40, each handler ending with an EOI;
;   "X"  a self IPI through the ICR (vector 0x41) is taken;
;   "R"  with TPR 0x50 a self IPI of vector 0x42 is held back, and taken
;        once TPR is 0 again;
;   "S"  after the guest wrote ID 5, a self IPI (vector 0x47) still reaches
;        the sender;
;   "N"  an IPI to all but self (vector 0x48) reaches nobody on the one CPU;
;   "P"  the 8259's IRQ 0 (PIT counter 0) still reaches the CPU through
;        LINT0 in ExtINT mode;
;   "F"  the timer in periodic mode with count 1 at divide by 1 (a 2 ns
;        period, vector 0x46) interrupts, and with interrupts off the guest
;        still gets through a long loop;
; a letter in lower case marks a check that failed.  Then "\n" and value
; 0x10 at the debug-exit port 0x501 (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

apic    equ 0xfee00000
timer_n equ 0x500               ; RAM counters (segment 0)
ipi_n   equ 0x502
pit_n   equ 0x504
held_n  equ 0x506
self_n  equ 0x508
others_n equ 0x50a
fast_n  equ 0x50c

%macro counting_isr 2           ; label, RAM counter: counts, then EOI
%1:     inc word [ss:%2]
        mov dword [fs:ebx + 0xb0], 0
        iret
%endmacro

%macro take_pending 0           ; a window for a pending interrupt
        sti
        nop
        nop
        cli
%endmacro

%macro wait_count 2             ; RAM counter, count: waits with
        sti                     ; interrupts on, for a bounded time
        mov cx, 0xffff
%%wait: cmp word [%1], %2
        jae %%seen
        hlt
        loop %%wait
%%seen: cli
%endmacro

%macro report 2                 ; condition code for a pass, letter
        mov al, %2
        j%1 %%ok
        or al, 0x20
%%ok:   out 0xe9, al
%endmacro

start:
        bios_entry
        mov ds, ax
        mov word [timer_n], 0
        mov word [ipi_n], 0
        mov word [pit_n], 0
        mov word [held_n], 0
        mov word [self_n], 0
        mov word [others_n], 0
        mov word [fast_n], 0
        set_vector 0x40, timer_isr
        set_vector 0x41, ipi_isr
        set_vector 0x42, held_isr
        set_vector 0x08, pit_isr
        set_vector 0x46, fast_isr
        set_vector 0x47, self_isr
        set_vector 0x48, others_isr

        flat_fs
        mov ebx, apic

; ---- ID and version ----
        mov eax, [fs:ebx + 0x20]
        test eax, eax
        jnz .i_bad
        mov eax, [fs:ebx + 0x30]
        cmp eax, 0x00050014
.i_bad: report e, 'I'

; ---- unknown offset ----
        mov eax, [fs:ebx + 0x40]
        mov ecx, [fs:ebx + 0x280]
        test eax, eax
        jnz .e_bad
        cmp ecx, 0x80
.e_bad: report e, 'E'

; ---- timer ----
        mov dword [fs:ebx + 0xf0], 0x1ff    ; software enable, spurious 0xff
        mov dword [fs:ebx + 0x3e0], 0x0b    ; divide by 1
        mov dword [fs:ebx + 0x320], 0x20040 ; periodic, vector 0x40
        mov dword [fs:ebx + 0x380], 99999   ; every 100 us
        wait_count timer_n, 3
        mov dword [fs:ebx + 0x320], 0x10040 ; masked
        cmp word [timer_n], 3
        report ae, 'T'

; ---- self IPI ----
        mov dword [fs:ebx + 0x310], 0
        mov dword [fs:ebx + 0x300], 0x40041 ; shorthand self, fixed, 0x41
        take_pending
        cmp word [ipi_n], 1
        report e, 'X'

; ---- task priority ----
        mov dword [fs:ebx + 0x80], 0x50
        mov dword [fs:ebx + 0x300], 0x40042
        take_pending
        mov dx, [held_n]                    ; 0 while held back
        mov dword [fs:ebx + 0x80], 0
        take_pending
        test dx, dx
        jnz .r_bad
        cmp word [held_n], 1
.r_bad: report e, 'R'

; ---- shorthands after a new ID ----
        mov dword [fs:ebx + 0x20], 0x05000000
        mov dword [fs:ebx + 0x300], 0x40047 ; shorthand self, fixed, 0x47
        take_pending
        cmp word [self_n], 1
        report e, 'S'
        mov dword [fs:ebx + 0x300], 0xc0048 ; all but self, fixed, 0x48
        take_pending
        cmp word [others_n], 0
        report e, 'N'
        mov dword [fs:ebx + 0x20], 0

; ---- the 8259 through LINT0 ----
        pic_init_master 0xfe                ; IRQ 0 only
        mov al, 0x34                        ; counter 0, mode 2
        out 0x43, al
        mov al, 0xa9                        ; 1193: about 1 ms
        out 0x40, al
        mov al, 0x04
        out 0x40, al
        wait_count pit_n, 2
        mov al, 0xff
        out 0x21, al
        cmp word [pit_n], 2
        report ae, 'P'

; ---- a 2 ns periodic timer ----
        mov dword [fs:ebx + 0x3e0], 0x0b    ; divide by 1
        mov dword [fs:ebx + 0x320], 0x20046 ; periodic, vector 0x46
        mov dword [fs:ebx + 0x380], 1
        wait_count fast_n, 3
        mov ecx, 1000000
.f_busy: dec ecx
        jnz .f_busy
        mov dword [fs:ebx + 0x320], 0x10046 ; masked
        mov dword [fs:ebx + 0x380], 0
        cmp word [fast_n], 3
        report ae, 'F'

        mov al, 10
        out 0xe9, al
        debug_exit 0x10

        counting_isr timer_isr, timer_n
        counting_isr ipi_isr, ipi_n
        counting_isr held_isr, held_n
        counting_isr self_isr, self_n
        counting_isr others_isr, others_n
        counting_isr fast_isr, fast_n

pit_isr:
        inc word [ss:pit_n]
        push ax
        mov al, 0x20
        out 0x20, al
        pop ax
        iret

        define_flat_gdt

        reset_vector
