; A 64 KiB flash image for the Xbox board that drives a virtio GPU at
; 0:10.0 and a virtio crypto function at 0:11.0, both modern only, through
; their registers in BAR 4 (reached in big real mode), one line on the
; debug console (port 0xe9) a step:
;   "virtio ok"              1af4:1050 class 0380 and 1af4:1054 class 00ff,
;                            revision 1 both;
;   "gpu scanouts N"         num_scanouts of the GPU's configuration;
;   "display W H E"          GET_DISPLAY_INFO: scanout 0's size and enabled;
;   "create T", "attach T", "transfer T", "scanout T", "flush T"
;                            the response types (hex) of a 64x64 B8G8R8X8
;                            resource 1 created, backed by four 4 KiB pages
;                            apart from each other that hold the pattern
;                            below, transferred whole, set on scanout 0 and
;                            flushed;
;   "cursor T T T"           the same for a 64x64 resource 2 on one 16 KiB
;                            backing entry (create, attach, transfer);
;   "cursor ok"              UPDATE_CURSOR of resource 2 taken;
;   "crypto status S queues Q services V cipher C hash H keylen K"
;                            the crypto configuration;
;   "session I status S"     an AES-128-CBC session to encrypt, then one to
;                            decrypt, with the key 00 01 ... 0f;
;   "encrypt S HEX"          64 bytes (byte i: 3i + 1) encrypted with the IV
;                            a0 a1 ... af: the status and the ciphertext;
;   "decrypt S HEX"          the ciphertext decrypted with the same IV;
;   "hash session I status S" a SHA-1 session asked for;
;   "destroy I S"            each cipher session destroyed;
;   "done".
; Then the image halts, the GPU's scanout left for a screendump; "FAIL n"
; and 0x01 at isa-debug-exit at the first step n that fails.  Everything is
; polled, and every wait ends after a minute of guest time.
;
; Pixel (x, y) of resource 1 has blue 4x, green 4y, red 4 (x xor y).
bits 16
org 0

%include "bios.inc"
%include "xbox.inc"
%include "virtio-rings.inc"

LPC_CFG     equ 0x80000800          ; bus 0, device 1, function 0
GPU_CFG     equ 0x80008000          ; device 16
CRY_CFG     equ 0x80008800          ; device 17
GPU_BAR     equ 0xe0000000
CRY_BAR     equ 0xe0010000
DEV_CFG     equ 0x2000              ; device configuration in BAR 4

; Memory.
GPU_CMD     equ 0x30000
GPU_RESP    equ 0x31000
PATTERN     equ 0x40000             ; pages at +0, +0x2000, +0x4000, +0x6000
CURSOR_IMG  equ 0x48000
CRY_CTRL    equ 0x58000
CRY_CTRL_IN equ 0x58100
CRY_REQ     equ 0x59000
CRY_IV      equ CRY_REQ + 72
CRY_SRC     equ CRY_REQ + 88
CRY_DST     equ 0x59200
CRY_DST2    equ 0x59300

; GPU commands and the format.
CMD_GET_DISPLAY_INFO equ 0x0100
CMD_CREATE_2D        equ 0x0101
CMD_SET_SCANOUT      equ 0x0103
CMD_FLUSH            equ 0x0104
CMD_TRANSFER         equ 0x0105
CMD_ATTACH_BACKING   equ 0x0106
CMD_UPDATE_CURSOR    equ 0x0300
RESP_DISPLAY_INFO    equ 0x1101
B8G8R8X8             equ 2
SIDE                 equ 64

; Crypto opcodes and algorithms.
CIPHER_ENCRYPT        equ 0x0000
CIPHER_DECRYPT        equ 0x0001
CIPHER_CREATE_SESSION equ 0x0002
CIPHER_DESTROY_SESSION equ 0x0003
HASH_CREATE_SESSION   equ 0x0102
AES_CBC               equ 3
HASH_SHA1             equ 2
OP_ENCRYPT            equ 1
OP_DECRYPT            equ 2
SYM_OP_CIPHER         equ 1

QREC        equ 0x1000
Q_GCTRL     equ QREC + 0 * Q_RECORD
Q_GCURSOR   equ QREC + 1 * Q_RECORD
Q_CDATA     equ QREC + 2 * Q_RECORD
Q_CCTRL     equ QREC + 3 * Q_RECORD

; Variables (segment 0).
step        equ 0x500
session0    equ 0x510
session1    equ 0x514

start:
        bios_entry
        run_from_shadow_ram in_ram

