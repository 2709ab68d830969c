; A 64 KiB flash image for the Xbox board that drives a virtio network
; function at 0:0d.0 through its legacy registers, one line on the debug
; console (port 0xe9) a step:
;   "virtio ok"            1af4:1000, subsystem 0001, class 0200;
;   "mac M status S"       the MAC and status from the configuration space;
;   "features ok"          MRG_RXBUF, STATUS, CTRL_VQ, CTRL_RX and CTRL_VLAN
;                          offered and taken;
;   "ctrl AAAA"            the acknowledgements of promiscuous off,
;                          all-multicast off, a table of two unicast and one
;                          multicast address, and VLAN 5;
;   "sent 2"               frames of 60 and 1514 bytes taken off the queue;
;   "rx L bufs N sum X"    per frame that arrives: its length, the buffers
;                          it took and the byte sum of the frame, until
;   "end"                  the frame of type 0x88b6;
;   "link 0 isr 2"         once the link bit clears, with the
;                          configuration bit of the interrupt status.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL n" and 0x01 at the
; first step n that fails.  Everything is polled.
;
; Receive queue (256 entries) at 0x20000, transmit queue at 0x30000, both
; with the available ring at +0x1000 and the used ring at +0x2000; the
; control queue (64 entries) at 0x40000 with its rings at +0x400 and
; +0x1000 and its request at 0x48000 (header), 0x48100 (data) and 0x48200
; (acknowledgement).  Transmit frames at 0x60000 and 0x61000 behind their
; 12-byte headers; 16 receive buffers of 1536 bytes from 0x70000.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"

; Spins before a wait for the device (served by another thread, or by a
; peer process) gives up: long enough for a loaded host, the test's own
; time limit ends a run that truly hangs.
WAIT_BOUND  equ 0xf0000000

VIRTIO_CFG  equ 0x80006800          ; bus 0, device 13, function 0
IOBASE      equ 0xc000
RX_SEG      equ 0x2000
TX_SEG      equ 0x3000
CTRL_SEG    equ 0x4000
TXBUF_SEG   equ 0x6000
RXBUF_SEG   equ 0x7000
AVAIL       equ 0x1000
USED        equ 0x2000
CAVAIL      equ 0x0400
CUSED       equ 0x1000
QSIZE       equ 256
CQSIZE      equ 64
RXBUF_LEN   equ 1536
RX_BUFS     equ 16
FEATURES    equ 0x000f8000          ; MRG_RXBUF, STATUS, CTRL_VQ, CTRL_RX, CTRL_VLAN
mac         equ 0x500               ; the MAC read from the device (segment 0)
rxlen       equ 0x508               ; the frame being logged: its length
rxbufs      equ 0x50c               ; and its buffer count

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax

; ---- 1: the function ----
        check_pci_function VIRTIO_CFG, 0x10001af4, 0x00011af4, 0x0200, 1
        mov eax, VIRTIO_CFG + 0x10
        mov ebx, IOBASE
        call pci_write
        mov eax, VIRTIO_CFG + 0x04
        mov ebx, 0x0005
        call pci_write
        mov si, msg_ok
        call puts

; ---- 2: configuration space ----
        mov si, msg_mac
        call puts
        xor bx, bx
.mac:   mov dx, IOBASE + 20
        add dx, bx
        in al, dx
        mov [mac + bx], al
        call put_hex8
        inc bx
        cmp bx, 6
        jb .mac
        mov si, msg_status
        call puts
        mov dx, IOBASE + 26
        in ax, dx
        add al, '0'
        out debugcon, al
        mov al, 10
        out debugcon, al

; ---- 3: features and queues ----
        mov dx, IOBASE + 18
        xor al, al
        out dx, al
        mov al, 1
        out dx, al
        mov al, 3
        out dx, al
        mov dx, IOBASE
        in eax, dx
        and eax, FEATURES
        cmp eax, FEATURES
        check 3
        mov dx, IOBASE + 4
        out dx, eax
        mov bx, 0
        mov ecx, 0x20000 >> 12
        mov di, QSIZE
        call setup_queue
        mov bx, 1
        mov ecx, 0x30000 >> 12
        call setup_queue
        mov bx, 2
        mov ecx, 0x40000 >> 12
        mov di, CQSIZE
        call setup_queue
        mov dx, IOBASE + 18
        mov al, 7
        out dx, al
        mov si, msg_features
        call puts

