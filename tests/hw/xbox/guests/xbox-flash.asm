; A 64 KiB flash image for the Xbox board.  The board repeats it through
; the flash window, so its last 16 bytes are the reset vector and its
; first byte sits at 0xffff0000, the code segment's base after reset.
;
; From the reset vector (real mode) it copies its first 32 KiB to 0x10000,
; runs there and checks the board: PCI configuration space, the 8259 pair
; and the 8254 with timer interrupts, the clock's century byte, both
; UARTs of the super I/O, the EEPROM behind the SMBus host and, on the
; Chihiro, the media board's ports.  Each check
; reports a line on the debug console (port 0xe9); the end is a write to
; isa-debug-exit: 0x21 when every check passed, 0x01 at the first failure.
;
; At offset 0x8000 (0xffff8000) is a 32-bit entry for a boot ROM that
; switches to flat protected mode and hides itself before it jumps there:
; it checks that the window's top shows the flash again and that the image
; repeats down to the window's base, then resets the board through the
; system management controller once and ends with 0x22 after the second
; boot.

bits 16
org 0

%include "xbox.inc"

DEBUGCON   equ 0xe9
DEBUG_EXIT equ 0x501
COM1       equ 0x3f8
COM2       equ 0x2f8
SMB        equ 0xc000
RAM_SEG    equ 0x1000
IRQ0_VEC   equ 0x20

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7000
        ; The image is reachable only through CS: copy it into RAM.
        mov ax, RAM_SEG
        mov es, ax
        xor si, si
        xor di, di
        mov cx, 0x8000 / 2
        cld
        db 0x2e                         ; CS: source
        rep movsw
        jmp RAM_SEG:in_ram

in_ram:
        mov ax, cs
        mov ds, ax
        mov si, msg_hello
        call puts

; ---- PCI configuration space: the host, LPC and SMBus functions ----
        mov eax, 0x80000000
        call pci_read
        cmp eax, 0x02a510de
        jne fail
        mov eax, 0x80000800
        call pci_read
        cmp eax, 0x01b210de
        jne fail
        mov eax, 0x80000900
        call pci_read
        cmp eax, 0x01b410de
        jne fail
        mov si, msg_pci
        call puts

; ---- 8259 pair, 8254 channel 0 and IRQ 0 ----
        mov al, 0x11                    ; ICW1: edge, cascade, ICW4
        out 0x20, al
        out 0xa0, al
        mov al, IRQ0_VEC                ; ICW2: vector bases
        out 0x21, al
        mov al, IRQ0_VEC + 8
        out 0xa1, al
        mov al, 0x04                    ; ICW3: slave on IRQ 2
        out 0x21, al
        mov al, 0x02
        out 0xa1, al
        mov al, 0x01                    ; ICW4: 8086 mode
        out 0x21, al
        out 0xa1, al
        mov al, 0xfe                    ; only IRQ 0
        out 0x21, al
        mov al, 0xff
        out 0xa1, al

        xor ax, ax
        mov es, ax
        mov word [es:IRQ0_VEC * 4], timer_isr
        mov word [es:IRQ0_VEC * 4 + 2], RAM_SEG

        mov al, 0x34                    ; channel 0, lo/hi, rate generator
        out 0x43, al
        mov ax, 11932                   ; about 100 Hz
        out 0x40, al
        mov al, ah
        out 0x40, al

        sti
.wait_ticks:
        hlt
        cmp byte [ticks], 3
        jb .wait_ticks
        cli
        mov si, msg_timer
        call puts

; ---- The clock counts from the year 2000: century byte 0x20 ----
        mov al, 0x32
        out 0x70, al
        in al, 0x71
        cmp al, 0x20
        jne fail
        mov si, msg_rtc
        call puts

; ---- Both UARTs of the super I/O: 8N1 at divisor 1 ----
        mov bx, COM1
        mov si, msg_serial
        call uart_puts
        jc fail
        mov bx, COM2
        mov si, msg_serial2
        call uart_puts
        jc fail
        mov si, msg_uart
        call puts

; ---- SMBus host: I/O BAR 1 at 0xc000, then the EEPROM at 0x54 ----
        mov eax, 0x80000914
        mov ebx, SMB
        call pci_write
        mov eax, 0x80000904
        mov ebx, 0x0001                 ; I/O decoding on
        call pci_write

        mov al, 0x54 << 1               ; write byte 0x5a at 0x10
        mov ah, 0x10
        mov bl, 0x5a
        call smb_byte_data
        test al, 0x10
        jz fail
        mov al, (0x54 << 1) | 1         ; and read it back
        mov ah, 0x10
        call smb_byte_data
        test al, 0x10
        jz fail
        mov dx, SMB + 6
        in al, dx
        cmp al, 0x5a
        jne fail
        mov al, (0x33 << 1) | 1         ; nobody at 0x33: protocol error
        mov ah, 0
        call smb_byte_data
        test al, 0x04
        jz fail
        mov si, msg_eeprom
        call puts

; ---- The Chihiro's media board ports at 0x4000 keep what is written;
; on the Xbox nothing answers there ----
        mov dx, 0x40ff
        mov al, 0x5a
        out dx, al
        in al, dx
        cmp al, 0x5a
        jne .no_mediaboard
        mov si, msg_mediaboard
        call puts
