; A 64 KiB flash image for the Xbox board that drives its IDE function the
; way console software does, one line on the debug console (port 0xe9) a
; step:
;   "piix ok"            8086:7010 at 0:09.0, an IDE function in
;                        compatibility mode;
;   "locked" / "unlocked" IDENTIFY DEVICE of the disk (master of "ide.0")
;                        reports word 128 = 7, then 3 after SECURITY UNLOCK;
;   "pio sum X"          the byte sum of sectors 0-7 read by READ SECTORS;
;   "dma sum X"          the same sectors read by READ DMA through a PRD
;                        table of two entries;
;   "written"            WRITE SECTORS put sector 100 and WRITE DMA sectors
;                        200-201 on the disk (the test reads the image);
;   "atapi pio sum X"    the byte sum of disc sectors 16-19 read by the
;                        DVD drive (slave of "ide.0") with READ(10) by PIO;
;   "atapi dma sum X"    the same by DMA.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL n" and 0x01 at the
; first step n that fails.  Sums are 32-bit, in eight hex digits.
;
; Only CS reaches the flash after reset, so the image first copies itself
; into RAM at 0xf0000, the segment that bios.inc's macros expect.  The
; buffers sit in segment 0x1000 (physical 0x10000) and the PRD table at
; 0x3000; everything is polled, interrupts stay off.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "xbox-ata.inc"

BM          equ 0xff60
BUF_SEG     equ 0x1000
BUF         equ 0x10000
PRD         equ 0x3000

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov ax, BUF_SEG
        mov es, ax

; ---- 1: the function ----
        mov eax, IDE_CFG
        call pci_read
        cmp eax, 0x70108086
        check 1
        mov eax, IDE_CFG + 0x08
        call pci_read
        shr eax, 8
        cmp eax, 0x010180
        check 1
        ide_function_on
        mov si, msg_piix
        call puts

; ---- 2: IDENTIFY, SECURITY UNLOCK, IDENTIFY ----
        xor di, di
        mov al, 0xe0
        call select
        mov al, 0xec
        call command
        call wait_drq
        check 2
        call read_sector
        cmp word [es:128 * 2], 7
        check 2
        mov si, msg_locked
        call puts

        mov al, 0xf2
        call command
        call wait_drq
        check 3
        mov dx, ATA
        mov cx, 256
.unlock_block:
        xor ax, ax
        out dx, ax
        loop .unlock_block
        call wait_idle
        check 3
        mov al, 0xec
        call command
        call wait_drq
        check 3
        call read_sector
        cmp word [es:128 * 2], 3
        check 3
        mov si, msg_unlocked
        call puts

; ---- 4: READ SECTORS of sectors 0-7 ----
        xor eax, eax
        mov cl, 8
        call lba
        mov al, 0x20
        call command
        xor di, di
        mov bp, 8
.pio_block:
        call wait_drq
        check 4
        call read_sector
        add di, 512
        dec bp
        jnz .pio_block
        call wait_idle
        check 4
        mov cx, 8 * 512
        call sum
        mov si, msg_pio
        call puts_sum

; ---- 5: READ DMA of the same sectors, into two pieces ----
        xor di, di
        mov cx, 8 * 512 / 2
        xor ax, ax
        rep stosw
        mov dword [PRD], BUF
        mov dword [PRD + 4], 3 * 512
        mov dword [PRD + 8], BUF + 3 * 512
        mov dword [PRD + 12], 0x80000000 | 5 * 512
        xor eax, eax
        mov cl, 8
        call lba
        mov al, 0xc8
        call command
        mov al, 0x09                ; start, to memory
        call dma_run
        check 5
        mov cx, 8 * 512
        call sum
        mov si, msg_dma
        call puts_sum

; ---- 6: WRITE SECTORS of sector 100, WRITE DMA of sectors 200-201 ----
        xor di, di
        mov cx, 3 * 512
.pattern:
        mov ax, di
        xor al, 0x5a
        stosb
        loop .pattern
        mov eax, 100
        mov cl, 1
        call lba
        mov al, 0x30
        call command
        call wait_drq
        check 6
        xor si, si
        mov dx, ATA
        mov cx, 256
.write_block:
        mov ax, [es:si]
        out dx, ax
        add si, 2
        loop .write_block
        call wait_idle
        check 6
        mov dword [PRD], BUF + 512
        mov dword [PRD + 4], 0x80000000 | 2 * 512
        mov eax, 200
        mov cl, 2
        call lba
        mov al, 0xca
        call command
        mov al, 0x01                ; start, from memory
        call dma_run
        check 6
        mov al, 0xe7                ; flush
        call command
        call wait_idle
        check 6
        mov si, msg_written
        call puts

; ---- 7: the DVD drive, READ(10) of disc sectors 16-19 by PIO ----
        atapi_settle 7
        mov si, cdb_read
        call atapi_packet
        call atapi_take
        check 7
        cmp di, 4 * 2048
        check 7
        mov cx, 4 * 2048
        call sum
        mov si, msg_atapi_pio
        call puts_sum

; ---- 8: the same by DMA ----
        xor di, di
        mov cx, 4 * 2048 / 2
        xor ax, ax
        rep stosw
        mov dword [PRD], BUF
        mov dword [PRD + 4], 0x80000000 | 4 * 2048
        mov dx, ATA + 1
        mov al, 1                   ; DMA
        out dx, al
        mov si, cdb_read
        call atapi_send
        mov al, 0x09
        call dma_run
        check 8
        mov cx, 4 * 2048
        call sum
        mov si, msg_atapi_dma
        call puts_sum

        debug_exit 0x21

define_fail_step

; ---- Routines ----

define_ata_registers

; Waits for a data phase: ZF set when DRQ came without an error.
wait_drq:
        call wait_idle
        jnz .done
        test al, ST_DRQ
        jz .none
        cmp al, al
.done:  ret
.none:  or al, 1                    ; clears ZF
        ret

; 256 words of the data port to es:di (di kept).
read_sector:
        push di
        mov dx, ATA
        mov cx, 256
        rep insw
        pop di
        ret

; Runs the bus-master engine with command al (0x09 into memory, 0x01 from
; it) over the table at PRD until the interrupt bit; ZF set when the
; command ended without an error.
dma_run:
        bm_start
        mov dx, BM + 2
.poll:  in al, dx
        test al, 0x04
        jz .poll
        mov dx, BM
        xor al, al
        out dx, al
        call wait_idle
        ret

define_atapi

define_sum

define_puts_sum

define_puts
define_pci_config

define_atapi_packets
cdb_read:       db 0x28, 0, 0, 0, 0, 16, 0, 0, 4, 0, 0, 0

msg_piix:       db "piix ok", 10, 0
msg_locked:     db "locked", 10, 0
msg_unlocked:   db "unlocked", 10, 0
msg_pio:        db "pio sum ", 0
msg_dma:        db "dma sum ", 0
msg_written:    db "written", 10, 0
msg_atapi_pio:  db "atapi pio sum ", 0
msg_atapi_dma:  db "atapi dma sum ", 0
msg_fail:       db "FAIL ", 0

        reset_vector_near
