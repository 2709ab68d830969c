; A 64 KiB flash image for the Xbox board that drives a virtio SCSI host
; adapter at 0:0e.0 through its legacy registers, one line on the debug
; console (port 0xe9) a step, values in hexadecimal:
;   "virtio-scsi ok"      1af4:1004, subsystem 0008, class 0100;
;   "config N S E X C T L" num_queues, seg_max, event_info_size,
;                         sense_size, cdb_size, max_target, max_lun;
;   "tur1 R S", "tur2 R S" TEST UNIT READY to targets 1 and 2 (each line
;                         gives the response code and the SCSI status),
;                         taking their unit attention;
;   "inq R S" and "inq-data B..." INQUIRY to target 1, the bytes it sent;
;   "vpd83 R S" and "vpd83-data B..." INQUIRY of VPD page 0x83;
;   "capacity R S B..."   READ CAPACITY(10) of target 1;
;   "read R S sum X"      READ(10) of blocks 0-7 and their byte sum;
;   "write R S"           WRITE(10) of a pattern at block 16;
;   "toc R S B..."        READ TOC of the CD at target 2 (12 bytes);
;   "tur5 R"              TEST UNIT READY to target 5;
;   "both R"              a WRITE(10) with data buffers both ways;
;   "cdpast R S L" and "sense B..." READ(10) past the CD's end with its
;                         sense bytes;
;   "abort R"             ABORT_TASK of an unknown tag on the control queue;
;   "an A R"              an asynchronous-notification query;
;   "ready"               then the image waits for two events;
;   "event1 B...", "event2 B..." the 16-byte event records received.
; Then 0x21 at isa-debug-exit (exit status 67); "FAIL n" and 0x01 at the
; first step n that fails.  Everything is polled.
;
; Legacy queues of 128 entries: control at 0x20000, event at 0x22000,
; commands at 0x24000 (available ring at +0x800, used ring at +0x1000).
; The command header at 0x30000 (51 bytes), its response at 0x30100 (108
; bytes), control requests from 0x30200, event buffers from 0x30400; data
; at 0x40000.
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"

VIRTIO_CFG  equ 0x80007000          ; bus 0, device 14, function 0
IOBASE      equ 0xc000
CTRL_SEG    equ 0x2000
EVENT_SEG   equ 0x2200
CMD_SEG     equ 0x2400
AVAIL       equ 0x0800
USED        equ 0x1000
HDR_SEG     equ 0x3000
DATA_SEG    equ 0x4000
QSIZE       equ 128
CMD_HDR     equ 51
CMD_RESP    equ 108
RESP        equ 0x100
CTRL_REQ    equ 0x200
CTRL_RESP   equ 0x220
AN_REQ      equ 0x240
AN_RESP     equ 0x260
EVENTS      equ 0x400
TAG         equ 0x3f0                ; the last command's tag
F_HOTPLUG   equ 1 << 1
F_CHANGE    equ 1 << 2

; Writes the CDB bytes given into the command header.
%macro cdb 1-*
        call clear_cdb
%assign i 0
%rep %0
        mov byte [gs:19 + i], %1
%assign i i + 1
%rotate 1
%endrep
%endmacro

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        mov ax, HDR_SEG
        mov gs, ax
        mov ax, DATA_SEG
        mov es, ax

; ---- 1: the function ----
        check_pci_function VIRTIO_CFG, 0x10041af4, 0x00081af4, 0x0100, 1
        mov eax, VIRTIO_CFG + 0x10
        mov ebx, IOBASE
        call pci_write
        mov eax, VIRTIO_CFG + 0x04
        mov ebx, 0x0005
        call pci_write
        mov si, msg_ok
        call puts

; ---- 2: reset, features, configuration, queues ----
        mov dx, IOBASE + 18
        xor al, al
        out dx, al
        mov al, 1
        out dx, al
        mov al, 3
        out dx, al
        mov dx, IOBASE + 0
        in eax, dx
        and eax, F_HOTPLUG | F_CHANGE
        cmp eax, F_HOTPLUG | F_CHANGE
        check 2
        mov dx, IOBASE + 4
        out dx, eax
        mov si, msg_config
        call puts
        mov dx, IOBASE + 20             ; num_queues
        call put_config
        mov dx, IOBASE + 24             ; seg_max
        call put_config
        mov dx, IOBASE + 36             ; event_info_size
        call put_config
        mov dx, IOBASE + 40             ; sense_size
        call put_config
        mov dx, IOBASE + 44             ; cdb_size
        call put_config
        mov dx, IOBASE + 50             ; max_target
        in ax, dx
        movzx eax, ax
        call put_hex32
        mov dx, IOBASE + 52             ; max_lun
        call put_config
        call newline
        xor bx, bx
