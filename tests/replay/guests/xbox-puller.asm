; A 64 KiB flash image for the Xbox board that waits on the graphics
; processor's command thread and counts how long each wait took.  It draws
; the first picture (a clear and a triangle ending in a semaphore release)
; and counts its polls of the semaphore ("draw XXXXXXXX"); then, four
; times, it queues a notify with an interrupt and a release of the round's
; number, counts its polls of PGRAPH's pending notify ("notify XXXXXXXX"),
; after the first one sums the colour surface the notify wrote back to RAM
; ("surface XXXXXXXX"), answers the interrupt and counts its polls until
; the release ("release XXXXXXXX"); all on the debug console (port 0xe9),
; then 0x21 at isa-debug-exit (exit status 67).  A command thread that
; runs beside the guest on the host's time ends each wait at another poll
; in each run; one that runs where the log says prints the same counts in
; a recording and in every replay.
bits 16
org 0

%include "bios.inc"
%include "../hw/xbox/guests/xbox.inc"

FLASH_BASE equ 0xffff0000           ; the last copy of the 64 KiB image
AGP_CFG    equ 0x8000f000           ; bus 0, device 30, function 0
NV2A_CFG   equ 0x80010000           ; bus 1, device 0, function 0
BAR0       equ 0xfd000000
BAR1       equ 0xf0000000

PFIFO      equ BAR0 + 0x002000
PGRAPH     equ BAR0 + 0x400000
PRAMIN     equ BAR0 + 0x700000
USER       equ BAR0 + 0x800000
PGRAPH_INTR equ PGRAPH + 0x100
INTR_NOTIFY equ 1 << 20

PB_BASE    equ 0x00100000
COLOR_BASE equ 0x00200000
ZETA_BASE  equ 0x00300000
SEM_BASE   equ 0x00400000
RELEASE    equ 0xcafe0001
ROUNDS     equ 4

H_KELVIN   equ 0x11
H_RAM      equ 0x12
H_SEM      equ 0x13
KELVIN_INST equ 0x2000
RAM_INST   equ 0x2010
SEM_INST   equ 0x2020
PB_INST    equ 0x2030

WIDTH      equ 128
HEIGHT     equ 64
PITCH      equ WIDTH * 4

start:
        bios_entry
        flat_fs
        open_agp_bridge
        map_nv2a_bars

; ---- Instance memory: (offset, value) pairs ----
        mov si, ramin_table
.ramin: mov ebx, [cs:si]
        cmp ebx, 0xffffffff
        je .ramin_done
        mov eax, [cs:si + 4]
        mov [fs:ebx + PRAMIN], eax
        add si, 8
        jmp .ramin
.ramin_done:

; ---- The first push buffer into guest RAM ----
        mov si, push_buffer
        mov edi, PB_BASE
        mov cx, (push_buffer_end - push_buffer) / 4
.copy:  mov eax, [cs:si]
        mov [fs:edi], eax
        add si, 4
        add edi, 4
        loop .copy
        mov dword [fs:dword SEM_BASE], 0

; ---- Channel 0 in DMA mode, the puller on ----
        mov dword [fs:dword PFIFO + 0x210], 0          ; hash table at 0, 4 KiB
        mov dword [fs:dword PFIFO + 0x504], 1          ; channel 0: DMA
        mov dword [fs:dword PFIFO + 0x1204], 0x100     ; cache 1: channel 0, DMA
        mov dword [fs:dword PFIFO + 0x122c], PB_INST >> 4
        mov dword [fs:dword PFIFO + 0x1240], 0
        mov dword [fs:dword PFIFO + 0x1244], 0
        mov dword [fs:dword PFIFO + 0x1220], 1         ; DMA push on
        mov dword [fs:dword PFIFO + 0x1200], 1         ; pusher on
        mov dword [fs:dword PGRAPH + 0x144], 1 << 16   ; channel valid
        mov dword [fs:dword PGRAPH + 0x148], 0
        mov dword [fs:dword PGRAPH + 0x720], 1         ; FIFO access
        mov dword [fs:dword PGRAPH + 0x140], INTR_NOTIFY
        mov dword [fs:dword PFIFO + 0x1250], 1         ; puller on
        mov dword [fs:dword USER + 0x40], push_buffer_end - push_buffer

        mov eax, RELEASE
        call wait_release
        mov si, msg_draw
        call puts_sum

; ---- Rounds: a notify, then a release of the round's number ----
        mov edi, PB_BASE + (push_buffer_end - push_buffer)
        mov ebp, 1
.round: mov dword [fs:edi], (1 << 18) | 0x100          ; notify, interrupt on
        mov dword [fs:edi + 4], 1
        mov dword [fs:edi + 8], (2 << 18) | 0x1d6c     ; semaphore offset, release
        mov dword [fs:edi + 12], 0
        mov [fs:edi + 16], ebp
        add edi, 20
        mov eax, edi
        sub eax, PB_BASE
        mov [fs:dword USER + 0x40], eax

        xor ebx, ebx
.notify:
        inc ebx
        jz fail
        test dword [fs:dword PGRAPH_INTR], INTR_NOTIFY
        jz .notify
        mov si, msg_notify
        call puts_sum

        cmp ebp, 1
        jne .answer
        ; What the notify wrote back of the picture.
        xor ebx, ebx
        mov esi, COLOR_BASE
.sum:   add ebx, [fs:esi]
        rol ebx, 1
        add esi, 4
        cmp esi, COLOR_BASE + PITCH * HEIGHT
        jb .sum
        mov si, msg_surface
        call puts_sum

.answer:
        mov dword [fs:dword PGRAPH_INTR], INTR_NOTIFY
        mov eax, ebp
        call wait_release
        mov si, msg_release
        call puts_sum
        inc ebp
        cmp ebp, ROUNDS
        jbe .round
        debug_exit 0x21

; The routine "wait_release": polls the semaphore until it holds eax;
; leaves the number of polls in ebx.
wait_release:
        xor ebx, ebx
.poll:  inc ebx
        jz fail
        cmp [fs:dword SEM_BASE], eax
        jne .poll
        ret

define_puts

define_puts_sum

define_pci_config

define_flash_gdt

define_fail

msg_draw:     db "draw ", 0
msg_notify:   db "notify ", 0
msg_surface:  db "surface ", 0
msg_release:  db "release ", 0
msg_fail:     db "FAIL", 10, 0

%include "../hw/xbox/guests/nv2a-first-draw.inc"
push_buffer_end:

; ---- Reset vector ----
        flash_reset_vector