; ---- 4: the control queue ----
        mov si, msg_ctrl
        call puts
        mov ax, CTRL_SEG
        mov es, ax
        ; promiscuous off, all-multicast off
        mov word [es:0x8000], 0x0000
        mov byte [es:0x8100], 0
        mov cx, 1
        call ctrl_cmd
        mov word [es:0x8000], 0x0100
        mov byte [es:0x8100], 0
        mov cx, 1
        call ctrl_cmd
        ; two unicast addresses and one multicast address
        mov word [es:0x8000], 0x0001
        mov di, 0x8100
        mov dword [es:di], 2
        mov dword [es:di + 4], 0x77005452
        mov word [es:di + 8], 0x0100
        mov dword [es:di + 10], 0x77005452
        mov word [es:di + 14], 0x0200
        mov dword [es:di + 16], 1
        mov dword [es:di + 20], 0x77005401
        mov word [es:di + 24], 0x0300
        mov cx, 26
        call ctrl_cmd
        ; VLAN 5
        mov word [es:0x8000], 0x0002
        mov word [es:0x8100], 5
        mov cx, 2
        call ctrl_cmd
        mov al, 10
        out debugcon, al

; ---- 5: receive buffers, then two frames out ----
        mov ax, RX_SEG
        mov fs, ax
        xor bx, bx
.rxd:   mov si, bx
        shl si, 4
        mov ax, bx
        mov cx, RXBUF_LEN
        mul cx
        movzx eax, ax
        add eax, 0x70000
        mov [fs:si], eax
        mov dword [fs:si + 4], 0
        mov dword [fs:si + 8], RXBUF_LEN
        mov word [fs:si + 12], 2
        mov word [fs:si + 14], 0
        mov si, bx
        shl si, 1
        mov [fs:AVAIL + 4 + si], bx
        inc bx
        cmp bx, RX_BUFS
        jb .rxd
        mov word [fs:AVAIL + 2], RX_BUFS
        mov dx, IOBASE + 16
        xor ax, ax
        out dx, ax

        mov ax, TXBUF_SEG
        mov es, ax
        xor di, di
        mov cx, 60
        mov bl, 1
        call build_frame
        mov di, 0x1000
        mov cx, 1514
        mov bl, 2
        call build_frame
        mov ax, TX_SEG
        mov fs, ax
        mov dword [fs:0], 0x60000
        mov dword [fs:4], 0
        mov dword [fs:8], 12 + 60
        mov dword [fs:12], 0
        mov dword [fs:16], 0x61000
        mov dword [fs:20], 0
        mov dword [fs:24], 12 + 1514
        mov dword [fs:28], 0
        mov word [fs:AVAIL + 4], 0
        mov word [fs:AVAIL + 6], 1
        mov word [fs:AVAIL + 2], 2
        mov dx, IOBASE + 16
        mov ax, 1
        out dx, ax
        mov ecx, WAIT_BOUND
.txw:   cmp word [fs:USED + 2], 2
        je .txd
        dec ecx
        jnz .txw
        mov bl, 5
        jmp fail
.txd:   mov si, msg_sent
        call puts

; ---- 6: frames in ----
        mov ax, RX_SEG
        mov fs, ax
        mov ax, RXBUF_SEG
        mov es, ax
        xor bp, bp                          ; used entries consumed
.next:  mov ecx, WAIT_BOUND
.rxw:   cmp [fs:USED + 2], bp
        jne .got
        dec ecx
        jnz .rxw
        mov bl, 6
        jmp fail
.got:   mov si, bp
        shl si, 3
        mov ax, [fs:USED + 4 + si]          ; id
        mov cx, RXBUF_LEN
        mul cx
        mov di, ax                          ; the first buffer
        mov cx, [es:di + 10]                ; buffer count
        mov [rxbufs], cx
        ; length: the elements' lengths less the header
        xor edx, edx
        mov bx, bp
.len:   mov si, bx
        and si, QSIZE - 1
        shl si, 3
        add edx, [fs:USED + 4 + si + 4]
        inc bx
        loop .len
        add bp, [rxbufs]
        sub edx, 12
        mov [rxlen], edx
        cmp word [es:di + 12 + 12], 0xb688  ; type 0x88b6, big-endian
        je .end
        mov si, msg_rx
        call puts
        mov eax, [rxlen]
        call put_dec
        mov si, msg_bufs
        call puts
        mov al, [rxbufs]
        add al, '0'
        out debugcon, al
        mov si, msg_sum
        call puts
        ; the byte sum of the frame, from di + 12
        add di, 12
        mov edx, [rxlen]
        xor ebx, ebx
        xor eax, eax
.sum:   mov al, [es:di]
        add ebx, eax
        inc di
        dec edx
        jnz .sum
        call put_hex32
        mov al, 10
        out debugcon, al
        jmp .next