.queue: mov dx, IOBASE + 14
        mov ax, bx
        out dx, ax
        mov dx, IOBASE + 12
        in ax, dx
        cmp ax, QSIZE
        jne .qfail
        mov dx, IOBASE + 8
        movzx eax, bx
        shl eax, 1                      ; 8 KiB a queue: PFN 0x20 + 2 n
        add eax, 0x20000 >> 12
        out dx, eax
        inc bx
        cmp bx, 3
        jb .queue
        jmp .queues_done
.qfail: mov bl, 2
        jmp fail
.queues_done:
        mov dx, IOBASE + 18
        mov al, 7
        out dx, al

; ---- 3: four event buffers ----
        mov ax, EVENT_SEG
        mov fs, ax
        xor si, si
        xor bx, bx
.evt:   mov eax, 0x30000 + EVENTS
        movzx ecx, bx
        shl ecx, 4
        add eax, ecx
        mov [fs:si], eax
        mov dword [fs:si + 4], 0
        mov dword [fs:si + 8], 16
        mov word [fs:si + 12], 2
        mov word [fs:si + 14], 0
        mov di, bx
        shl di, 1
        mov [fs:AVAIL + 4 + di], bx
        add si, 16
        inc bx
        cmp bx, 4
        jb .evt
        mov word [fs:AVAIL + 2], 4
        mov dx, IOBASE + 16
        mov ax, 1
        out dx, ax

; ---- 4: commands ----
        cdb 0x00, 0, 0, 0, 0, 0
        mov bl, 1
        xor si, si
        xor di, di
        call scsi_cmd
        mov si, msg_tur1
        call put_rs
        cdb 0x00, 0, 0, 0, 0, 0
        mov bl, 2
        xor si, si
        xor di, di
        call scsi_cmd
        mov si, msg_tur2
        call put_rs

        cdb 0x12, 0, 0, 0, 96, 0
        mov bl, 1
        xor si, si
        mov di, 96
        call scsi_cmd
        cmp ax, 0
        check 4
        mov si, msg_inq
        call put_rs
        mov si, msg_inq_data
        call puts
        movzx cx, byte [es:4]
        add cx, 5
        call put_data

        cdb 0x12, 1, 0x83, 0, 0xff, 0
        mov bl, 1
        xor si, si
        mov di, 255
        call scsi_cmd
        cmp ax, 0
        check 5
        mov si, msg_vpd
        call put_rs
        mov si, msg_vpd_data
        call puts
        movzx cx, byte [es:3]
        add cx, 4
        call put_data

        cdb 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0
        mov bl, 1
        xor si, si
        mov di, 8
        call scsi_cmd
        mov si, msg_capacity
        call put_rs_open
        mov cx, 8
        call put_data

        cdb 0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0
        mov bl, 1
        xor si, si
        mov di, 8 * 512
        call scsi_cmd
        mov si, msg_read
        call put_rs_open
        mov si, msg_sum
        call puts
        mov cx, 8 * 512
        call sum
        mov eax, ebx
        call put_hex32
        call newline

        xor di, di
.pat:   mov ax, di
        xor al, 0x5a
        mov [es:di], al
        inc di
        cmp di, 512
        jb .pat
        cdb 0x2a, 0, 0, 0, 0, 16, 0, 0, 1, 0
        mov bl, 1
        mov si, 512
        xor di, di
        call scsi_cmd
        mov si, msg_write
        call put_rs

        cdb 0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0
        mov bl, 2
        xor si, si
        mov di, 12
        call scsi_cmd
        mov si, msg_toc
        call put_rs_open
        mov cx, 12
        call put_data

        cdb 0x00, 0, 0, 0, 0, 0
        mov bl, 5
        xor si, si
        xor di, di
        call scsi_cmd
        mov si, msg_tur5
        call put_r

        cdb 0x2a, 0, 0, 0, 0, 16, 0, 0, 1, 0
        mov bl, 1
        mov si, 512
        mov di, 512
        call scsi_cmd
        mov si, msg_both
        call put_r

        cdb 0x28, 0, 0, 0, 0, 200, 0, 0, 1, 0
        mov bl, 2
        xor si, si
        mov di, 2048
        call scsi_cmd
        mov si, msg_cdpast
        call put_rs_open
        mov eax, [gs:RESP]
        call put_hex32
        call newline
        mov si, msg_sense
        call puts
        push es
        push gs
        pop es
        mov cx, [gs:RESP]
        mov si, RESP + 12
        call put_bytes
        pop es

