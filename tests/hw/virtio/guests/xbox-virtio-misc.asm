; A 64 KiB flash image for the Xbox board that drives four virtio functions,
; one line on the debug console (port 0xe9) a step:
;   "virtio ok"              serial 1af4:1003 at 0:0f.0, balloon 1af4:1002
;                            at 0:10.0, entropy 1af4:1005 at 0:11.0 (legacy
;                            registers) and keyboard 1af4:1052 revision 1 at
;                            0:12.0 (modern only), with their subsystems
;                            and classes;
;   "serial ports N"         max_nr_ports of the serial configuration;
;   "ctl I E V [NAME]"       each control message the serial device sends:
;                            port id, event, value and, for PORT_NAME, the
;                            name; after DEVICE_READY, PORT_READY of port 0
;                            and of port 1, and once more when port 1's
;                            host side opens;
;   "echo N sum X"           the N bytes the peer sent to port 1, sent back
;                            as they came, and their byte sum;
;   "console N"              N bytes written to the console port (0);
;   "balloon ready"          statistics offered and taken, one statistics
;                            buffer posted (tags 4, 5 and 7);
;   "inflate N used L"       once num_pages reads 4096: frames 0x2000 to
;                            0x2fff in one element of N frames, which the
;                            device returns with L bytes read;
;   "actual N"               actual written back;
;   "stats poll L"           the device asks again for statistics (returns
;                            the buffer with L bytes read); posted again;
;   "rng L HEX"              per 128-byte buffer: the bytes the device
;                            wrote, in hex, two buffers one after the other;
;   "rng next period B"      1 when the second buffer came a period (1 s)
;                            or more after the first was posted;
;   "keyboard NAME"          the identity name from the configuration;
;   "keyboard ready"         eight event buffers posted;
;   "ev T C V"               each event received, four of them;
;   "led L"                  the bytes the status queue took of a Caps
;                            Lock event.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL n" and 0x01 at the
; first step n that fails.  Everything is polled, and every wait ends after
; a minute of guest time on the power-management timer.
;
; Legacy rings sit at their queue's base with the available ring right
; after the descriptors and the used ring at +0x1000; the keyboard's modern
; rings have their available ring at +0x1000 and used ring at +0x2000.  Serial queues 0-5 at 0x20000
; + 0x2000 n; balloon queues at 0x40000, 0x42000, 0x44000; the entropy
; queue at 0x58000; keyboard queues at 0x60000 and 0x64000.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "virtio-rings.inc"

LPC_CFG     equ 0x80000800          ; bus 0, device 1, function 0
SER_CFG     equ 0x80007800          ; device 15
BAL_CFG     equ 0x80008000          ; device 16
RNG_CFG     equ 0x80008800          ; device 17
KBD_CFG     equ 0x80009000          ; device 18

SER_IO      equ 0xc000
BAL_IO      equ 0xc100
RNG_IO      equ 0xc200
MBAR        equ 0xe0000000


; Control events.
DEVICE_READY equ 0
PORT_READY  equ 3
PORT_OPEN   equ 6
PORT_NAME   equ 7

; Memory.
CTL_RX_BUF  equ 0x30000             ; 16 slots of 64 bytes
CTL_SLOT    equ 64
CTL_TX_BUF  equ 0x31000             ; 16 slots of 16 bytes
P1_RX_BUF   equ 0x32000             ; 4 buffers of 64 bytes
CON_BUF     equ 0x34000
PFNS        equ 0x50000
STATS_BUF   equ 0x54000
RNG_BUF     equ 0x5a000
EVT_BUF     equ 0x68000
STS_BUF     equ 0x68100
; 0.99 s: the period's timer runs on whole milliseconds.
RNG_PERIOD_TICKS equ PM_HZ * 99 / 100
FRAMES      equ 4096
FIRST_PFN   equ 0x2000

