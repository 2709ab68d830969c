// The Xbox board with a virtio GPU and a virtio crypto function, run as a
// user runs the program: the test image (guests/xbox-virtio-gpu-crypto.asm)
// puts a patterned resource on the GPU's scanout, defines a cursor, and
// encrypts and decrypts through AES-128-CBC sessions; gpu-crypto.py checks
// a screendump of the head pixel for pixel and the ciphertext against
// openssl enc.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "command-output.h"
#include "gl-probe.h"
#include "program-run.h"

namespace {

using namespace zyva_test;

TEST(XboxVirtioGpuCrypto, TheTestImageFillsTheScanoutAndEncrypts)
{
    // The board's graphics processor needs OpenGL.
    ZYVA_SKIP_WITHOUT_GL();
    TempDir dir("virtio-gpu-crypto-xbox");
    std::string img = read_file(VIRTIO_GPU_CRYPTO_GUEST);
    ASSERT_EQ(img.size(), 65536u);
    ASSERT_TRUE(write_file(dir.path("xbox-virtio-gpu-crypto.bin"), img));
    int status = -1;
    std::string out = command_output("timeout 300 " PYTHON3 " " GPU_CRYPTO_CHECK " " ZYVA_BINARY
                                     " xbox-virtio-gpu-crypto.bin '" + dir.dir() + "' " ZMP_CLIENT,
                                     &status);
    EXPECT_EQ(out, "PASS\n") << read_file(dir.path("stderr.txt"));
    EXPECT_EQ(status, 0);
}

} // namespace
