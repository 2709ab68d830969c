// Test support: "scsi-test-hba", a host adapter that exists only in tests.
// Its bus takes any channel 0 target 0-7 LUN 0-7; each request carries a
// TestReq that collects the data the device hands over (chunk by chunk),
// feeds the data the device asks for, and records the completion.
#pragma once

#include "util/osdep.h"

#include <memory>
#include <vector>

#include "hw/scsi/scsi.h"
#include "hw/sysbus.h"

#define TYPE_SCSI_TEST_HBA "scsi-test-hba"

struct ScsiTestHba {
    SysBusDevice parent_obj;
    SCSIBus bus;
};

struct TestReq {
    // From the device, in arrival order.
    std::vector<uint8_t> in;
    std::vector<uint32_t> chunks;
    // For the device.
    std::vector<uint8_t> out;
    size_t out_pos = 0;
    bool done = false;
    bool cancelled = false;
    uint32_t status = 0xffffffffu;
    size_t resid = 0;
    std::vector<uint8_t> sense;
    // Continue after each chunk; false leaves it to the test.
    bool auto_continue = true;
    // Through a scatter-gather list when set (the adapter keeps it).
    DmaSgList *sg = nullptr;
};

// Registers the type once; a new, realized adapter with its bus.
ScsiTestHba *scsi_test_hba_new(bool tcq = false);
// The request of one command; the TestReq outlives it.
SCSIRequest *scsi_test_start(SCSIDevice *d, TestReq *t, std::vector<uint8_t> cdb, uint32_t lun = 0);
// Runs the main loop until t is done (bounded); false when it never was.
bool scsi_test_wait(TestReq *t);
// scsi_test_start and scsi_test_wait; the request's TestReq.
std::unique_ptr<TestReq> scsi_test_cmd(SCSIDevice *d, std::vector<uint8_t> cdb,
                                       std::vector<uint8_t> out = {}, uint32_t lun = 0);
