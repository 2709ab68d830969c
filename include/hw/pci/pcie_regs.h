// Register offsets and bits of the PCI Express capability, its slot
// registers and the extended capabilities (serial number, ARI, ATS and
// Advanced Error Reporting).  Offsets are from the start of each capability.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci_regs.h"


// ---- PCI Express capability ----
inline constexpr uint8_t PCI_EXP_VER1_SIZEOF = 0x14;
inline constexpr uint8_t PCI_EXP_VER2_SIZEOF = 0x3c;
inline constexpr uint16_t PCI_EXP_FLAGS_VER1 = 1;
inline constexpr uint16_t PCI_EXP_FLAGS_VER2 = 2;
inline constexpr uint16_t PCI_EXP_FLAGS_VERS = 0x000f;
inline constexpr uint16_t PCI_EXP_FLAGS_SLOT = 0x0100;
inline constexpr uint16_t PCI_EXP_FLAGS_IRQ = 0x3e00;
inline constexpr int PCI_EXP_FLAGS_IRQ_SHIFT = 9;
inline constexpr int PCI_EXP_FLAGS_TYPE_SHIFT = 4;

inline constexpr uint32_t PCI_EXP_DEVCAP = 4;
inline constexpr uint32_t PCI_EXP_DEVCAP_RBER = 0x00008000;
inline constexpr uint32_t PCI_EXP_DEVCAP_FLR = 0x10000000;

inline constexpr uint32_t PCI_EXP_DEVCTL = 8;
inline constexpr uint16_t PCI_EXP_DEVCTL_CERE = 0x0001;
inline constexpr uint16_t PCI_EXP_DEVCTL_NFERE = 0x0002;
inline constexpr uint16_t PCI_EXP_DEVCTL_FERE = 0x0004;
inline constexpr uint16_t PCI_EXP_DEVCTL_URRE = 0x0008;
inline constexpr uint16_t PCI_EXP_DEVCTL_BCR_FLR = 0x8000;

inline constexpr uint32_t PCI_EXP_DEVSTA = 10;
inline constexpr uint16_t PCI_EXP_DEVSTA_CED = 0x0001;
inline constexpr uint16_t PCI_EXP_DEVSTA_NFED = 0x0002;
inline constexpr uint16_t PCI_EXP_DEVSTA_FED = 0x0004;
inline constexpr uint16_t PCI_EXP_DEVSTA_URD = 0x0008;

inline constexpr uint32_t PCI_EXP_LNKCAP = 12;
inline constexpr uint32_t PCI_EXP_LNKCAP_PN_SHIFT = 24;
inline constexpr uint32_t PCI_EXP_LNKCAP_DEFAULT = 0x411; // L0s, x1, 2.5 GT/s
inline constexpr uint32_t PCI_EXP_LNKCTL = 16;
inline constexpr uint16_t PCI_EXP_LNKCTL_CCC = 0x0040;
inline constexpr uint16_t PCI_EXP_LNKCTL_ES = 0x0080;
inline constexpr uint32_t PCI_EXP_LNKSTA = 18;
inline constexpr uint16_t PCI_EXP_LNKSTA_DEFAULT = 0x0011; // x1, 2.5 GT/s
inline constexpr uint16_t PCI_EXP_LNKSTA_DLLLA = 0x2000;

inline constexpr uint32_t PCI_EXP_SLTCAP = 20;
inline constexpr uint32_t PCI_EXP_SLTCAP_ABP = 0x00000001;
inline constexpr uint32_t PCI_EXP_SLTCAP_PCP = 0x00000002;
inline constexpr uint32_t PCI_EXP_SLTCAP_AIP = 0x00000008;
inline constexpr uint32_t PCI_EXP_SLTCAP_PIP = 0x00000010;
inline constexpr uint32_t PCI_EXP_SLTCAP_HPC = 0x00000020;
inline constexpr uint32_t PCI_EXP_SLTCAP_HPS = 0x00000040;
inline constexpr uint32_t PCI_EXP_SLTCAP_EIP = 0x00020000;
inline constexpr uint32_t PCI_EXP_SLTCAP_PSN_SHIFT = 19;
inline constexpr uint32_t PCI_EXP_SLTCAP_PSN = 0xfff80000;

inline constexpr uint32_t PCI_EXP_SLTCTL = 24;
inline constexpr uint16_t PCI_EXP_SLTCTL_ABPE = 0x0001;
inline constexpr uint16_t PCI_EXP_SLTCTL_PDCE = 0x0008;
inline constexpr uint16_t PCI_EXP_SLTCTL_CCIE = 0x0010;
inline constexpr uint16_t PCI_EXP_SLTCTL_HPIE = 0x0020;
inline constexpr uint16_t PCI_EXP_SLTCTL_AIC = 0x00c0;
inline constexpr uint16_t PCI_EXP_SLTCTL_AIC_OFF = 0x00c0;
inline constexpr uint16_t PCI_EXP_SLTCTL_PIC = 0x0300;
inline constexpr uint16_t PCI_EXP_SLTCTL_PIC_ON = 0x0100;
inline constexpr uint16_t PCI_EXP_SLTCTL_PIC_OFF = 0x0300;
inline constexpr uint16_t PCI_EXP_SLTCTL_PCC = 0x0400;
inline constexpr uint16_t PCI_EXP_SLTCTL_EIC = 0x0800;
// Every control bit that slot reset clears.
inline constexpr uint16_t PCI_EXP_SLTCTL_RESET_CLEAR = 0x0bf9;
inline constexpr uint16_t PCI_EXP_SLTCTL_WRITABLE = 0x03f9;

