; A 64 KiB flash image for the Xbox board that drives a virtio block
; function at 0:0c.0 through its legacy registers, one line on the debug
; console (port 0xe9) a step:
;   "virtio ok"          1af4:1001, subsystem 0002, class 0100;
;   "id S"               GET_ID into a 20-byte buffer;
;   "read sum X"         the byte sum of sectors 0-7 read in one request;
;   "write S"            the status of a WRITE of a pattern at sector 16;
;   "flush S"            the status of a FLUSH;
;   "past S"             the status of a READ at the first sector past the
;                        end of the 1 MiB disk (1: IOERR);
;   "type11 S"           the status of request type 11 (2: UNSUPP);
; then, after a reset, through the modern capabilities in BAR 4 (reached
; in big real mode) with 64-bit ring addresses, event index and one
; indirect table a request:
;   "modern read sum X"  sectors 0-7 again;
;   "modern write S"     a second pattern at sector 17.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL n" and 0x01 at the
; first step n that fails.  Everything is polled: the Xbox's pins reach no
; slot above 9, and its CPU has no local APIC for MSI-X.
;
; Queue 0 of 128 entries sits at 0x20000 in the legacy layout (available
; ring at 0x20800, used ring at 0x21000); the request header at 0x30000
; with its status byte at 0x30010; data at 0x40000.  The modern queue has
; its descriptors at 0x50000, available ring at 0x51000, used ring at
; 0x52000 and the indirect table at 0x53000.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"

; Spins before a wait for the device (served by another thread, or by a
; peer process) gives up: long enough for a loaded host, the test's own
; time limit ends a run that truly hangs.
WAIT_BOUND  equ 0xf0000000

VIRTIO_CFG  equ 0x80006000          ; bus 0, device 12, function 0
IOBASE      equ 0xc000
RING_SEG    equ 0x2000
AVAIL       equ 0x0800
USED        equ 0x1000
HDR_SEG     equ 0x3000
DATA_SEG    equ 0x4000
QSIZE       equ 128
MBAR        equ 0xe0000000
MDESC       equ 0x50000
MAVAIL      equ 0x51000
MUSED       equ 0x52000
MTABLE      equ 0x53000
F_INDIRECT  equ 1 << 28
F_EVENT_IDX equ 1 << 29

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov ax, RING_SEG
        mov fs, ax
        mov ax, HDR_SEG
        mov gs, ax
        mov ax, DATA_SEG
        mov es, ax

; ---- 1: the function ----
        check_pci_function VIRTIO_CFG, 0x10011af4, 0x00021af4, 0x0100, 1
        mov eax, VIRTIO_CFG + 0x10
        mov ebx, IOBASE
        call pci_write
        mov eax, VIRTIO_CFG + 0x20
        mov ebx, 0xe0000000
        call pci_write
        mov eax, VIRTIO_CFG + 0x24
        xor ebx, ebx
        call pci_write
        mov eax, VIRTIO_CFG + 0x04
        mov ebx, 0x0007
        call pci_write
        mov si, msg_ok
        call puts

; ---- 2: reset, negotiate, queue 0 ----
        mov dx, IOBASE + 18
        xor al, al
        out dx, al
        mov al, 1
        out dx, al
        mov al, 3
        out dx, al
        mov dx, IOBASE + 4
        xor eax, eax
        out dx, eax
        mov dx, IOBASE + 14
        xor ax, ax
        out dx, ax
        mov dx, IOBASE + 12
        in ax, dx
        cmp ax, QSIZE
        check 2
        mov dx, IOBASE + 8
        mov eax, 0x20000 >> 12
        out dx, eax
        mov dx, IOBASE + 18
        mov al, 7
        out dx, al

; ---- 3: GET_ID ----
        mov di, 0
        mov cx, 32
.clear: mov byte [es:di], 0
        inc di
        loop .clear
        mov eax, 8
        xor ecx, ecx
        mov di, 20
        mov bl, 2
        call request
        cmp al, 0
        check 3
        mov si, msg_id
        call puts
        xor di, di