QREC        equ 0x1000
Q_SRX0      equ QREC + 0 * Q_RECORD
Q_STX0      equ QREC + 1 * Q_RECORD
Q_CRX       equ QREC + 2 * Q_RECORD
Q_CTX       equ QREC + 3 * Q_RECORD
Q_SRX1      equ QREC + 4 * Q_RECORD
Q_STX1      equ QREC + 5 * Q_RECORD
Q_BINF      equ QREC + 6 * Q_RECORD
Q_BDEF      equ QREC + 7 * Q_RECORD
Q_BSTATS    equ QREC + 8 * Q_RECORD
Q_RNG       equ QREC + 9 * Q_RECORD
Q_EVT       equ QREC + 10 * Q_RECORD
Q_STS       equ QREC + 11 * Q_RECORD

; Variables (segment 0).
step        equ 0x500
ctl_slot    equ 0x50c
total       equ 0x510
bytesum     equ 0x514

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        flat_fs
        mov byte [step], 1
        mov byte [ctl_slot], 0

        pm_timer_on

        ; Rings and buffers start zeroed.
        mov edi, 0x20000
.zero:  mov dword [fs:edi], 0
        add edi, 4
        cmp edi, 0x70000
        jb .zero

; ---- 1: the functions ----
        check_pci_function SER_CFG, 0x10031af4, 0x00031af4, 0x0780, 1
        check_pci_function BAL_CFG, 0x10021af4, 0x00051af4, 0x00ff, 1
        check_pci_function RNG_CFG, 0x10051af4, 0x00041af4, 0x00ff, 1
        mov eax, KBD_CFG
        call pci_read
        cmp eax, 0x10521af4
        jne fail
        mov eax, KBD_CFG + 0x08
        call pci_read
        cmp eax, 0x09000001                 ; class 0900, revision 1
        jne fail
        mov eax, SER_CFG + 0x10
        mov ebx, SER_IO
        call pci_write
        mov eax, SER_CFG + 0x04
        mov ebx, 5
        call pci_write
        mov eax, BAL_CFG + 0x10
        mov ebx, BAL_IO
        call pci_write
        mov eax, BAL_CFG + 0x04
        mov ebx, 5
        call pci_write
        mov eax, RNG_CFG + 0x10
        mov ebx, RNG_IO
        call pci_write
        mov eax, RNG_CFG + 0x04
        mov ebx, 5
        call pci_write
        mov eax, KBD_CFG + 0x20
        mov ebx, MBAR
        call pci_write
        mov eax, KBD_CFG + 0x24
        xor ebx, ebx
        call pci_write
        mov eax, KBD_CFG + 0x04
        mov ebx, 6
        call pci_write
        mov si, msg_ok
        call puts

; ---- 2: serial set-up and the control handshake ----
        mov byte [step], 2
        mov di, SER_IO
        call legacy_start
        mov dx, SER_IO + L_HOSTF
        in eax, dx
        test eax, 2                         ; MULTIPORT
        jz fail
        mov dx, SER_IO + L_GUESTF
        mov eax, 2
        out dx, eax
        mov si, msg_ports
        call puts
        mov dx, SER_IO + L_CONFIG + 4
        in eax, dx
        call put_dec
        call nl
        mov si, Q_SRX0
        xor bx, bx
        mov ebp, 0x20000
.sq:    mov eax, ebp
        call legacy_queue
        add si, 32
        add ebp, 0x2000
        inc bx
        cmp bx, 6
        jb .sq
        ; Control buffers, then the driver is ready.
        mov si, Q_CRX
        mov eax, CTL_RX_BUF
.cb:    mov ecx, CTL_SLOT
        mov dx, 2
        call q_add1
        add eax, CTL_SLOT
        cmp eax, CTL_RX_BUF + 16 * CTL_SLOT
        jb .cb
        mov dx, SER_IO + L_STATUS
        mov al, 7
        out dx, al
        mov si, Q_CRX
        call q_kick

        xor eax, eax
        mov bx, DEVICE_READY
        mov cx, 1
        call ctl_send
        call ctl_drain
        xor eax, eax
        mov bx, PORT_READY
        mov cx, 1
        call ctl_send
        call ctl_drain
        mov eax, 1
        mov bx, PORT_READY
        mov cx, 1
        call ctl_send
        call ctl_drain
        ; The peer connects once it has seen port 1's name.
        mov si, Q_CRX
        call q_wait
        call ctl_log

