; A 64 KiB BIOS image for the Q35 PC that runs 32-bit flat code in
; protected mode under the local APIC timer, the 8259 pair masked.  MODE,
; given to nasm (with PERIOD and COUNT for mode 2), picks what it does:
;   0  interrupts off, the timer never started: a loop that prints "."
;      on the debug console (port 0xe9) every 2^20 iterations, for ever;
;   1  the same loop with the timer periodic at divide by 1 and initial
;      count 1 (a period of 2 ns), its interrupt never taken (IF=0);
;   2  the timer periodic at divide by 1 and initial count PERIOD - 1
;      (PERIOD ns), IF=1, the handler counting and ending with an EOI:
;      once the first interrupt is in it prints
;        "rate R\n"     R the TSC ticks from the first interrupt to the
;                       COUNT + 1st;
;      then, interrupts off, it waits for the next expiry to wait in IRR
;      and prints
;        "count L T C\n"  L the TSC when the initial count was written, T
;                         the TSC just before a read of the current count
;                         and C what that read gave;
;      all in eight hex digits, then 0x10 at the debug-exit port.
bits 16
org 0

%include "bios.inc"

%ifndef MODE
%error "MODE is not defined"
%endif

image   equ 0xf0000             ; where the image's labels are
lapic   equ 0xfee00000
idt     equ 0x1000
ticks   equ 0x2000
timer_vec equ 0x40
spurious_vec equ 0x4f
%if MODE == 2
%ifndef PERIOD
%error "PERIOD is not defined"
%endif
%ifndef COUNT
%error "COUNT is not defined"
%endif
%endif

start:
        bios_entry
        o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:(image + pm)

bits 32
pm:     mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 0x7000
        ; The 8259 pair masked: its IRQ 0 would come through LINT0.
        mov al, 0xff
        out 0x21, al
        out 0xa1, al
        mov ebx, lapic

%if MODE == 0 || MODE == 1
%if MODE == 1
        mov dword [ebx + 0xf0], 0x100 | spurious_vec
        mov dword [ebx + 0x3e0], 0x0b       ; divide by 1
        mov dword [ebx + 0x320], 0x20000 | timer_vec
        mov dword [ebx + 0x380], 1
%endif
.round: mov ecx, 1 << 20
.spin:  dec ecx
        jnz .spin
        mov al, '.'
        out debugcon, al
        jmp .round

%else
        ; The IDT: the timer's vector and the spurious one.
        mov edi, idt
        mov ecx, (spurious_vec + 1) * 2
        xor eax, eax
        rep stosd
        mov eax, image + timer_isr
        mov edx, image + spurious_isr
        mov edi, idt + timer_vec * 8
        call set_gate
        mov eax, edx
        mov edi, idt + spurious_vec * 8
        call set_gate
        lidt [image + idt_desc]

        mov dword [ticks], 0
        mov dword [ebx + 0xf0], 0x100 | spurious_vec
        mov dword [ebx + 0x3e0], 0x0b       ; divide by 1
        mov dword [ebx + 0x320], 0x20000 | timer_vec
        mov dword [ebx + 0x380], PERIOD - 1
        rdtsc
        mov ebp, eax                        ; L

        sti
.first: pause
        cmp dword [ticks], 1
        jb .first
        rdtsc
        mov esi, eax
.rest:  pause
        cmp dword [ticks], COUNT + 1
        jb .rest
        rdtsc
        cli
        sub eax, esi
        mov esi, eax
        mov edx, image + msg_rate
        call puts32
        mov eax, esi
        call put_hex
        mov al, 10
        out debugcon, al

        ; The next expiry waits in IRR: the timer has nothing to do.
.wait:  test dword [ebx + 0x200 + (timer_vec >> 5) * 0x10], 1 << (timer_vec & 31)
        jz .wait
        mov ecx, 1000
.idle:  dec ecx
        jnz .idle
        rdtsc
        mov esi, eax
        mov edi, [ebx + 0x390]
        mov edx, image + msg_count
        call puts32
        mov eax, ebp
        call put_hex
        mov al, ' '
        out debugcon, al
        mov eax, esi
        call put_hex
        mov al, ' '
        out debugcon, al
        mov eax, edi
        call put_hex
        mov al, 10
        out debugcon, al
        mov dword [ebx + 0x320], 0x10000 | timer_vec
        debug_exit 0x10

; An interrupt gate at edi to the handler at eax.
set_gate:
        mov [edi], ax
        mov word [edi + 2], 0x08
        mov word [edi + 4], 0x8e00
        shr eax, 16
        mov [edi + 6], ax
        ret

timer_isr:
        inc dword [ticks]
        mov dword [lapic + 0xb0], 0
        iretd

spurious_isr:
        iretd

; Prints the zero-ended text at edx (clobbers al and edx).
puts32: mov al, [edx]
        test al, al
        jz .end
        out debugcon, al
        inc edx
        jmp puts32
.end:   ret

; Prints eax in eight hex digits (clobbers eax and ecx).
put_hex:
        mov ecx, 8
.digit: rol eax, 4
        push eax
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'a' - '0' - 10
.out:   out debugcon, al
        pop eax
        loop .digit
        ret

msg_rate:  db "rate ", 0
msg_count: db "count ", 0

idt_desc:
        dw (spurious_vec + 1) * 8 - 1
        dd idt
%endif

bits 16
        align 8
gdt:    dq 0
        dq 0x00cf9a000000ffff   ; flat 4 GiB code, 32-bit
        dq 0x00cf92000000ffff   ; flat 4 GiB data
gdt_desc:
        dw 23
        dd image + gdt

        reset_vector