.end:   mov si, msg_end
        call puts

; ---- 7: link down ----
        mov ecx, WAIT_BOUND
.link:  mov dx, IOBASE + 26
        in al, dx
        test al, 1
        jz .down
        dec ecx
        jnz .link
        mov bl, 7
        jmp fail
.down:  mov dx, IOBASE + 19
        in al, dx
        ; Queue bits may still be set from the last frames.
        and al, 2
        mov bl, al
        mov si, msg_link
        call puts
        mov al, bl
        add al, '0'
        out debugcon, al
        mov al, 10
        out debugcon, al
        debug_exit 0x21

define_fail_step

; ---- Routines ----

; Queue bx at page ecx; di is the size it must have.
setup_queue:
        mov dx, IOBASE + 14
        mov ax, bx
        out dx, ax
        mov dx, IOBASE + 12
        in ax, dx
        cmp ax, di
        mov bl, 3
        jne fail
        mov dx, IOBASE + 8
        mov eax, ecx
        out dx, eax
        ret

; One control request: header at es:0x8000, cx data bytes at es:0x8100.
; Prints the acknowledgement digit.
ctrl_cmd:
        push fs
        mov ax, CTRL_SEG
        mov fs, ax
        mov dword [fs:0], 0x48000
        mov dword [fs:4], 0
        mov dword [fs:8], 2
        mov word [fs:12], 1
        mov word [fs:14], 1
        mov dword [fs:16], 0x48100
        mov dword [fs:20], 0
        movzx ecx, cx
        mov [fs:24], ecx
        mov word [fs:28], 1
        mov word [fs:30], 2
        mov dword [fs:32], 0x48200
        mov dword [fs:36], 0
        mov dword [fs:40], 1
        mov word [fs:44], 2
        mov word [fs:46], 0
        mov byte [fs:0x8200], 0xee
        mov ax, [fs:CAVAIL + 2]
        mov si, ax
        and si, CQSIZE - 1
        shl si, 1
        mov word [fs:CAVAIL + 4 + si], 0
        inc ax
        mov [fs:CAVAIL + 2], ax
        push ax
        mov dx, IOBASE + 16
        mov ax, 2
        out dx, ax
        pop ax
        mov ecx, WAIT_BOUND
.wait:  cmp [fs:CUSED + 2], ax
        je .done
        dec ecx
        jnz .wait
        mov bl, 4
        jmp fail
.done:  mov al, [fs:0x8200]
        add al, '0'
        out debugcon, al
        pop fs
        ret

; A 12-byte zero header and a frame of cx bytes at es:di: to
; 52:54:00:ab:cd:ef from our MAC, type 0x88b5, then byte i = i + bl.
build_frame:
        push cx
        mov cx, 12
.hdr:   mov byte [es:di], 0
        inc di
        loop .hdr
        pop cx
        mov dword [es:di], 0xab005452
        mov word [es:di + 4], 0xefcd
        mov eax, [mac]
        mov [es:di + 6], eax
        mov ax, [mac + 4]
        mov [es:di + 10], ax
        mov word [es:di + 12], 0xb588
        mov si, 14
.pay:   mov ax, si
        add al, bl
        push di
        add di, si
        mov [es:di], al
        pop di
        inc si
        cmp si, cx
        jb .pay
        ret

; al as two hex digits.
put_hex8:
        push ax
        shr al, 4
        call put_nibble
        pop ax
        and al, 0x0f
        call put_nibble
        ret

put_nibble:
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'a' - '0' - 10
.out:   out debugcon, al
        ret

; ebx as eight hex digits.
put_hex32:
        mov cx, 8
.digit: rol ebx, 4
        mov al, bl
        and al, 0x0f
        call put_nibble
        loop .digit
        ret

; eax (below 100000) in decimal.
put_dec:
        mov ecx, 10
        xor bx, bx
.div:   xor edx, edx
        div ecx
        push dx
        inc bx
        test eax, eax
        jnz .div
.put:   pop ax
        add al, '0'
        out debugcon, al
        dec bx
        jnz .put
        ret

define_puts
define_pci_config

msg_ok:         db "virtio ok", 10, 0
msg_mac:        db "mac ", 0
msg_status:     db " status ", 0
msg_features:   db "features ok", 10, 0
msg_ctrl:       db "ctrl ", 0
msg_sent:       db "sent 2", 10, 0
msg_rx:         db "rx ", 0
msg_bufs:       db " bufs ", 0
msg_sum:        db " sum ", 0
msg_end:        db "end", 10, 0
msg_link:       db "link 0 isr ", 0
msg_fail:       db "FAIL ", 0

        reset_vector_near