; ---- 3: echo through port 1, then the console ----
        mov byte [step], 3
        mov si, Q_SRX1
        mov eax, P1_RX_BUF
.rb:    mov ecx, 64
        mov dx, 2
        call q_add1
        add eax, 64
        cmp eax, P1_RX_BUF + 4 * 64
        jb .rb
        call q_kick
        mov eax, 1
        mov bx, PORT_OPEN
        mov cx, 1
        call ctl_send
        xor eax, eax
        mov bx, PORT_OPEN
        mov cx, 1
        call ctl_send
        call ctl_drain

        mov dword [total], 0
        mov dword [bytesum], 0
.echo:  mov si, Q_SRX1
        call q_wait
        push eax
        push ecx
        mov edi, eax
        add [total], ecx
        test ecx, ecx
        jz .summed
.sum:   movzx edx, byte [fs:edi]
        add [bytesum], edx
        inc edi
        dec ecx
        jnz .sum
.summed:
        pop ecx
        pop eax
        push eax
        mov si, Q_STX1
        xor dx, dx
        call q_add1
        call q_kick
        call q_wait
        pop eax
        mov si, Q_SRX1
        mov ecx, 64
        mov dx, 2
        call q_add1
        call q_kick
        cmp dword [total], 64
        jb .echo
        mov si, msg_echo
        call puts
        mov eax, [total]
        call put_dec
        mov si, msg_sum
        call puts
        mov ebx, [bytesum]
        call put_hex32
        call nl

        mov si, con_text
        mov edi, CON_BUF
        xor ecx, ecx
.ct:    mov al, [cs:si]
        test al, al
        jz .ctd
        mov [fs:edi], al
        inc si
        inc edi
        inc ecx
        jmp .ct
.ctd:   push ecx
        mov si, Q_STX0
        mov eax, CON_BUF
        xor dx, dx
        call q_add1
        call q_kick
        call q_wait
        mov si, msg_console
        call puts
        pop eax
        call put_dec
        call nl

; ---- 4: the balloon ----
        mov byte [step], 4
        mov di, BAL_IO
        call legacy_start
        mov dx, BAL_IO + L_HOSTF
        in eax, dx
        test eax, 2                         ; STATS_VQ
        jz fail
        mov dx, BAL_IO + L_GUESTF
        mov eax, 2
        out dx, eax
        mov si, Q_BINF
        xor bx, bx
        mov eax, 0x40000
        call legacy_queue
        mov si, Q_BDEF
        inc bx
        mov eax, 0x42000
        call legacy_queue
        mov si, Q_BSTATS
        inc bx
        mov eax, 0x44000
        call legacy_queue
        mov dx, BAL_IO + L_STATUS
        mov al, 7
        out dx, al
        call post_stats
        mov si, msg_balloon
        call puts

        call wait_start
.target:
        mov dx, BAL_IO + L_CONFIG
        in eax, dx
        cmp eax, FRAMES
        je .inflate
        call wait_tick
        jnc .target
        jmp fail
.inflate:
        mov edi, PFNS
        mov eax, FIRST_PFN
.pfn:   mov [fs:edi], eax
        add edi, 4
        inc eax
        cmp eax, FIRST_PFN + FRAMES
        jb .pfn
        mov si, Q_BINF
        mov eax, PFNS
        mov ecx, 4 * FRAMES
        xor dx, dx
        call q_add1
        call q_kick
        call q_wait
        push ecx
        mov si, msg_inflate
        call puts
        mov eax, FRAMES
        call put_dec
        mov si, msg_used
        call puts
        pop eax
        call put_dec
        call nl
        mov dx, BAL_IO + L_CONFIG + 4
        mov eax, FRAMES
        out dx, eax
        mov si, msg_actual
        call puts
        mov dx, BAL_IO + L_CONFIG + 4
        in eax, dx
        call put_dec
        call nl