in_ram:
        xor ax, ax
        mov ds, ax
        flat_fs
        mov byte [step], 1
        pm_timer_on
        mov edi, 0x20000
.zero:  mov dword [fs:edi], 0
        add edi, 4
        cmp edi, 0x60000
        jb .zero

; ---- 1: the functions ----
        mov eax, GPU_CFG
        call pci_read
        cmp eax, 0x10501af4
        jne fail
        mov eax, GPU_CFG + 0x08
        call pci_read
        cmp eax, 0x03800001                 ; class 0380, revision 1
        jne fail
        mov eax, CRY_CFG
        call pci_read
        cmp eax, 0x10541af4
        jne fail
        mov eax, CRY_CFG + 0x08
        call pci_read
        cmp eax, 0x00ff0001
        jne fail
        mov eax, GPU_CFG + 0x20
        mov ebx, GPU_BAR
        call pci_write
        mov eax, GPU_CFG + 0x24
        xor ebx, ebx
        call pci_write
        mov eax, GPU_CFG + 0x04
        mov ebx, 6
        call pci_write
        mov eax, CRY_CFG + 0x20
        mov ebx, CRY_BAR
        call pci_write
        mov eax, CRY_CFG + 0x24
        xor ebx, ebx
        call pci_write
        mov eax, CRY_CFG + 0x04
        mov ebx, 6
        call pci_write
        mov si, msg_ok
        call puts

; ---- 2: the GPU, its display ----
        mov byte [step], 2
        mov edx, GPU_BAR
        call modern_start
        mov si, Q_GCTRL
        xor bx, bx
        mov eax, 0x20000
        mov edx, GPU_BAR
        call modern_queue
        mov si, Q_GCURSOR
        inc bx
        mov eax, 0x24000
        mov edx, GPU_BAR
        call modern_queue
        mov edi, GPU_BAR
        mov byte [fs:edi + 20], 0x0f
        mov si, msg_scanouts
        call puts
        mov eax, [fs:edi + DEV_CFG + 8]
        call put_dec
        call nl

        call gpu_clear
        mov dword [fs:dword GPU_CMD], CMD_GET_DISPLAY_INFO
        mov ecx, 24
        mov edx, 24 + 16 * 24
        call gpu_cmd
        cmp eax, RESP_DISPLAY_INFO
        jne fail
        mov si, msg_display
        call puts
        mov eax, [fs:dword GPU_RESP + 32]
        call put_dec
        call space
        mov eax, [fs:dword GPU_RESP + 36]
        call put_dec
        call space
        mov eax, [fs:dword GPU_RESP + 40]
        call put_dec
        call nl

; ---- 3: resource 1 on scanout 0 ----
        mov byte [step], 3
        ; The pattern, 16 rows a page.
        xor ebx, ebx                        ; y
.row:   xor ecx, ecx                        ; x
.px:    mov eax, ebx
        shr eax, 4
        shl eax, 13                         ; the page: y / 16 pages of 8 KiB apart
        mov edi, ebx
        and edi, 15
        shl edi, 8                          ; 256 bytes a row
        add edi, eax
        lea edi, [edi + ecx * 4 + PATTERN]
        mov al, cl
        shl al, 2
        mov [fs:edi], al
        mov al, bl
        shl al, 2
        mov [fs:edi + 1], al
        mov al, cl
        xor al, bl
        shl al, 2
        mov [fs:edi + 2], al
        mov byte [fs:edi + 3], 0
        inc ecx
        cmp ecx, SIDE
        jb .px
        inc ebx
        cmp ebx, SIDE
        jb .row

        mov eax, 1
        call gpu_create
        mov si, msg_create
        call puts_type
        call gpu_clear
        mov dword [fs:dword GPU_CMD], CMD_ATTACH_BACKING
        mov dword [fs:dword GPU_CMD + 24], 1
        mov dword [fs:dword GPU_CMD + 28], 4
        mov edi, GPU_CMD + 32
        mov eax, PATTERN
