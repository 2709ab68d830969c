; A 64 KiB flash image for the Xbox board that keeps 48 MiB of RAM dirty:
; from the reset vector it enters flat 32-bit protected mode and then, round
; after round, visits each 4 KiB page from 4 MiB on.  In a page it checks
; the first dword (the last round's number) and the second (the page index
; XOR a pattern) left by the round before, stamps both anew, and at the end
; of the round prints "round N bad M" (decimal) on the debug console (port
; 0xe9), M counting the pages that did not hold what the last round left.
; A machine whose RAM moved or was restored with its registers goes on
; with "bad 0"; one whose RAM did not follow counts bad pages.

bits 16
org 0

FLASH_BASE equ 0xffff0000
DEBUGCON   equ 0xe9
RAM_BASE   equ 0x00400000
PAGES      equ 12288
PATTERN    equ 0x5a5aa5a5
DELAY      equ 0x200000
CODE_SEL   equ 0x08
DATA_SEL   equ 0x10

start:
        cli
        xor ax, ax
        mov ds, ax
        o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword CODE_SEL:FLASH_BASE + protected

bits 32
protected:
        mov ax, DATA_SEL
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 0x7000
        xor ebp, ebp                    ; the round
round:
        xor ebx, ebx                    ; bad pages
        mov edi, RAM_BASE
        xor esi, esi                    ; page index
.page:
        mov edx, esi
        xor edx, PATTERN
        test ebp, ebp
        jz .stamp
        lea eax, [ebp - 1]
        cmp [edi], eax
        jne .bad
        cmp [edi + 4], edx
        je .stamp
.bad:
        inc ebx
.stamp:
        mov [edi], ebp
        mov [edi + 4], edx
        add edi, 4096
        inc esi
        cmp esi, PAGES
        jb .page

        mov esi, FLASH_BASE + msg_round
        call puts
        mov eax, ebp
        call putdec
        mov esi, FLASH_BASE + msg_bad
        call puts
        mov eax, ebx
        call putdec
        mov al, 10
        out DEBUGCON, al

        mov ecx, DELAY
.wait:
        dec ecx
        jnz .wait
        inc ebp
        jmp round

; The zero-ended text at esi (clobbers al, esi).
puts:
        mov al, [esi]
        test al, al
        jz .end
        out DEBUGCON, al
        inc esi
        jmp puts
.end:
        ret

; eax in decimal (clobbers eax, ecx, edx).
putdec:
        mov ecx, 10
        push dword -1
.div:
        xor edx, edx
        div ecx
        push edx
        test eax, eax
        jnz .div
.out:
        pop eax
        cmp eax, -1
        je .done
        add al, '0'
        out DEBUGCON, al
        jmp .out
.done:
        ret

msg_round:
        db "round ", 0
msg_bad:
        db " bad ", 0

        align 8
gdt:
        dq 0
        dq 0x00cf9a000000ffff   ; flat 4 GiB code, base 0
        dq 0x00cf92000000ffff   ; flat 4 GiB data, base 0
gdt_desc:
        dw 23
        dd FLASH_BASE + gdt

; ---- Reset vector ----
bits 16
        times 0xfff0 - ($ - $$) db 0
        jmp start
        times 0xfff8 - ($ - $$) db 0
        db "DIRTYRAM"