inline constexpr uint32_t PCI_EXP_SLTSTA = 26;
inline constexpr uint16_t PCI_EXP_SLTSTA_ABP = 0x0001;
inline constexpr uint16_t PCI_EXP_SLTSTA_PDC = 0x0008;
inline constexpr uint16_t PCI_EXP_SLTSTA_CC = 0x0010;
inline constexpr uint16_t PCI_EXP_SLTSTA_PDS = 0x0040;
inline constexpr uint16_t PCI_EXP_SLTSTA_EIS = 0x0080;
// The events that can interrupt: attention button, presence change and
// command completed.
inline constexpr uint16_t PCI_EXP_HP_EV_SUPPORTED = 0x0019;

inline constexpr uint32_t PCI_EXP_RTCTL = 28;
inline constexpr uint16_t PCI_EXP_RTCTL_SECEE = 0x0001;
inline constexpr uint16_t PCI_EXP_RTCTL_SENFEE = 0x0002;
inline constexpr uint16_t PCI_EXP_RTCTL_SEFEE = 0x0004;

inline constexpr uint32_t PCI_EXP_DEVCAP2 = 36;
inline constexpr uint32_t PCI_EXP_DEVCAP2_ARI = 0x00000020;
inline constexpr uint32_t PCI_EXP_DEVCAP2_EFF = 0x00100000;
inline constexpr uint32_t PCI_EXP_DEVCAP2_EETLPP = 0x00200000;
inline constexpr uint32_t PCI_EXP_DEVCTL2 = 40;
inline constexpr uint16_t PCI_EXP_DEVCTL2_ARI = 0x0020;
inline constexpr uint16_t PCI_EXP_DEVCTL2_EETLPPB = 0x8000;

// ---- Extended capabilities ----
inline constexpr uint16_t PCI_EXT_CAP_ID_ERR = 0x0001;
inline constexpr uint16_t PCI_EXT_CAP_ID_DSN = 0x0003;
inline constexpr uint16_t PCI_EXT_CAP_ID_ARI = 0x000e;
inline constexpr uint16_t PCI_EXT_CAP_ID_ATS = 0x000f;
inline constexpr uint32_t PCI_EXT_CAP_ALIGN = 4;
inline constexpr uint8_t PCI_EXT_CAP_DSN_SIZEOF = 12;
inline constexpr uint8_t PCI_EXT_CAP_ARI_SIZEOF = 8;
inline constexpr uint8_t PCI_EXT_CAP_ATS_SIZEOF = 8;
inline constexpr uint32_t PCI_ARI_CAP = 4;
inline constexpr uint32_t PCI_ATS_CAP = 4;
inline constexpr uint32_t PCI_ATS_CTRL = 6;
inline constexpr uint16_t PCI_ATS_CTRL_WRITABLE = 0x800f;

constexpr uint32_t PCI_EXT_CAP(uint32_t id, uint32_t ver, uint32_t next)
{
    return id | (ver << 16) | (next << 20);
}
constexpr uint16_t PCI_EXT_CAP_ID(uint32_t header)
{
    return static_cast<uint16_t>(header & 0xffff);
}
constexpr uint32_t PCI_EXT_CAP_NEXT(uint32_t header)
{
    return (header >> 20) & 0xffc;
}

// ---- Advanced Error Reporting ----
inline constexpr uint32_t PCI_ERR_UNCOR_STATUS = 4;
inline constexpr uint32_t PCI_ERR_UNCOR_MASK = 8;
inline constexpr uint32_t PCI_ERR_UNCOR_SEVER = 12;
inline constexpr uint32_t PCI_ERR_COR_STATUS = 16;
inline constexpr uint32_t PCI_ERR_COR_MASK = 20;
inline constexpr uint32_t PCI_ERR_CAP = 24;
inline constexpr uint32_t PCI_ERR_HEADER_LOG = 28;
inline constexpr uint32_t PCI_ERR_ROOT_COMMAND = 44;
inline constexpr uint32_t PCI_ERR_ROOT_STATUS = 48;
inline constexpr uint32_t PCI_ERR_ROOT_ERR_SRC = 52;
inline constexpr uint32_t PCI_ERR_ROOT_SRC = 54;
inline constexpr uint32_t PCI_ERR_TLP_PREFIX_LOG = 56;
inline constexpr uint16_t PCI_ERR_VER = 2;
inline constexpr uint16_t PCI_ERR_SIZEOF = 0x48;

