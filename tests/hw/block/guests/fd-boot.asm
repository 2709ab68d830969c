; A floppy boot sector for mformat -B: mformat keeps the jump and the code
; and writes its own BIOS parameter block between them.  Loaded at 0:0x7c00
; by the test BIOS (which leaves the controller at the medium's data
; rate), it reads the first root directory sector through the FIFO (DMA
; off), finds HELLO.TXT, reads the file's first sector the same way,
; prints the file's bytes (up to 512) on the debug console, upper-cases
; them and writes the sector back by DMA channel 2.  It ends with value
; 0x12 at the debug-exit port (exit status 0x25), or 0x13 (status 0x27)
; when a step fails.
bits 16
org 0x7c00

debugcon        equ 0xe9
debug_exit_port equ 0x501
fdc_dor         equ 0x3f2
fdc_msr         equ 0x3f4
fdc_fifo        equ 0x3f5
buf             equ 0x8000

bpb_spc         equ 0x7c0d
bpb_reserved    equ 0x7c0e
bpb_fats        equ 0x7c10
bpb_root_ents   equ 0x7c11
bpb_spf         equ 0x7c16
bpb_spt         equ 0x7c18
bpb_heads       equ 0x7c1a

        jmp short boot
        nop
        times 0x3e - ($ - $$) db 0      ; the parameter block

boot:   xor ax, ax
        mov ds, ax
        mov es, ax
        mov dx, fdc_dor                 ; motor A, out of reset, no DMA
        mov al, 0x14
        out dx, al

        ; The root directory starts after the reserved sectors and FATs.
        mov al, [bpb_fats]
        xor ah, ah
        mul word [bpb_spf]
        add ax, [bpb_reserved]
        mov [root_lba], ax
        call read_sector

        mov si, buf
        mov cx, 16
.find:  push cx
        push si
        mov di, name
        mov cx, 11
        repe cmpsb
        pop si
        pop cx
        je .found
        add si, 32
        loop .find
        jmp fail

.found: mov ax, [si + 0x1c]             ; size (a small file)
        cmp ax, 512
        jbe .size
        mov ax, 512
.size:  mov [size], ax
        mov ax, [bpb_root_ents]         ; data = root + its sectors
        shr ax, 4
        add ax, [root_lba]
        mov bx, ax
        mov ax, [si + 0x1a]             ; first cluster
        sub ax, 2
        mov cl, [bpb_spc]
        xor ch, ch
        mul cx
        add ax, bx
        mov [file_lba], ax
        call read_sector

        mov si, buf
        mov cx, [size]
.print: lodsb
        out debugcon, al
        cmp al, 'a'
        jb .next
        cmp al, 'z'
        ja .next
        sub byte [si - 1], 'a' - 'A'
.next:  loop .print

        ; The sector back by DMA: memory to device, 512 bytes at buf.
        mov dx, fdc_dor
        mov al, 0x1c
        out dx, al
        mov al, 0x06
        out 0x0a, al
        mov al, 0x4a
        out 0x0b, al
        out 0x0c, al
        xor al, al
        out 0x04, al
        mov al, buf >> 8
        out 0x04, al
        xor al, al
        out 0x81, al
        out 0x0c, al
        mov al, 0xff
        out 0x05, al
        mov al, 0x01
        out 0x05, al
        mov al, 0x02
        out 0x0a, al
        mov ax, [file_lba]
        mov byte [op], 0x45
        call start_command
        call result
        mov dx, debug_exit_port
        mov al, 0x12
        out dx, al
        jmp fail

; Reads sector ax to buf through the FIFO.
read_sector:
        mov byte [op], 0x46
        call start_command
        mov di, buf
        mov cx, 512
.byte:  call wait_msr
        and al, 0xe0
        cmp al, 0xe0
        jne fail
        in al, dx
        stosb
        loop .byte
        ; falls through to the result

; Reads the 7 result bytes; fails unless ST0 shows a normal end.
result: mov cx, 7
.byte:  call wait_msr
        and al, 0xd0
        cmp al, 0xd0
        jne fail
        in al, dx
        cmp cx, 7
        jne .next
        test al, 0xc0
        jnz fail
.next:  loop .byte
        ret

; Sends command [op] for the one sector at linear sector ax.
start_command:
        xor dx, dx
        div word [bpb_spt]
        inc dl
        mov [cmd + 4], dl               ; sector
        mov [cmd + 6], dl               ; EOT: that sector only
        xor dx, dx
        div word [bpb_heads]
        mov [cmd + 2], al               ; cylinder
        mov [cmd + 3], dl               ; head
        shl dl, 2
        mov [cmd + 1], dl
        mov si, op
        mov cx, 9
.byte:  call wait_msr
        and al, 0xc0
        cmp al, 0x80
        jne fail
        lodsb
        out dx, al
        loop .byte
        ret

; Waits (bounded) for the request for master; dx = the FIFO port after.
wait_msr:
        push cx
        mov dx, fdc_msr
        mov cx, 0xffff
.poll:  in al, dx
        test al, 0x80
        jnz .ready
        loop .poll
.ready: pop cx
        inc dx
        ret

fail:   mov dx, debug_exit_port
        mov al, 0x13
        out dx, al
.stop:  hlt
        jmp .stop

name:   db "HELLO   TXT"
op:     db 0
cmd     equ op
        db 0, 0, 0, 0, 2, 0, 0x1b, 0xff
root_lba: dw 0
file_lba: dw 0
size:   dw 0

        times 510 - ($ - $$) db 0
        dw 0xaa55
