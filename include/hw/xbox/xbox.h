// The Xbox console and its arcade relative, the Chihiro board, as machines.
//
// "xbox-machine" (-machine xbox) builds the console's board on the PC
// machine base: 64 MiB of RAM at 0, the flash image in the 16 MiB window
// below 4 GiB (repeated through it, so that its last 16 bytes hold the
// reset vector), optionally the 512-byte boot ROM over the window's top 512
// bytes until the LPC bridge hides it, the nForce PCI functions, the ISA
// devices of the southbridge, the super I/O and the SMBus devices.  It
// allows one CPU; the default is the console's Pentium III ("pentium3")
// with its local APIC off, so interrupts go through the 8259 pair alone.
//
// "chihiro-machine" (-machine chihiro) is the same board with 128 MiB and
// the media board's port window at 0x4000.
//
// Machine properties: "bootrom" (file of the boot ROM), "short-animation"
// (on/off) on both; "mediaboard_rom" and "mediaboard_filesystem" (file
// names) on the Chihiro.  -machine turns '_' into '-' in keys, so these two
// also answer to "mediaboard-rom" and "mediaboard-filesystem".
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"

struct I2CBus;
struct ISABus;
struct Machine;
struct PCIBus;

#define TYPE_XBOX_MACHINE "xbox-machine"
#define TYPE_CHIHIRO_MACHINE "chihiro-machine"
#define XBOX_DEFAULT_CPU_TYPE "pentium3-i386-cpu"

// The flash window: the image and its copies fill it downward from 4 GiB.
inline constexpr hwaddr XBOX_FLASH_BASE = 0xff000000;
inline constexpr uint64_t XBOX_FLASH_WINDOW = 16 * 1024 * 1024;
// A flash image is a non-zero multiple of this, at most the window.
inline constexpr uint64_t XBOX_FLASH_GRANULE = 64 * 1024;
// The boot ROM overlays the window's top 512 bytes.
inline constexpr hwaddr XBOX_BOOTROM_BASE = 0xfffffe00;
inline constexpr uint64_t XBOX_BOOTROM_SIZE = 512;

inline constexpr uint64_t XBOX_RAM_SIZE = 64 * 1024 * 1024;
inline constexpr uint64_t CHIHIRO_RAM_SIZE = 128 * 1024 * 1024;

// The SMBus addresses of the board's slave devices (7 bits).
// The PIIX3 IDE function: device 9, function 0.
inline constexpr int XBOX_IDE_DEVFN = 0x48;
// The two OHCI functions, 0:02.0 and 0:03.0, with four root ports each.
inline constexpr int XBOX_DEVFN_OHCI0 = 0x10;
inline constexpr int XBOX_DEVFN_OHCI1 = 0x18;
inline constexpr uint32_t XBOX_OHCI_PORTS = 4;

inline constexpr uint8_t XBOX_SMBUS_SMC = 0x10;
inline constexpr uint8_t XBOX_SMBUS_ENCODER = 0x45;
inline constexpr uint8_t XBOX_SMBUS_TEMP = 0x4c;
inline constexpr uint8_t XBOX_SMBUS_EEPROM = 0x54;

// The Chihiro media board's port window.
inline constexpr uint16_t CHIHIRO_LPC_BASE = 0x4000;
inline constexpr uint16_t CHIHIRO_LPC_SIZE = 256;
#define TYPE_CHIHIRO_LPC "chihiro-lpc"

// Builds the Xbox board on machine (an "xbox-machine" or a subtype): reads
// its RAM size, serial_hds and bios_name ("bios.bin" when none), found
// with zyva_find_file (firmware kind).  A missing or badly sized image or
// boot ROM prints a message and ends the program with status 1.
void xbox_init_common(Machine *machine);

// What xbox_init_common built, for boards that add to it; null before.
PCIBus *xbox_machine_pci_bus(Machine *machine);
ISABus *xbox_machine_isa_bus(Machine *machine);
I2CBus *xbox_machine_smbus(Machine *machine);
// The board's 256-byte EEPROM image (SMBus 0x54).
uint8_t *xbox_machine_eeprom(Machine *machine);
// Whether "short-animation" is on: the start-up animation is to be played
// in its short form.  The board only keeps the choice, for the graphics
// processor that plays the animation.
bool xbox_machine_short_animation(Machine *machine);
