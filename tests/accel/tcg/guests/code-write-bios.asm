; A 64 KiB BIOS image for the ISA-only PC that rewrites code it has run.
; 32 routines "add eax, imm32; retf" lie every 0x100 bytes over the two
; RAM pages 0x10000 and 0x11000.  Each is called once, then every
; immediate is rewritten in address order: the last store to the first
; page, at offset 0xf02, leaves that page without translated code while
; the second page still has all of its own.  Over the debug console, one
; letter for each page whose routines all return their immediate:
;   "a", "b"  the first and the second page, as first written;
;   "c", "d"  the same after the rewrite;
;   "\n"
; then ends with value 0x10 at the debug-exit port (exit status 0x21).
bits 16
org 0                           ; segment 0xf000 = the image's start

%include "bios.inc"

code_seg        equ 0x1000      ; the routines, from physical 0x10000
stride_bits     equ 8
stride          equ 1 << stride_bits
per_page        equ 0x1000 / stride
routines        equ 2 * per_page
far_ptr         equ 0x500       ; the routine called: offset, segment (segment 0)
first_imm       equ 0x11110000  ; the immediates: these plus the routine's number
second_imm      equ 0x22220000

start:
        bios_entry
        mov ds, ax
        mov word [far_ptr + 2], code_seg
        mov ax, code_seg
        mov es, ax
        xor edi, edi

        mov ebx, first_imm
        mov cx, routines
.lay:   mov byte [es:di], 0x66  ; add eax, imm32 (32-bit operand in 16-bit code)
        mov byte [es:di + 1], 0x05
        mov byte [es:di + 6], 0xcb ; retf
        call put_imm
        add di, stride
        loop .lay

        mov bp, 'a'
        call check_pages

        mov ebx, second_imm
        xor di, di
        mov cx, routines
.again: call put_imm
        add di, stride
        loop .again

        mov bp, 'c'
        call check_pages

        mov al, 10
        out debugcon, al
        debug_exit 0x10

; The immediate of the routine at es:di becomes ebx plus its number.
put_imm:
        mov eax, edi
        shr eax, stride_bits
        add eax, ebx
        mov [es:di + 2], eax
        ret

; Calls the routines of each page: prints the letter bp for the first and
; bp + 1 for the second when every one returns ebx plus its number.
check_pages:
        xor di, di
        call check_page
        inc bp
        mov di, 0x1000
        ; fall through

; The same for the page from es:di (di advances past it).
check_page:
        mov cx, per_page
.next:  mov [far_ptr], di
        xor eax, eax
        call far [far_ptr]
        mov edx, edi
        shr edx, stride_bits
        add edx, ebx
        cmp eax, edx
        jne .end
        add di, stride
        loop .next
        mov ax, bp
        out debugcon, al
.end:   ret

        reset_vector