.id:    mov al, [es:di]
        cmp al, 0
        je .id_end
        out debugcon, al
        inc di
        cmp di, 20
        jb .id
.id_end:
        mov al, 10
        out debugcon, al

; ---- 4: READ of sectors 0-7 ----
        xor eax, eax
        xor ecx, ecx
        mov di, 8 * 512
        mov bl, 2
        call request
        cmp al, 0
        check 4
        mov cx, 8 * 512
        call sum
        mov si, msg_read
        call puts_sum

; ---- 5: WRITE of a pattern at sector 16 ----
        xor di, di
.pat:   mov ax, di
        xor al, 0x5a
        mov [es:di], al
        inc di
        cmp di, 512
        jb .pat
        mov eax, 1
        mov ecx, 16
        mov di, 512
        mov bl, 0
        call request
        mov si, msg_write
        call puts_status

; ---- 6: FLUSH ----
        mov eax, 4
        xor ecx, ecx
        xor di, di
        call request
        mov si, msg_flush
        call puts_status

; ---- 7: READ past the end ----
        xor eax, eax
        mov ecx, 2048
        mov di, 512
        mov bl, 2
        call request
        mov si, msg_past
        call puts_status

; ---- 8: an unknown type ----
        mov eax, 11
        xor ecx, ecx
        xor di, di
        call request
        mov si, msg_type11
        call puts_status

; ---- 5: the modern interface ----
        flat_fs
        mov edi, MBAR
        mov byte [fs:edi + 20], 0
        mov byte [fs:edi + 20], 1
        mov byte [fs:edi + 20], 3
        mov dword [fs:edi + 8], 1
        mov dword [fs:edi + 12], 1          ; VERSION_1
        mov dword [fs:edi + 8], 0
        mov dword [fs:edi + 12], F_INDIRECT | F_EVENT_IDX
        mov byte [fs:edi + 20], 0x0b
        mov al, [fs:edi + 20]
        cmp al, 0x0b
        check 5
        mov word [fs:edi + 22], 0
        mov ax, [fs:edi + 24]
        cmp ax, QSIZE
        check 5
        mov dword [fs:edi + 32], MDESC
        mov dword [fs:edi + 36], 0
        mov dword [fs:edi + 40], MAVAIL
        mov dword [fs:edi + 44], 0
        mov dword [fs:edi + 48], MUSED
        mov dword [fs:edi + 52], 0
        mov word [fs:edi + 28], 1
        mov byte [fs:edi + 20], 0x0f

        xor eax, eax
        xor ecx, ecx
        mov edx, 8 * 512
        mov bl, 2
        call mrequest
        cmp al, 0
        check 6
        mov cx, 8 * 512
        call sum
        mov si, msg_mread
        call puts_sum

        xor di, di
.mpat:  mov ax, di
        xor al, 0xa5
        mov [es:di], al
        inc di
        cmp di, 512
        jb .mpat
        mov eax, 1
        mov ecx, 17
        mov edx, 512
        mov bl, 0
        call mrequest
        mov si, msg_mwrite
        call puts_status

        debug_exit 0x21

define_fail_step

; ---- Routines ----

; One request through descriptors 0-2: eax type, ecx sector, di data bytes
; at 0x40000 (0: none), bl 2 when the device writes the data.  Waits for
; the used index to move and returns the status byte in al.
request:
        mov [gs:0], eax
        mov dword [gs:4], 0
        mov [gs:8], ecx
        mov dword [gs:12], 0
        mov byte [gs:16], 0xee
        ; descriptor 0: the header
        mov dword [fs:0], 0x30000
        mov dword [fs:4], 0
        mov dword [fs:8], 16
        mov word [fs:12], 1
        mov word [fs:14], 1
        cmp di, 0
        je .status_only
        mov dword [fs:16], 0x40000
        mov dword [fs:20], 0
        movzx edx, di
        mov [fs:24], edx
        movzx dx, bl
        or dx, 1
        mov [fs:28], dx
        mov word [fs:30], 2
        mov si, 32
        jmp .status