.ent:   mov [fs:edi], eax
        mov dword [fs:edi + 4], 0
        mov dword [fs:edi + 8], 4096
        mov dword [fs:edi + 12], 0
        add edi, 16
        add eax, 0x2000
        cmp eax, PATTERN + 0x8000
        jb .ent
        mov ecx, 32 + 4 * 16
        mov edx, 24
        call gpu_cmd
        mov si, msg_attach
        call puts_type
        mov eax, 1
        call gpu_transfer
        mov si, msg_transfer
        call puts_type
        call gpu_clear
        mov dword [fs:dword GPU_CMD], CMD_SET_SCANOUT
        mov dword [fs:dword GPU_CMD + 32], SIDE
        mov dword [fs:dword GPU_CMD + 36], SIDE
        mov dword [fs:dword GPU_CMD + 40], 0      ; scanout 0
        mov dword [fs:dword GPU_CMD + 44], 1
        mov ecx, 48
        mov edx, 24
        call gpu_cmd
        mov si, msg_scanout
        call puts_type
        call gpu_clear
        mov dword [fs:dword GPU_CMD], CMD_FLUSH
        mov dword [fs:dword GPU_CMD + 32], SIDE
        mov dword [fs:dword GPU_CMD + 36], SIDE
        mov dword [fs:dword GPU_CMD + 40], 1
        mov ecx, 48
        mov edx, 24
        call gpu_cmd
        mov si, msg_flush
        call puts_type

; ---- 4: the cursor from resource 2 ----
        mov byte [step], 4
        mov edi, CURSOR_IMG
.cur:   mov dword [fs:edi], 0xff00ff00
        add edi, 4
        cmp edi, CURSOR_IMG + 4 * SIDE * SIDE
        jb .cur
        mov si, msg_cursor
        call puts
        mov eax, 2
        call gpu_create
        call put_hex16
        call space
        call gpu_clear
        mov dword [fs:dword GPU_CMD], CMD_ATTACH_BACKING
        mov dword [fs:dword GPU_CMD + 24], 2
        mov dword [fs:dword GPU_CMD + 28], 1
        mov dword [fs:dword GPU_CMD + 32], CURSOR_IMG
        mov dword [fs:dword GPU_CMD + 40], 4 * SIDE * SIDE
        mov ecx, 32 + 16
        mov edx, 24
        call gpu_cmd
        call put_hex16
        call space
        mov eax, 2
        call gpu_transfer
        call put_hex16
        call nl
        call gpu_clear
        mov dword [fs:dword GPU_CMD], CMD_UPDATE_CURSOR
        mov dword [fs:dword GPU_CMD + 28], 10     ; x
        mov dword [fs:dword GPU_CMD + 32], 20     ; y
        mov dword [fs:dword GPU_CMD + 40], 2
        mov dword [fs:dword GPU_CMD + 44], 1      ; hot spot
        mov dword [fs:dword GPU_CMD + 48], 2
        mov si, Q_GCURSOR
        mov eax, GPU_CMD
        mov ecx, 56
        xor dx, dx
        call q_add1
        call q_kick
        call q_wait
        mov si, msg_cursor_ok
        call puts

; ---- 5: crypto configuration and sessions ----
        mov byte [step], 5
        mov edx, CRY_BAR
        call modern_start
        mov edi, CRY_BAR + DEV_CFG
        cmp dword [fs:edi + 4], 1           ; one data queue: control is queue 1
        jne fail
        mov si, Q_CDATA
        xor bx, bx
        mov eax, 0x50000
        mov edx, CRY_BAR
        call modern_queue
        mov si, Q_CCTRL
        inc bx
        mov eax, 0x54000
        mov edx, CRY_BAR
        call modern_queue
        mov edi, CRY_BAR
        mov byte [fs:edi + 20], 0x0f
        mov edi, CRY_BAR + DEV_CFG
        mov si, msg_crypto
        call puts
        mov eax, [fs:edi]
        call put_dec
        mov si, msg_queues
        call puts
        mov eax, [fs:edi + 4]
        call put_dec
        mov si, msg_services
        call puts
        mov eax, [fs:edi + 8]
        call put_dec
        mov si, msg_cipher
        call puts
        mov eax, [fs:edi + 12]
        call put_dec
        mov si, msg_hash
        call puts
        mov eax, [fs:edi + 20]
        call put_dec
        mov si, msg_keylen
        call puts
        mov eax, [fs:edi + 36]
        call put_dec
        call nl

        mov eax, OP_ENCRYPT
        call cipher_session
        mov [session0], eax
        mov eax, OP_DECRYPT
        call cipher_session
        mov [session1], eax

; ---- 6: encryption and decryption ----
        mov byte [step], 6
        mov edi, CRY_IV
        mov al, 0xa0
.iv:    mov [fs:edi], al
        inc edi
        inc al
        cmp al, 0xb0
        jne .iv
        mov edi, CRY_SRC
        mov al, 1
.src:   mov [fs:edi], al
        inc edi
        add al, 3
        cmp edi, CRY_SRC + 64
        jb .src
        mov eax, CIPHER_ENCRYPT
        mov ebx, [session0]
        mov edx, CRY_DST
        call cipher_op
        mov si, msg_encrypt
        call puts_op
        ; The ciphertext becomes the source.
        xor ecx, ecx
