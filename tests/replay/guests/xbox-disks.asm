; A 64 KiB flash image for the Xbox board whose run depends on when its
; disk requests complete: it reads the IDE disk (master of "ide.0") and the
; DVD drive (its slave) by bus-master DMA, each transfer ended by IRQ 14,
; and prints one line per transfer on COM1 (the super I/O's first port):
;   "disk LLLLLLLL s s s s wait WWWWWWWW"   READ DMA of 4 sectors from LBA
;                                           L, the 32-bit sum of each
;                                           sector's dwords, and how many
;                                           rounds the guest spun until the
;                                           interrupt came;
;   "disc LLLLLLLL s s wait WWWWWWWW"       READ(10) by DMA of 2 disc
;                                           sectors from L, waiting in HLT
;                                           (W counts the wake-ups).
; Then "done" and 0x21 at isa-debug-exit (exit status 67); "FAIL n" and
; 0x01 at the first step n that fails.  All numbers are in hex.
;
; Only CS reaches the flash after reset, so the image first copies itself
; into RAM at 0xf0000.  Data sits in segment 0x1000 (physical 0x10000),
; the PRD table at 0x3000, the interrupt's record at 0x500.
bits 16
org 0

%include "bios.inc"
%include "xbox-ata.inc"

BM          equ 0xff60
COM1        equ 0x3f8
SIO         equ 0x2e
BUF_SEG     equ 0x1000
BUF         equ 0x10000
PRD         equ 0x3000
BM_SEEN     equ 0x500               ; bus-master status bits the interrupt saw

DISK_ROUNDS equ 12
DISC_ROUNDS equ 6

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov ax, BUF_SEG
        mov es, ax
        cld

; ---- 1: COM1, the interrupt, the IDE function ----
        ; Logical device 4 of the super I/O, active at its default base.
        mov dx, SIO
        mov al, 0x55
        out dx, al
        mov al, 0x07
        out dx, al
        inc dx
        mov al, 4
        out dx, al
        dec dx
        mov al, 0x30
        out dx, al
        inc dx
        mov al, 1
        out dx, al
        dec dx
        mov al, 0xaa
        out dx, al
        call uart_init

        set_vector 0x76, irq14
        pic_init 0xfb, 0xbf         ; the cascade and IRQ 14 only

        mov eax, IDE_CFG
        call pci_read
        cmp eax, 0x70108086
        check 1
        ide_function_on

; ---- 2: the DVD drive's unit attention, polled ----
        mov dx, ATA_CTRL
        mov al, 0x02                ; nIEN
        out dx, al
        atapi_settle 2

        ; From here on every command ends with IRQ 14.
        mov dx, ATA_CTRL
        xor al, al
        out dx, al

; ---- 3: the disk, READ DMA of 4 sectors a round ----
        mov al, 0xe0
        call select
        call wait_idle
        check 3
        xor bp, bp
.disk_round:
        mov ax, bp
        mov cx, 37
        mul cx
        movzx eax, ax               ; LBA = round * 37
        push eax
        mov dword [PRD], BUF
        mov dword [PRD + 4], 0x80000000 | 4 * 512
        mov cl, 4
        call lba
        mov al, 0xc8
        call command
        mov al, 0x09                ; start, to memory
        call dma_spin
        check 3
        pop eax
        mov si, msg_disk
        mov bx, 4
        mov di, 512 / 4
        call report
        inc bp
        cmp bp, DISK_ROUNDS
        jb .disk_round

; ---- 4: the disc, READ(10) by DMA of 2 sectors a round ----
        mov al, 0xf0
        call select
        call wait_idle
        check 4
        xor bp, bp
.disc_round:
        mov ax, bp
        mov cx, 5
        mul cx
        add ax, 16                  ; LBA = 16 + round * 5
        mov [cs:cdb_read + 4], ah
        mov [cs:cdb_read + 5], al
        movzx eax, ax
        push eax
        mov dword [PRD], BUF
        mov dword [PRD + 4], 0x80000000 | 2 * 2048
        mov dx, ATA + 1
        mov al, 1                   ; DMA
        out dx, al
        mov si, cdb_read
        call atapi_send
        mov al, 0x09
        call dma_halt
        check 4
        pop eax
        mov si, msg_disc
        mov bx, 2
        mov di, 2048 / 4
        call report
        inc bp
        cmp bp, DISC_ROUNDS
        jb .disc_round

        mov si, msg_done
        call puts
        debug_exit 0x21

fail:
        mov si, msg_fail
        call puts
        mov al, bl
        call put_nibble
        mov al, 10
        call put_char
        debug_exit 0x01

; ---- The interrupt ----

; IRQ 14: acknowledges the drive (its status register) and keeps what the
; bus-master status says.
irq14:
        push ax
        push dx
        mov dx, ATA + 7
        in al, dx
        mov dx, BM + 2
        in al, dx
        or [BM_SEEN], al
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
        pop dx
        pop ax
        iret

; ---- Routines ----

define_ata_registers

; Starts the bus-master engine with command al over the table at PRD.
dma_start:
        mov byte [BM_SEEN], 0
        bm_start
        ret

; Runs the engine (dma_start) and spins until the interrupt has seen its
; end, counting the rounds in ecx; ZF set when the command ended without
; an error.
dma_spin:
        call dma_start
        xor ecx, ecx
        sti
.spin:  inc ecx
        test byte [BM_SEEN], 0x04
        jz .spin
        cli
        jmp dma_end

; The same waiting in HLT; ecx counts the wake-ups.
dma_halt:
        call dma_start
        xor ecx, ecx
.halt:  sti
        hlt
        cli
        inc ecx
        test byte [BM_SEEN], 0x04
        jz .halt
        ; falls through

dma_end:
        mov dx, BM
        xor al, al
        out dx, al
        mov dx, BM + 2
        mov al, 0x06
        out dx, al
        call wait_idle
        ret

define_atapi

; Prints the line of one transfer: the text at cs:si, the LBA in eax, the
; sums of bx sectors of di dwords each from es:0, and the wait count in
; ecx.
report:
        push ecx
        push eax
        call puts
        pop eax
        call put_hex32
        xor si, si
.sector:
        mov al, ' '
        call put_char
        xor eax, eax
        mov cx, di
.add:   add eax, [es:si]
        add si, 4
        loop .add
        call put_hex32
        dec bx
        jnz .sector
        mov si, msg_wait
        call puts
        pop eax
        call put_hex32
        mov al, 10
        jmp put_char

; COM1 at 115200 baud, 8 bits, no parity.
uart_init:
        mov dx, COM1 + 3
        mov al, 0x80                ; divisor latch
        out dx, al
        mov dx, COM1
        mov al, 1
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, COM1 + 3
        mov al, 0x03
        out dx, al
        ret

; The zero-ended text at cs:si (clobbers al and si).
puts:   mov al, [cs:si]
        test al, al
        jz .end
        call put_char
        inc si
        jmp puts
.end:   ret

; eax as eight hex digits (kept).
put_hex32:
        push eax
        mov cx, 8
.digit: rol eax, 4
        push eax
        call put_nibble
        pop eax
        loop .digit
        pop eax
        ret

put_nibble:
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe put_char
        add al, 'a' - '0' - 10
        ; falls through

; Writes al to COM1 once its transmitter is empty.
put_char:
        push dx
        push ax
        mov dx, COM1 + 5
.wait:  in al, dx
        test al, 0x20
        jz .wait
        pop ax
        mov dx, COM1
        out dx, al
        pop dx
        ret

pci_read:
        mov dx, 0xcf8
        out dx, eax
        mov dx, 0xcfc
        in eax, dx
        ret

pci_write:
        mov dx, 0xcf8
        out dx, eax
        mov dx, 0xcfc
        mov eax, ebx
        out dx, eax
        ret

define_atapi_packets
cdb_read:       db 0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0

msg_disk:       db "disk ", 0
msg_disc:       db "disc ", 0
msg_wait:       db " wait ", 0
msg_done:       db "done", 10, 0
msg_fail:       db "FAIL ", 0

        reset_vector_near