.no_mediaboard:

        mov si, msg_done
        call puts
        mov dx, DEBUG_EXIT
        mov al, 0x21
        out dx, al
        jmp halt

fail:
        mov si, msg_fail
        call puts
        mov dx, DEBUG_EXIT
        mov al, 0x01
        out dx, al
halt:
        cli
        hlt
        jmp halt

; ---- Helpers (real mode, DS = the RAM copy) ----

; Prints the zero-ended text at DS:SI on the debug console.
puts:
        lodsb
        test al, al
        jz .end
        out DEBUGCON, al
        jmp puts
.end:
        ret

; Sends the zero-ended text at DS:SI through the UART at BX, set up for
; 8N1 at divisor 1 first.  Carry set when the transmitter never empties.
uart_puts:
        lea dx, [bx + 3]
        mov al, 0x80
        out dx, al
        mov dx, bx
        mov al, 1
        out dx, al
        inc dx
        xor al, al
        out dx, al
        lea dx, [bx + 3]
        mov al, 0x03
        out dx, al
.next:
        lodsb
        test al, al
        jz .done
        mov ah, al
        lea dx, [bx + 5]
        mov cx, 0xffff
.thre:
        in al, dx
        test al, 0x20
        loopz .thre
        jz .stuck
        mov al, ah
        mov dx, bx
        out dx, al
        jmp .next
.done:
        clc
        ret
.stuck:
        stc
        ret

define_pci_config

; One byte-data cycle: AL the address byte, AH the command, BL the data of
; a write.  Returns the status in AL and clears it.
smb_byte_data:
        mov dx, SMB + 4
        out dx, al
        mov al, ah
        mov dx, SMB + 8
        out dx, al
        mov al, bl
        mov dx, SMB + 6
        out dx, al
        mov dx, SMB + 2
        mov al, 0x0a                    ; start, byte data
        out dx, al
        mov dx, SMB
        in al, dx
        out dx, al
        ret

timer_isr:
        push ax
        inc byte [cs:ticks]
        mov al, 0x20
        out 0x20, al
        pop ax
        iret

ticks:      db 0
msg_hello:  db "xbox:", 10, 0
msg_pci:    db "pci ok", 10, 0
msg_timer:  db "timer ok", 10, 0
msg_rtc:    db "rtc ok", 10, 0
msg_uart:   db "uart ok", 10, 0
msg_eeprom: db "eeprom ok", 10, 0
msg_mediaboard: db "media board ports", 10, 0
msg_done:   db "done", 10, 0
msg_fail:   db "FAIL", 10, 0
msg_serial: db "hello from the first UART", 13, 10, 0
msg_serial2: db "hello from the second UART", 13, 10, 0

; ---- 32-bit entry from the boot ROM (flat segments) ----
        times 0x8000 - ($ - $$) db 0
bits 32
FLASH32 equ 0xffff0000
BOOTS   equ 0x500                       ; boots counted in RAM
pm_entry:
        mov esi, FLASH32 + msg_pm
        call pm_puts
        ; The boot ROM is hidden: the window's top bytes are the flash's.
        cmp dword [0xfffffff8], 'FLSH'
        jne .still_rom
        mov esi, FLASH32 + msg_hidden
        call pm_puts
        ; The image repeats down to the window's base.
        cmp dword [0xff00fff8], 'FLSH'
        jne .still_rom
        cmp dword [0xff80fff8], 'FLSH'
        jne .still_rom
        mov esi, FLASH32 + msg_repeats
        call pm_puts
        ; RAM outlives a reset: the first boot resets the board through the
        ; system management controller, the second ends.
        inc dword [BOOTS]
        cmp dword [BOOTS], 2
        jae .second_boot
        mov dx, 0xcf8
        mov eax, 0x80000914
        out dx, eax
        mov dx, 0xcfc
        mov eax, SMB
        out dx, eax
        mov dx, 0xcf8
        mov eax, 0x80000904
        out dx, eax
        mov dx, 0xcfc
        mov eax, 1
        out dx, eax
        mov dx, SMB + 4
        mov al, 0x10 << 1               ; the controller, write
        out dx, al
        mov dx, SMB + 8
        mov al, 0x02                    ; power register
        out dx, al
        mov dx, SMB + 6
        mov al, 0x01                    ; reset
        out dx, al
        mov dx, SMB + 2
        mov al, 0x0a
        out dx, al
        cli
.wait_reset:
        hlt
        jmp .wait_reset
.second_boot:
        mov dx, DEBUG_EXIT
        mov al, 0x22
        out dx, al
.still_rom:
        mov esi, FLASH32 + msg_fail
        call pm_puts
        mov dx, DEBUG_EXIT
        mov al, 0x01
        out dx, al
.halt:
        hlt
        jmp .halt

pm_puts:
        lodsb
        test al, al
        jz .end
        out DEBUGCON, al
        jmp pm_puts
.end:
        ret

msg_pm:     db "flash: protected mode", 10, 0
msg_hidden: db "boot rom hidden", 10, 0
msg_repeats: db "flash repeats", 10, 0

; ---- Reset vector ----
        times 0xfff0 - ($ - $$) db 0
bits 16
        jmp start
        times 0xfff8 - ($ - $$) db 0
        db "FLSH"
        times 0x10000 - ($ - $$) db 0