; ---- 5: the control queue ----
        mov ax, CTRL_SEG
        mov fs, ax
        mov dword [gs:CTRL_REQ], 0          ; TMF
        mov dword [gs:CTRL_REQ + 4], 0      ; ABORT_TASK
        mov dword [gs:CTRL_REQ + 8], 0x0101
        mov dword [gs:CTRL_REQ + 12], 0
        mov dword [gs:CTRL_REQ + 16], 0xdeadbeef
        mov dword [gs:CTRL_REQ + 20], 0
        mov byte [gs:CTRL_RESP], 0xee
        mov eax, 0x30000 + CTRL_REQ
        mov ecx, 24
        mov ebx, 0x30000 + CTRL_RESP
        mov edx, 1
        call ctrl_request
        mov si, msg_abort
        call puts
        mov al, [gs:CTRL_RESP]
        call put_hex8
        call newline

        mov dword [gs:AN_REQ], 1            ; asynchronous-notification query
        mov dword [gs:AN_REQ + 4], 0x0101
        mov dword [gs:AN_REQ + 8], 0
        mov dword [gs:AN_REQ + 12], 0xffffffff
        mov dword [gs:AN_RESP], 0xeeeeeeee
        mov byte [gs:AN_RESP + 4], 0xee
        mov eax, 0x30000 + AN_REQ
        mov ecx, 16
        mov ebx, 0x30000 + AN_RESP
        mov edx, 5
        call ctrl_request
        mov si, msg_an
        call puts
        mov eax, [gs:AN_RESP]
        call put_hex32
        mov al, [gs:AN_RESP + 4]
        call put_hex8
        call newline

; ---- 6: events from the monitor's hot plug and unplug ----
        mov si, msg_ready
        call puts
        mov ax, EVENT_SEG
        mov fs, ax
        mov ax, 1
        mov bl, 6
        call wait_event
        mov si, msg_event1
        call puts
        mov si, EVENTS
        call put_event
        mov ax, 2
        mov bl, 7
        call wait_event
        mov si, msg_event2
        call puts
        mov si, EVENTS + 16
        call put_event

        debug_exit 0x21

define_fail_step

; ---- Routines ----

clear_cdb:
        push di
        mov di, 19
.z:     mov byte [gs:di], 0
        inc di
        cmp di, CMD_HDR
        jb .z
        pop di
        ret

; One command on queue 2 to target bl, LUN 0, with the CDB already in the
; header: si device-readable data bytes at 0x40000 (0: none), di
; device-writable ones there (0: none).  Waits for the used index to move;
; returns the response code in al and the status in ah.
scsi_cmd:
        push es
        mov ax, CMD_SEG
        mov fs, ax
        mov byte [gs:0], 1
        mov [gs:1], bl
        mov dword [gs:2], 0
        mov word [gs:6], 0
        inc dword [gs:TAG]
        mov eax, [gs:TAG]
        mov [gs:8], eax
        mov dword [gs:12], 0
        mov byte [gs:16], 0
        mov word [gs:17], 0
        mov word [gs:RESP + 10], 0xeeee
        ; descriptor 0: the header
        mov dword [fs:0], 0x30000
        mov dword [fs:4], 0
        mov dword [fs:8], CMD_HDR
        mov word [fs:12], 1
        mov word [fs:14], 1
        mov bx, 16
        cmp si, 0
        je .resp
        mov dword [fs:bx], 0x40000
        mov dword [fs:bx + 4], 0
        movzx eax, si
        mov [fs:bx + 8], eax
        mov word [fs:bx + 12], 1
        mov ax, bx
        shr ax, 4
        inc ax
        mov [fs:bx + 14], ax
        add bx, 16
.resp:  mov dword [fs:bx], 0x30000 + RESP
        mov dword [fs:bx + 4], 0
        mov dword [fs:bx + 8], CMD_RESP
        mov word [fs:bx + 12], 2
        mov word [fs:bx + 14], 0
        cmp di, 0
        je .publish
        mov word [fs:bx + 12], 3
        mov ax, bx
        shr ax, 4
        inc ax
        mov [fs:bx + 14], ax
        add bx, 16
        mov dword [fs:bx], 0x40000
        mov dword [fs:bx + 4], 0
        movzx eax, di
        mov [fs:bx + 8], eax
        mov word [fs:bx + 12], 2
        mov word [fs:bx + 14], 0
