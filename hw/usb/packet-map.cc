// Packet data straight in guest memory: the pieces of a DMA scatter list
// become the packet's data vector for the length of one transfer.
#include "util/osdep.h"

#include "block/dma-helpers.h"
#include "hw/usb/usb.h"

namespace {

DMADirection packet_dir(const USBPacket *p)
{
    // An IN packet writes guest memory.
    return p->pid == USB_TOKEN_IN ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
}

} // namespace

int usb_packet_map(USBPacket *p, DmaSgList *sgl)
{
    DMADirection dir = packet_dir(p);
    for (int i = 0; i < sgl->nsg; i++) {
        hwaddr base = sgl->sg[i].base;
        hwaddr len = sgl->sg[i].len;
        while (len) {
            hwaddr xlen = len;
            void *mem = dma_memory_map(sgl->as, base, &xlen, dir);
            if (mem == nullptr || xlen == 0) {
                if (mem) {
                    dma_memory_unmap(sgl->as, mem, 0, dir, 0);
                }
                usb_packet_unmap(p, sgl);
                // Nothing of the vector points at guest memory any more.
                zyva_iovec_reset(&p->iov);
                return -1;
            }
            if (xlen > len) {
                xlen = len;
            }
            usb_packet_addbuf(p, mem, size_t(xlen));
            len -= xlen;
            base += xlen;
        }
    }
    return 0;
}

void usb_packet_unmap(USBPacket *p, DmaSgList *sgl)
{
    DMADirection dir = packet_dir(p);
    for (int i = 0; i < p->iov.niov; i++) {
        dma_memory_unmap(sgl->as, p->iov.iov[i].iov_base, p->iov.iov[i].iov_len, dir,
                         p->iov.iov[i].iov_len);
    }
}