inline constexpr uint32_t PCI_ERR_UNC_DLP = 0x00000010;
inline constexpr uint32_t PCI_ERR_UNC_SDN = 0x00000020;
inline constexpr uint32_t PCI_ERR_UNC_POISON_TLP = 0x00001000;
inline constexpr uint32_t PCI_ERR_UNC_FCP = 0x00002000;
inline constexpr uint32_t PCI_ERR_UNC_COMP_TIME = 0x00004000;
inline constexpr uint32_t PCI_ERR_UNC_COMP_ABORT = 0x00008000;
inline constexpr uint32_t PCI_ERR_UNC_UNX_COMP = 0x00010000;
inline constexpr uint32_t PCI_ERR_UNC_RX_OVER = 0x00020000;
inline constexpr uint32_t PCI_ERR_UNC_MALF_TLP = 0x00040000;
inline constexpr uint32_t PCI_ERR_UNC_ECRC = 0x00080000;
inline constexpr uint32_t PCI_ERR_UNC_UNSUP = 0x00100000;
inline constexpr uint32_t PCI_ERR_UNC_ACSV = 0x00200000;
inline constexpr uint32_t PCI_ERR_UNC_INTN = 0x00400000;
inline constexpr uint32_t PCI_ERR_UNC_MCBTLP = 0x00800000;
inline constexpr uint32_t PCI_ERR_UNC_ATOP_EBLOCKED = 0x01000000;
inline constexpr uint32_t PCI_ERR_UNC_TLP_PRF_BLOCKED = 0x02000000;
inline constexpr uint32_t PCI_ERR_UNC_SUPPORTED = 0x03fff030;
inline constexpr uint32_t PCI_ERR_UNC_SEVERITY_DEFAULT = 0x00462030;

inline constexpr uint32_t PCI_ERR_COR_RCVR = 0x00000001;
inline constexpr uint32_t PCI_ERR_COR_BAD_TLP = 0x00000040;
inline constexpr uint32_t PCI_ERR_COR_BAD_DLLP = 0x00000080;
inline constexpr uint32_t PCI_ERR_COR_REP_ROLL = 0x00000100;
inline constexpr uint32_t PCI_ERR_COR_REP_TIMER = 0x00001000;
inline constexpr uint32_t PCI_ERR_COR_ADV_NONFATAL = 0x00002000;
inline constexpr uint32_t PCI_ERR_COR_INTERNAL = 0x00004000;
inline constexpr uint32_t PCI_ERR_COR_HL_OVERFLOW = 0x00008000;
inline constexpr uint32_t PCI_ERR_COR_SUPPORTED = 0x0000f1c1;
inline constexpr uint32_t PCI_ERR_COR_MASK_DEFAULT = 0x0000e000;

inline constexpr uint32_t PCI_ERR_CAP_FEP_MASK = 0x0000001f;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_GENC = 0x00000020;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_GENE = 0x00000040;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_CHKC = 0x00000080;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_CHKE = 0x00000100;
inline constexpr uint32_t PCI_ERR_CAP_MHRC = 0x00000200;
inline constexpr uint32_t PCI_ERR_CAP_MHRE = 0x00000400;
inline constexpr uint32_t PCI_ERR_CAP_TLP = 0x00000800;

inline constexpr uint32_t PCI_ERR_ROOT_CMD_COR_EN = 0x1;
inline constexpr uint32_t PCI_ERR_ROOT_CMD_NONFATAL_EN = 0x2;
inline constexpr uint32_t PCI_ERR_ROOT_CMD_FATAL_EN = 0x4;
inline constexpr uint32_t PCI_ERR_ROOT_CMD_EN_MASK = 0x7;
inline constexpr uint32_t PCI_ERR_ROOT_COR_RCV = 0x01;
inline constexpr uint32_t PCI_ERR_ROOT_MULTI_COR_RCV = 0x02;
inline constexpr uint32_t PCI_ERR_ROOT_UNCOR_RCV = 0x04;
inline constexpr uint32_t PCI_ERR_ROOT_MULTI_UNCOR_RCV = 0x08;
inline constexpr uint32_t PCI_ERR_ROOT_FIRST_FATAL = 0x10;
inline constexpr uint32_t PCI_ERR_ROOT_NONFATAL_RCV = 0x20;
inline constexpr uint32_t PCI_ERR_ROOT_FATAL_RCV = 0x40;
inline constexpr uint32_t PCI_ERR_ROOT_STATUS_REPORT_MASK = 0x7f;
inline constexpr uint32_t PCI_ERR_ROOT_IRQ = 0xf8000000;
inline constexpr int PCI_ERR_ROOT_IRQ_SHIFT = 27;
inline constexpr unsigned PCI_ERR_ROOT_IRQ_MAX = 32;