.publish:
        mov ax, 2
        call publish_head0
        pop es
        mov al, [gs:RESP + 11]
        mov ah, [gs:RESP + 10]
        ret

; A control request: eax, ecx the request's address and length, ebx, edx
; the response's, through descriptors 0-1 of queue 0 (FS).
ctrl_request:
        mov [fs:0], eax
        mov dword [fs:4], 0
        mov [fs:8], ecx
        mov word [fs:12], 1
        mov word [fs:14], 1
        mov [fs:16], ebx
        mov dword [fs:20], 0
        mov [fs:24], edx
        mov word [fs:28], 2
        mov word [fs:30], 0
        xor ax, ax
        call publish_head0
        ret

; Publishes head 0 on the queue at FS, kicks queue ax and waits for its
; used index to reach the new available index.
publish_head0:
        push ax
        mov ax, [fs:AVAIL + 2]
        mov si, ax
        and si, QSIZE - 1
        shl si, 1
        mov word [fs:AVAIL + 4 + si], 0
        inc ax
        mov [fs:AVAIL + 2], ax
        mov si, ax
        pop ax
        mov dx, IOBASE + 16
        out dx, ax
        ; Long enough for an I/O thread on a loaded host.
        mov ecx, 0x40000000
.wait:  cmp [fs:USED + 2], si
        je .done
        dec ecx
        jnz .wait
        mov bl, 9
        jmp fail
.done:  mov dx, IOBASE + 19
        in al, dx
        ret

; Waits, long enough for a person at the monitor, until the event queue
; (FS) has used ax buffers; fails step bl otherwise.
wait_event:
        mov edi, 0x400
.outer: mov ecx, 0x1000000
.inner: cmp [fs:USED + 2], ax
        jae .done
        dec ecx
        jnz .inner
        dec edi
        jnz .outer
        jmp fail
.done:  ret

; The 16-byte event record at gs:si, in hexadecimal, and a line end.
put_event:
        push es
        push gs
        pop es
        mov cx, 16
        call put_bytes
        pop es
        ret

; The dword at port dx in hexadecimal, then a space.
put_config:
        in eax, dx
        call put_hex32
        ret

define_sum

; The text at cs:si, then " R S" from ax (al response, ah status) and a
; line end; put_rs_open leaves the line open with a space; put_r prints
; only the response.
put_rs:
        call put_rs_open
        jmp newline
put_rs_open:
        push ax
        call puts
        pop ax
        push ax
        call put_hex8
        pop ax
        mov al, ah
        call put_hex8
        ret
put_r:
        push ax
        call puts
        pop ax
        call put_hex8
        jmp newline

; cx bytes from es:0 in hexadecimal and a line end.
put_data:
        xor si, si
; cx bytes from es:si, each as two digits and a space, then a line end.
put_bytes:
        jcxz newline
.b:     mov al, [es:si]
        call put_hex8
        inc si
        loop .b
newline:
        mov al, 10
        out debugcon, al
        ret

; al as two hex digits, then a space.
put_hex8:
        push ax
        shr al, 4
        call put_digit
        pop ax
        call put_digit
        mov al, ' '
        out debugcon, al
        ret

; eax as eight hex digits, then a space.
put_hex32:
        push cx
        mov cx, 8
.d:     rol eax, 4
        push ax
        call put_digit
        pop ax
        loop .d
        pop cx
        mov al, ' '
        out debugcon, al
        ret

define_put_digit

define_puts
define_pci_config

msg_ok:         db "virtio-scsi ok", 10, 0
msg_config:     db "config ", 0
msg_tur1:       db "tur1 ", 0
msg_tur2:       db "tur2 ", 0
msg_inq:        db "inq ", 0
msg_inq_data:   db "inq-data ", 0
msg_vpd:        db "vpd83 ", 0
msg_vpd_data:   db "vpd83-data ", 0
msg_capacity:   db "capacity ", 0
msg_read:       db "read ", 0
msg_sum:        db "sum ", 0
msg_write:      db "write ", 0
msg_toc:        db "toc ", 0
msg_tur5:       db "tur5 ", 0
msg_both:       db "both ", 0
msg_cdpast:     db "cdpast ", 0
msg_sense:      db "sense ", 0
msg_abort:      db "abort ", 0
msg_an:         db "an ", 0
msg_ready:      db "ready", 10, 0
msg_event1:     db "event1 ", 0
msg_event2:     db "event2 ", 0
msg_fail:       db "FAIL ", 0

        reset_vector_near
