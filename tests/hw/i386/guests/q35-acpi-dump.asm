; A 64 KiB BIOS image for the Q35 PC that copies the ACPI table files out
; through the debug console, three times over: CMOS byte 0x50 counts the
; passes across the resets.
;   pass 0: PCIEXBAR enabled at 0xB0000000 (256 MiB);
;   pass 1: PCIEXBAR off, as the reset left it;
;   pass 2: PCIEXBAR enabled at 4 GiB.
; Each pass first places the power-management block at 0x600 and enables
; it, then writes "P" and the pass digit, then for each of
; "etc/table-loader", "etc/acpi/rsdp" and "etc/acpi/tables" the name with
; its zero, the size (four bytes, little-endian) and the contents; pass 0
; then turns PCIEXBAR off and writes "etc/acpi/tables" once more (a second
; read before any reset).  Passes 0 and 1 end with a reset through port 0xCF9;
; pass 2 ends with value 0x10 at the debug-exit port (exit status 0x21).
; A file missing from the directory ends the run with value 0x01.
bits 16
org 0

%include "bios.inc"

cmos_pass equ 0x50
file_size equ 0x5e0             ; RAM dword (segment 0)
mch_pciexbar equ 0x80000060     ; 00:00.0, offset 0x60
lpc_pmbase equ 0x8000f840       ; 00:1f.0, offset 0x40
lpc_acpi_ctrl equ 0x8000f844    ; 00:1f.0, offset 0x44 (ACPI enable)

; MCH configuration dword %1 (offset from mch_pciexbar) gets %2.
%macro mch_write 2
        mov dx, 0xcf8
        mov eax, mch_pciexbar + %1
        out dx, eax
        mov dx, 0xcfc
        mov eax, %2
        out dx, eax
%endmacro

start:
        bios_entry
        mov ds, ax
        mov es, ax
        push cs
        pop ds
        cld

        mov al, cmos_pass
        out 0x70, al
        in al, 0x71
        mov bl, al
        mov al, cmos_pass
        out 0x70, al
        mov al, bl
        inc al
        out 0x71, al

        mov al, 'P'
        out debugcon, al
        mov al, bl
        add al, '0'
        out debugcon, al

        ; The power-management block at 0x600, as a firmware places it.
        mov dx, 0xcf8
        mov eax, lpc_pmbase
        out dx, eax
        mov dx, 0xcfc
        mov eax, 0x601
        out dx, eax
        mov dx, 0xcf8
        mov eax, lpc_acpi_ctrl
        out dx, eax
        mov dx, 0xcfc
        mov al, 0x80
        out dx, al

        cmp bl, 1
        je .dump
        ja .high
        mch_write 4, 0
        mch_write 0, 0xb0000001
        jmp .dump
.high:  mch_write 4, 1
        mch_write 0, 1

.dump:  push bx
        mov si, name_loader
        call dump_file
        mov si, name_rsdp
        call dump_file
        mov si, name_tables
        call dump_file
        pop bx
        cmp bl, 0
        jne .no_again
        mch_write 0, 0
        push bx
        mov si, name_tables
        call dump_file
        pop bx
.no_again:
        cmp bl, 2
        jae .done
        mov dx, 0xcf9
        mov al, 0x06
        out dx, al
.hang:  hlt
        jmp .hang
.done:  debug_exit 0x10

; Writes the file whose zero-ended name is at ds:si (at most 56 bytes
; with the zero) as name, size and contents; exits with 0x01 when the
; directory lacks it.  Clobbers eax, ebx, ecx, dx, di and bp.
dump_file:
        push si
        xor bp, bp
        mov dx, 0x510
        mov ax, 0x19
        out dx, ax
        mov dx, 0x511
        in al, dx               ; the count, big-endian: below 65536
        in al, dx
        in al, dx
        mov ch, al
        in al, dx
        mov cl, al
.entry: jcxz .walked
        xor ebx, ebx
        push cx
        mov cx, 4
.size:  shl ebx, 8
        in al, dx
        mov bl, al
        loop .size
        in al, dx               ; item number
        mov ah, al
        in al, dx
        mov di, ax
        in al, dx               ; reserved
        in al, dx
        pop cx
        ; Compare the 56 name bytes with the wanted name, reading them all.
        push cx
        mov cx, 56
        mov ah, 1               ; still equal
        push si
.name:  in al, dx
        cmp al, [si]
        je .same
        mov ah, 0
.same:  cmp byte [si], 0
        je .tail
        inc si
.tail:  loop .name
        pop si
        pop cx
        test ah, ah
        jz .next
        mov bp, di
        mov [es:file_size], ebx
.next:  dec cx
        jmp .entry
.walked:
        pop si
        test bp, bp
        jnz .found
        debug_exit 0x01
.found:
.put:   lodsb
        out debugcon, al
        test al, al
        jnz .put
        mov ebx, [es:file_size]
        mov cx, 4
.psize: mov al, bl
        out debugcon, al
        shr ebx, 8
        loop .psize
        mov dx, 0x510
        mov ax, bp
        out dx, ax
        mov dx, 0x511
        mov ecx, [es:file_size]
        jecxz .end
.copy:  in al, dx
        out debugcon, al
        dec ecx
        jnz .copy
.end:   ret

name_loader: db "etc/table-loader", 0
name_rsdp: db "etc/acpi/rsdp", 0
name_tables: db "etc/acpi/tables", 0

        reset_vector