.status_only:
        mov si, 16
.status:
        mov dword [fs:si], 0x30010
        mov dword [fs:si + 4], 0
        mov dword [fs:si + 8], 1
        mov word [fs:si + 12], 2
        mov word [fs:si + 14], 0
        ; publish head 0
        mov ax, [fs:AVAIL + 2]
        mov si, ax
        and si, QSIZE - 1
        shl si, 1
        mov word [fs:AVAIL + 4 + si], 0
        inc ax
        mov [fs:AVAIL + 2], ax
        mov dx, IOBASE + 16
        push ax
        xor ax, ax
        out dx, ax
        pop ax
        mov ecx, WAIT_BOUND
.wait:  cmp [fs:USED + 2], ax
        je .done
        dec ecx
        jnz .wait
        mov bl, 9
        jmp fail
.done:  mov dx, IOBASE + 19
        in al, dx
        mov al, [gs:16]
        ret

; The same through the modern queue, with FS flat: eax type, ecx sector,
; edx data bytes, bl 2 when the device writes the data.  Head 0 is an
; indirect table of header, data and status.
mrequest:
        mov [gs:0], eax
        mov dword [gs:4], 0
        mov [gs:8], ecx
        mov dword [gs:12], 0
        mov byte [gs:16], 0xee
        mov esi, MTABLE
        mov dword [fs:esi], 0x30000
        mov dword [fs:esi + 4], 0
        mov dword [fs:esi + 8], 16
        mov word [fs:esi + 12], 1
        mov word [fs:esi + 14], 1
        mov dword [fs:esi + 16], 0x40000
        mov dword [fs:esi + 20], 0
        mov [fs:esi + 24], edx
        movzx dx, bl
        or dx, 1
        mov [fs:esi + 28], dx
        mov word [fs:esi + 30], 2
        mov dword [fs:esi + 32], 0x30010
        mov dword [fs:esi + 36], 0
        mov dword [fs:esi + 40], 1
        mov word [fs:esi + 44], 2
        mov word [fs:esi + 46], 0
        mov esi, MDESC
        mov dword [fs:esi], MTABLE
        mov dword [fs:esi + 4], 0
        mov dword [fs:esi + 8], 48
        mov word [fs:esi + 12], 4
        mov word [fs:esi + 14], 0
        mov esi, MAVAIL
        mov ax, [fs:esi + 2]
        movzx ecx, ax
        and ecx, QSIZE - 1
        mov word [fs:esi + 4 + ecx * 2], 0
        inc ax
        mov [fs:esi + 2], ax
        mov esi, MBAR + 0x3000
        mov word [fs:esi], 0
        mov ecx, WAIT_BOUND
        mov esi, MUSED
.wait:  cmp [fs:esi + 2], ax
        je .done
        dec ecx
        jnz .wait
        mov bl, 8
        jmp fail
.done:  mov esi, MBAR + 0x1000
        mov al, [fs:esi]
        mov al, [gs:16]
        ret

define_sum

; Prints the text at cs:si, then the status in al and a line end.
puts_status:
        push ax
        call puts
        pop ax
        add al, '0'
        out debugcon, al
        mov al, 10
        out debugcon, al
        ret

define_puts_sum

define_puts
define_pci_config
define_flat_gdt

msg_ok:         db "virtio ok", 10, 0
msg_id:         db "id ", 0
msg_read:       db "read sum ", 0
msg_write:      db "write ", 0
msg_flush:      db "flush ", 0
msg_past:       db "past ", 0
msg_type11:     db "type11 ", 0
msg_mread:      db "modern read sum ", 0
msg_mwrite:     db "modern write ", 0
msg_fail:       db "FAIL ", 0

        reset_vector_near
