// The Xbox board with a virtio SCSI host adapter, run as a user runs the
// program: the test image (guests/xbox-virtio-scsi.asm) drives a disk and
// a CD through it, sg3-utils decode what the guest received, and a disk
// typed in and out on the human monitor reaches the guest as two events.
// Once in the main loop and once with the queues in an I/O thread.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "command-output.h"
#include "gl-probe.h"
#include "program-run.h"
#include "temp-file.h"

namespace {

using namespace zyva_test;

constexpr size_t SECTOR = 512;
// 1 MiB is 2048 sectors of 512 bytes, which the capacity check below relies on.
constexpr size_t DISK_BYTES = 1 << 20;
constexpr size_t CD_SECTOR = 2048;
constexpr size_t CD_BYTES = 200 * CD_SECTOR;
// Bounds for a loaded machine; no step relies on them.
constexpr auto STEP_BOUND = std::chrono::seconds(90);

std::string pattern(size_t bytes, size_t unit)
{
    std::string d(bytes, '\0');
    for (size_t i = 0; i < d.size(); i++) {
        // Each unit is filled with its own number modulo 256, so data from a wrong block shows up.
        // Sector 7 is all 7s, and sector 256 starts again at 0.
        d[i] = char(i / unit);
    }
    return d;
}

// The program in its own process group, killed when the object goes.
class Running {
public:
    Running(const std::string &dir, const std::string &args)
    {
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own lets the destructor's kill(-pid_) reach whatever the program
            // starts as well.
            setpgid(0, 0);
            // The file names in args are relative, so the directory has to change before the
            // program starts; stderr.txt lands there too.
            if (chdir(dir.c_str()) != 0) {
                _exit(126);
            }
            int null = open("/dev/null", O_RDWR);
            int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            // exec makes the program replace the shell, so pid_ and the exit status are the
            // program's own.
            std::string cmd = "exec " ZYVA_BINARY " " + args;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Running()
    {
        // Once the child has been reaped, its number may belong to another process, so it must not
        // be signalled any more.
        if (pid_ > 0 && !exited_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same process a second time.
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

    // Whether the program ended; its exit status then, -1 when killed.
    bool ended()
    {
        // A process can be reaped only once, so the result is kept and later calls do not ask the
        // system again.
        if (exited_) {
            return true;
        }
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return exited_;
    }
    int status() const { return status_; }

    // Waits until the program ends (bounded); its exit status or -2.
    int wait()
    {
        auto deadline = std::chrono::steady_clock::now() + STEP_BOUND;
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The last call tells a timeout from an end. -2 differs from every exit status and from
        // the -1 of a killed program.
        return ended() ? status_ : -2;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// Waits until the file at path holds text, or the program ends (bounded).
bool wait_for_text(Running &run, const std::string &path, const std::string &text)
{
    auto deadline = std::chrono::steady_clock::now() + STEP_BOUND;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(path).find(text) != std::string::npos) {
            return true;
        }
        if (run.ended()) {
            // The program may have written the text and ended after the read above, so the file is
            // read once more before giving up.
            return read_file(path).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The human monitor on a listening unix socket.
class Monitor {
public:
    bool connect_to(Running &run, const std::string &path)
    {
        auto deadline = std::chrono::steady_clock::now() + STEP_BOUND;
        while (std::chrono::steady_clock::now() < deadline && !run.ended()) {
            // The socket exists only once the program listens on it, so early attempts fail. Each
            // try takes a new descriptor, since one whose connect failed is not reliably usable
            // again.
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
            if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
                return true;
            }
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Monitor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // The newline makes the monitor run the line. Its reply is not read; the test sees the effect
    // in the guest's output instead.
    bool type(const std::string &line)
    {
        std::string l = line + "\n";
        return write(fd_, l.data(), l.size()) == ssize_t(l.size());
    }

private:
    int fd_ = -1;
};

// The text after "<key> " on the line that starts so.
std::string line_of(const std::string &out, const std::string &key)
{
    // The newline before and the space after keep "inq" from matching "inq-data". The caller puts
    // a newline in front of the output so that its first line can be found too.
    size_t at = out.find("\n" + key + " ");
    if (at == std::string::npos) {
        return "<missing " + key + ">";
    }
    // Skips the newline, the key and the space: 6 characters for "tur1".
    at += key.size() + 2;
    // On a last line without a newline, find gives npos and substr stops at the end of the text.
    return out.substr(at, out.find('\n', at) - at);
}

struct AdapterRow {
    const char *what;
    const char *options;
};

TEST(XboxVirtioScsi, TheTestImageDrivesADiskACdAndSeesHotPlug)
{
    // The board's graphics processor needs OpenGL.
    ZYVA_SKIP_WITHOUT_GL();
    // Both rows run the same guest and expect the same output; only the thread that serves the
    // queues differs.
    const AdapterRow rows[] = {
        {"main loop", "-device virtio-scsi-pci,id=vs,addr=0x0e"},
        {"I/O thread",
         "-object iothread,id=io0 -device virtio-scsi-pci,id=vs,addr=0x0e,iothread=io0"},
    };
    std::string img = read_file(VIRTIO_SCSI_GUEST);
    ASSERT_EQ(img.size(), 65536u);
    for (const AdapterRow &row : rows) {
        SCOPED_TRACE(row.what);
        // The guest writes to disk.img and the program to out.bin, so each row needs fresh files.
        TempDir dir("virtio-scsi-xbox");
        ASSERT_TRUE(write_file(dir.path("xbox-virtio-scsi.bin"), img));
        // Kept in memory as the base for the comparison at the end.
        std::string disk = pattern(DISK_BYTES, SECTOR);
        ASSERT_TRUE(write_file(dir.path("disk.img"), disk));
        ASSERT_TRUE(write_file(dir.path("disc.iso"), pattern(CD_BYTES, CD_SECTOR)));
        // The program has this drive from the start, but no device uses it until device_add names
        // d1.
        ASSERT_TRUE(write_file(dir.path("b.img"), std::string(DISK_BYTES, '\0')));
        std::string args = std::string("-machine xbox -bios xbox-virtio-scsi.bin -nodefaults "
                                       "-display none -debugcon file:out.bin "
                                       "-device isa-debug-exit "
                                       "-monitor unix:m.sock,server=on,wait=off ") +
                           row.options +
                           " -drive if=none,id=d0,file=disk.img,format=raw"
                           " -device scsi-hd,drive=d0,bus=vs.0,scsi-id=1"
                           " -drive if=none,id=c0,file=disc.iso,format=raw,media=cdrom"
                           " -device scsi-cd,drive=c0,bus=vs.0,scsi-id=2"
                           " -drive if=none,id=d1,file=b.img,format=raw";
        // Declared after dir and so destroyed before it: when an assertion returns early, the
        // program is killed before its directory goes.
        Running run(dir.dir(), args);
        Monitor mon;
        ASSERT_TRUE(wait_for_text(run, dir.path("out.bin"), "ready\n"))
            << read_file(dir.path("out.bin")) << read_file(dir.path("stderr.txt"));
        ASSERT_TRUE(mon.connect_to(run, dir.path("m.sock")));
        ASSERT_TRUE(mon.type("device_add scsi-hd,drive=d1,bus=vs.0,scsi-id=3,id=hd3"));
        // Waiting for the first event before the disk is removed keeps plugging and unplugging
        // apart, so the guest can report them in order.
        ASSERT_TRUE(wait_for_text(run, dir.path("out.bin"), "event1 "));
        ASSERT_TRUE(mon.type("device_del hd3"));
        int status = run.wait();
        std::string out = "\n" + read_file(dir.path("out.bin"));
        // isa-debug-exit ends the program with (value << 1) | 1, so 67 means that the guest wrote
        // 33.
        EXPECT_EQ(status, 67) << out << read_file(dir.path("stderr.txt"));

        EXPECT_EQ(line_of(out, "virtio-scsi"), "ok");
        EXPECT_EQ(line_of(out, "config"),
                  "00000001 0000007e 00000010 00000060 00000020 000000ff 00003fff ");
        // The devices' unit attention after the reset.
        EXPECT_EQ(line_of(out, "tur1"), "00 02 ");
        EXPECT_EQ(line_of(out, "tur2"), "00 02 ");
        // The first byte is the virtio response and the second the SCSI status, so 00 00 is
        // success and 00 02 above is CHECK CONDITION.
        EXPECT_EQ(line_of(out, "inq"), "00 00 ");
        // The guest prints the bytes as hex text, which --inhex reads from a file.
        TempFile inq("inq", line_of(out, "inq-data"));
        std::string text = command_output("sg_inq --inhex='" + inq.path() + "' 2>&1");
        EXPECT_NE(text.find("Peripheral device type: disk"), std::string::npos) << text;
        EXPECT_NE(text.find("Vendor identification: ZYVA"), std::string::npos) << text;
        EXPECT_NE(text.find("Product identification: ZYVA HARDDISK"), std::string::npos) << text;
        EXPECT_NE(text.find("CmdQue=1"), std::string::npos) << "tagged queueing" << text;
        EXPECT_EQ(line_of(out, "vpd83"), "00 00 ");
        TempFile vpd("vpd", line_of(out, "vpd83-data"));
        text = command_output("sg_vpd --inhex='" + vpd.path() + "' 2>&1");
        EXPECT_NE(text.find("Device Identification VPD page"), std::string::npos) << text;
        EXPECT_NE(text.find("vendor specific: d0"), std::string::npos)
            << "the drive's name" << text;
        // The last block 0x7ff of 512 bytes.
        EXPECT_EQ(line_of(out, "capacity"), "00 00 00 00 07 ff 00 00 02 00 ");
        // Blocks 0-7 hold their own numbers: 512 × (0 + ... + 7).
        EXPECT_EQ(line_of(out, "read"), "00 00 sum 00003800 ");
        EXPECT_EQ(line_of(out, "write"), "00 00 ");
        // One data track of 200 sectors.
        EXPECT_EQ(line_of(out, "toc"), "00 00 00 12 01 01 00 14 01 00 00 00 00 00 ");
        EXPECT_EQ(line_of(out, "tur5"), "03 ") << "BAD_TARGET";
        EXPECT_EQ(line_of(out, "both"), "09 ") << "FAILURE";
        EXPECT_EQ(line_of(out, "cdpast"), "00 02 00000012 ") << "CHECK CONDITION, 18 bytes";
        TempFile sense("sense", line_of(out, "sense"));
        text = command_output("sg_decode_sense --file='" + sense.path() + "' 2>&1");
        EXPECT_NE(text.find("Sense key: Illegal Request"), std::string::npos) << text;
        EXPECT_NE(text.find("Logical block address out of range"), std::string::npos) << text;
        EXPECT_EQ(line_of(out, "abort"), "00 ");
        EXPECT_EQ(line_of(out, "an"), "00000000 00 ");
        // TRANSPORT_RESET for target 3: RESCAN, then REMOVED.
        EXPECT_EQ(line_of(out, "event1"), "01 00 00 00 01 03 00 00 00 00 00 00 01 00 00 00 ");
        EXPECT_EQ(line_of(out, "event2"), "01 00 00 00 01 03 00 00 00 00 00 00 02 00 00 00 ");

        std::string want = disk;
        for (size_t i = 0; i < SECTOR; i++) {
            // Block 16 starts at byte 8192. The cast keeps the low 8 bits, so bytes 0 and 256 of
            // the block are both 0x5a.
            want[16 * SECTOR + i] = char(i ^ 0x5a);
        }
        // Read after run.wait(). Comparing with == inside EXPECT_TRUE keeps a mismatch from
        // printing two images of 1 MiB.
        EXPECT_TRUE(read_file(dir.path("disk.img")) == want) << "only block 16 was written";
    }
}

} // namespace