.copy:  mov al, [fs:dword CRY_DST + ecx]
        mov [fs:dword CRY_SRC + ecx], al
        inc ecx
        cmp ecx, 64
        jb .copy
        mov eax, CIPHER_DECRYPT
        mov ebx, [session1]
        mov edx, CRY_DST2
        call cipher_op
        mov si, msg_decrypt
        call puts_op

; ---- 7: a hash session, then the cipher sessions go ----
        mov byte [step], 7
        call ctrl_clear
        mov dword [fs:dword CRY_CTRL], HASH_CREATE_SESSION
        mov dword [fs:dword CRY_CTRL + 4], HASH_SHA1
        mov dword [fs:dword CRY_CTRL + 16], HASH_SHA1
        mov dword [fs:dword CRY_CTRL + 20], 20    ; result length
        mov ecx, 72
        mov edx, 16
        call ctrl_req
        mov si, msg_hash_session
        call puts
        call puts_session

        mov eax, [session0]
        call destroy
        mov eax, [session1]
        call destroy
        mov si, msg_done
        call puts
.halt:  hlt
        jmp .halt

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

; Reset, ACKNOWLEDGE, DRIVER, VERSION_1 alone and FEATURES_OK for the
; modern function whose BAR 4 is at edx.
modern_start:
        mov edi, edx
        mov byte [fs:edi + 20], 0
        mov byte [fs:edi + 20], 1
        mov byte [fs:edi + 20], 3
        mov dword [fs:edi + 8], 1
        mov dword [fs:edi + 12], 1
        mov dword [fs:edi + 8], 0
        mov dword [fs:edi + 12], 0
        mov byte [fs:edi + 20], 0x0b
        cmp byte [fs:edi + 20], 0x0b
        jne fail
        ret

; Zeroes the GPU's command and response areas.
gpu_clear:
        xor edi, edi
.z:     mov dword [fs:dword GPU_CMD + edi], 0
        mov dword [fs:dword GPU_RESP + edi], 0
        add edi, 4
        cmp edi, 512
        jb .z
        ret

; The command at GPU_CMD, ecx bytes, with an edx-byte response at
; GPU_RESP; returns the response type in eax.
gpu_cmd:
        mov si, Q_GCTRL
        mov eax, GPU_CMD
        mov ebx, GPU_RESP
        call q_add2
        call q_kick
        call q_wait
        mov eax, [fs:dword GPU_RESP]
        ret

; Creates the 64x64 B8G8R8X8 resource eax; returns the response type.
gpu_create:
        push eax
        call gpu_clear
        pop eax
        mov dword [fs:dword GPU_CMD], CMD_CREATE_2D
        mov [fs:dword GPU_CMD + 24], eax
        mov dword [fs:dword GPU_CMD + 28], B8G8R8X8
        mov dword [fs:dword GPU_CMD + 32], SIDE
        mov dword [fs:dword GPU_CMD + 36], SIDE
        mov ecx, 40
        mov edx, 24
        jmp gpu_cmd

; Transfers all of resource eax from offset 0; returns the response type.
gpu_transfer:
        push eax
        call gpu_clear
        pop eax
        mov dword [fs:dword GPU_CMD], CMD_TRANSFER
        mov dword [fs:dword GPU_CMD + 32], SIDE
        mov dword [fs:dword GPU_CMD + 36], SIDE
        mov [fs:dword GPU_CMD + 48], eax
        mov ecx, 56
        mov edx, 24
        jmp gpu_cmd

; Prints the text at cs:si, then the type in ax as four hex digits and a
; line end.
puts_type:
        push ax
        call puts
        pop ax
        call put_hex16
        call nl
        ret

; ax as four hex digits.
put_hex16:
        push ax
        mov al, ah
        call put_hex8
        pop ax
        push ax
        call put_hex8
        pop ax
        ret

ctrl_clear:
        xor edi, edi
.z:     mov dword [fs:dword CRY_CTRL + edi], 0
        add edi, 4
        cmp edi, 0x100
        jb .z
        mov dword [fs:dword CRY_CTRL_IN], 0xffffffff
        mov dword [fs:dword CRY_CTRL_IN + 4], 0xffffffff
        mov dword [fs:dword CRY_CTRL_IN + 8], 0xffffffff
        ret

; The control request at CRY_CTRL, ecx bytes, answered in edx bytes at
; CRY_CTRL_IN.
ctrl_req:
        mov si, Q_CCTRL
        mov eax, CRY_CTRL
        mov ebx, CRY_CTRL_IN
        call q_add2
        call q_kick
        call q_wait
        ret