; ---- 5: the device polls for statistics ----
        mov byte [step], 5
        mov si, Q_BSTATS
        call q_wait
        push ecx
        mov si, msg_stats
        call puts
        pop eax
        call put_dec
        call nl
        call post_stats

; ---- 6: entropy ----
        mov byte [step], 6
        mov di, RNG_IO
        call legacy_start
        mov dx, RNG_IO + L_GUESTF
        xor eax, eax
        out dx, eax
        mov si, Q_RNG
        xor bx, bx
        mov eax, 0x58000
        call legacy_queue
        mov dx, RNG_IO + L_STATUS
        mov al, 7
        out dx, al
        call sw_start
        mov eax, RNG_BUF
        call rng_take
        mov eax, RNG_BUF + 0x100
        call rng_take
        ; The second buffer waited for the next period: the first request
        ; came after the stopwatch started.
        call sw_read
        mov si, msg_period
        call puts
        cmp eax, RNG_PERIOD_TICKS
        setae al
        movzx eax, al
        call put_dec
        call nl

; ---- 7: the keyboard ----
        mov byte [step], 7
        mov edi, MBAR
        mov byte [fs:edi + 20], 0
        mov byte [fs:edi + 20], 1
        mov byte [fs:edi + 20], 3
        mov dword [fs:edi + 8], 1
        mov dword [fs:edi + 12], 1          ; VERSION_1
        mov dword [fs:edi + 8], 0
        mov dword [fs:edi + 12], 0
        mov byte [fs:edi + 20], 0x0b
        mov al, [fs:edi + 20]
        cmp al, 0x0b
        jne fail
        mov si, Q_EVT
        xor bx, bx
        mov eax, 0x60000
        mov edx, MBAR
        call modern_queue
        mov si, Q_STS
        inc bx
        mov eax, 0x64000
        mov edx, MBAR
        call modern_queue
        mov edi, MBAR
        mov byte [fs:edi + 20], 0x0f

        ; The name entry: select 1, subselect 0.
        mov edi, MBAR + 0x2000
        mov byte [fs:edi], 1
        mov byte [fs:edi + 1], 0
        movzx ecx, byte [fs:edi + 2]
        test cx, cx
        jz fail
        mov si, msg_keyboard
        call puts
        add edi, 8
.name:  mov al, [fs:edi]
        test al, al
        jz .named
        out debugcon, al
        inc edi
        loop .name
.named: call nl

        mov si, Q_EVT
        mov eax, EVT_BUF
.eb:    mov ecx, 8
        mov dx, 2
        call q_add1
        add eax, 8
        cmp eax, EVT_BUF + 8 * 8
        jb .eb
        call q_kick
        mov si, msg_kready
        call puts
        mov bp, 4
.ev:    mov si, Q_EVT
        call q_wait
        mov edi, eax
        mov si, msg_ev
        call puts
        movzx eax, word [fs:edi]
        call put_dec
        call space
        movzx eax, word [fs:edi + 2]
        call put_dec
        call space
        mov eax, [fs:edi + 4]
        call put_dec
        call nl
        dec bp
        jnz .ev

; ---- 8: Caps Lock on the status queue ----
        mov byte [step], 8
        mov edi, STS_BUF
        mov word [fs:edi], 0x11             ; EV_LED
        mov word [fs:edi + 2], 1            ; LED_CAPSL
        mov dword [fs:edi + 4], 1
        mov si, Q_STS
        mov eax, STS_BUF
        mov ecx, 8
        xor dx, dx
        call q_add1
        call q_kick
        call q_wait
        push ecx
        mov si, msg_led
        call puts
        pop eax
        call put_dec
        call nl
        debug_exit 0x21

