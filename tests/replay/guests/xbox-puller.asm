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
%include "../hw/xbox/guests/nv2a-image.inc"

PGRAPH_INTR equ PGRAPH + 0x100
INTR_NOTIFY equ 1 << 20

ROUNDS     equ 4

start:
        bios_entry
        flat_fs
        open_agp_bridge
        map_nv2a_bars

; ---- Instance memory: (offset, value) pairs ----
        load_ramin_table

; ---- The first push buffer into guest RAM ----
        copy_push_buffer

; ---- Channel 0 in DMA mode, the puller on ----
        mov dword [fs:dword PGRAPH + 0x140], INTR_NOTIFY
        start_channel0 push_buffer_end - push_buffer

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