; Prints "I status S" of the session answer and a line end; the id (low
; half) in eax.
puts_session:
        mov eax, [fs:dword CRY_CTRL_IN]
        push eax
        call put_dec
        mov si, msg_status
        call puts
        mov eax, [fs:dword CRY_CTRL_IN + 8]
        call put_dec
        call nl
        pop eax
        ret

; An AES-128-CBC session for direction eax with the key 00 01 ... 0f;
; logs it and returns its id.
cipher_session:
        push eax
        call ctrl_clear
        pop eax
        mov dword [fs:dword CRY_CTRL], CIPHER_CREATE_SESSION
        mov dword [fs:dword CRY_CTRL + 4], AES_CBC
        mov dword [fs:dword CRY_CTRL + 16], AES_CBC
        mov dword [fs:dword CRY_CTRL + 20], 16
        mov [fs:dword CRY_CTRL + 24], eax
        mov dword [fs:dword CRY_CTRL + 64], SYM_OP_CIPHER
        xor ecx, ecx
.key:   mov [fs:dword CRY_CTRL + 72 + ecx], cl
        inc ecx
        cmp ecx, 16
        jb .key
        mov ecx, 72 + 16
        mov edx, 16
        call ctrl_req
        mov si, msg_session
        call puts
        jmp puts_session

; Destroys session eax and logs "destroy I S".
destroy:
        push eax
        call ctrl_clear
        mov dword [fs:dword CRY_CTRL], CIPHER_DESTROY_SESSION
        mov dword [fs:dword CRY_CTRL + 4], AES_CBC
        pop eax
        mov [fs:dword CRY_CTRL + 16], eax
        push eax
        mov ecx, 72
        mov edx, 1
        call ctrl_req
        mov si, msg_destroy
        call puts
        pop eax
        call put_dec
        call space
        movzx eax, byte [fs:dword CRY_CTRL_IN]
        call put_dec
        call nl
        ret

; Opcode eax on session ebx: the 16-byte IV and 64 source bytes at
; CRY_IV and CRY_SRC into 64 bytes at edx, with the status byte after
; them.  Returns edx.
cipher_op:
        push edx
        mov edi, CRY_REQ
        mov [fs:edi], eax
        mov dword [fs:edi + 4], AES_CBC
        mov [fs:edi + 8], ebx
        mov dword [fs:edi + 12], 0
        mov dword [fs:edi + 16], 0
        mov dword [fs:edi + 20], 0
        mov dword [fs:edi + 24], 16         ; IV
        mov dword [fs:edi + 28], 64         ; source
        mov dword [fs:edi + 32], 64         ; destination
        mov dword [fs:edi + 64], SYM_OP_CIPHER
        mov byte [fs:edx + 64], 0xff
        mov ebx, edx
        mov si, Q_CDATA
        mov eax, CRY_REQ
        mov ecx, 88 + 64
        mov edx, 64 + 1
        call q_add2
        call q_kick
        call q_wait
        pop edx
        ret

; Prints the text at cs:si, the status after the 64 bytes at edx, then
; the bytes in hex and a line end.
puts_op:
        call puts
        movzx eax, byte [fs:edx + 64]
        push edx
        call put_dec
        pop edi
        call space
        mov cx, 64
.byte:  mov al, [fs:edi]
        call put_hex8
        inc edi
        loop .byte
        call nl
        ret

define_virtio_rings
define_puts
define_pci_config
define_flat_gdt

msg_ok:         db "virtio ok", 10, 0
msg_scanouts:   db "gpu scanouts ", 0
msg_display:    db "display ", 0
msg_create:     db "create ", 0
msg_attach:     db "attach ", 0
msg_transfer:   db "transfer ", 0
msg_scanout:    db "scanout ", 0
msg_flush:      db "flush ", 0
msg_cursor:     db "cursor ", 0
msg_cursor_ok:  db "cursor ok", 10, 0
msg_crypto:     db "crypto status ", 0
msg_queues:     db " queues ", 0
msg_services:   db " services ", 0
msg_cipher:     db " cipher ", 0
msg_hash:       db " hash ", 0
msg_keylen:     db " keylen ", 0
msg_session:    db "session ", 0
msg_status:     db " status ", 0
msg_encrypt:    db "encrypt ", 0
msg_decrypt:    db "decrypt ", 0
msg_hash_session: db "hash session ", 0
msg_destroy:    db "destroy ", 0
msg_done:       db "done", 10, 0
msg_fail:       db "FAIL ", 0

        reset_vector_near