; ---- Routines ----

fail:
        mov si, msg_fail
        call puts
        mov al, [step]
        add al, '0'
        out debugcon, al
        mov al, 10
        out debugcon, al
        debug_exit 0x01

; Sends the control message (port eax, event bx, value cx) and waits for
; the device to take it.
ctl_send:
        push si
        movzx edi, byte [ctl_slot]
        inc byte [ctl_slot]
        and edi, 15
        shl edi, 4
        add edi, CTL_TX_BUF
        mov [fs:edi], eax
        mov [fs:edi + 4], bx
        mov [fs:edi + 6], cx
        mov eax, edi
        mov ecx, 8
        xor dx, dx
        mov si, Q_CTX
        call q_add1
        call q_kick
        call q_wait
        pop si
        ret

; Logs every control message the device has returned so far.
ctl_drain:
        mov si, Q_CRX
        call q_poll
        jc .done
        call ctl_log
        jmp ctl_drain
.done:  ret

; Logs the control message at eax and posts its buffer again.
ctl_log:
        push eax
        mov edi, eax
        mov si, msg_ctl
        call puts
        mov eax, [fs:edi]
        call put_dec
        call space
        movzx eax, word [fs:edi + 4]
        call put_dec
        call space
        movzx eax, word [fs:edi + 6]
        call put_dec
        cmp word [fs:edi + 4], PORT_NAME
        jne .eol
        call space
        add edi, 8
.name:  mov al, [fs:edi]
        test al, al
        jz .eol
        out debugcon, al
        inc edi
        jmp .name
.eol:   call nl
        pop eax
        mov si, Q_CRX
        mov ecx, CTL_SLOT
        mov dx, 2
        call q_add1
        call q_kick
        ret

; Posts the statistics buffer: free memory 16 MiB, total 64 MiB and disk
; caches 0x123456.
post_stats:
        mov edi, STATS_BUF
        mov word [fs:edi], 4
        mov dword [fs:edi + 2], 0x1000000
        mov dword [fs:edi + 6], 0
        mov word [fs:edi + 10], 5
        mov dword [fs:edi + 12], 0x4000000
        mov dword [fs:edi + 16], 0
        mov word [fs:edi + 20], 7
        mov dword [fs:edi + 22], 0x123456
        mov dword [fs:edi + 26], 0
        mov si, Q_BSTATS
        mov eax, STATS_BUF
        mov ecx, 30
        xor dx, dx
        call q_add1
        call q_kick
        ret

; One 128-byte entropy buffer at eax: waits for it and logs its bytes.
rng_take:
        mov si, Q_RNG
        mov ecx, 128
        mov dx, 2
        call q_add1
        call q_kick
        call q_wait
        mov edi, eax
        push ecx
        mov si, msg_rng
        call puts
        mov eax, ecx
        call put_dec
        call space
        pop ecx
        jecxz .eol
.byte:  mov al, [fs:edi]
        call put_hex8
        inc edi
        loop .byte
.eol:   call nl
        ret

define_virtio_rings
define_puts
define_pci_config
define_flat_gdt

msg_ok:         db "virtio ok", 10, 0
msg_ports:      db "serial ports ", 0
msg_ctl:        db "ctl ", 0
msg_echo:       db "echo ", 0
msg_sum:        db " sum ", 0
msg_console:    db "console ", 0
con_text:       db "zyva console", 10, 0
msg_balloon:    db "balloon ready", 10, 0
msg_inflate:    db "inflate ", 0
msg_used:       db " used ", 0
msg_actual:     db "actual ", 0
msg_stats:      db "stats poll ", 0
msg_rng:        db "rng ", 0
msg_period:     db "rng next period ", 0
msg_keyboard:   db "keyboard ", 0
msg_kready:     db "keyboard ready", 10, 0
msg_ev:         db "ev ", 0
msg_led:        db "led ", 0
msg_fail:       db "FAIL ", 0

        reset_vector_near
