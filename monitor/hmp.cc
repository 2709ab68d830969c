// The human monitor's command tables, how a command line finds its row and
// runs, and "help".
//
// Both tables hold every row of the monitor's vocabulary.  A row without a
// handler here belongs to another subsystem, which hands the handler over
// by registering a row of the same name (hmp_register_commands); the
// target's rows come the same way.  hmp_init_tables() sorts the tables by
// name and binds the handlers once, after every load-time registration:
// the first lookup or the monitor's global start-up, whichever is first.
// A row still without a handler then says that its command is not
// available in this build.
#include "util/osdep.h"

#include "monitor/hmp.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>

#include "hmp-internal.h"
#include "migration/snapshot.h"
#include "monitor/monitor-internal.h"
#include "trace/trace-monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "zobject/zdict.h"

namespace {

// clang-format off

// The "info" subcommands.  Rows with a null handler are other subsystems'.
HmpCommand info_table[] = {
    {"version", "", "", "show the version of ZYVA", hmp_info_version},
    {"network", "", "", "show the network state", nullptr},
    {"chardev", "", "", "show the character devices", hmp_info_chardev},
    {"block", "nodes:-n,verbose:-v,device:B?", "[-n] [-v] [device]",
     "show info of one block device or all block devices (-n: show named nodes; -v: show "
     "details)", nullptr},
    {"blockstats", "", "", "show block device statistics", nullptr},
    {"block-jobs", "", "", "show progress of ongoing block device operations", nullptr},
    {"registers", "cpustate_all:-a", "[-a]",
     "show the cpu registers (-a: all - show register info for all cpus)", hmp_info_registers},
    {"lapic", "apic-id:i?", "[apic-id]",
     "show local apic state (apic-id: local apic to read, default is which of current CPU)",
     nullptr},
    {"ioapic", "", "", "show io apic state", nullptr},
    {"cpus", "", "", "show infos for each CPU", hmp_info_cpus},
    {"history", "", "", "show the command line history", hmp_info_history},
    {"irq", "", "", "show the interrupts statistics (if available)", nullptr},
    {"pic", "", "", "show PIC state", nullptr},
    {"pci", "", "", "show PCI info", hmp_info_pci},
    {"tlb", "", "", "show virtual to physical memory mappings", nullptr},
    {"mem", "", "", "show the active virtual memory mappings", nullptr},
    {"mtree", "flatview:-f,dispatch_tree:-d", "[-f][-d]",
     "show memory tree (-f: dump flat view for address spaces;-d: dump dispatch tree, valid "
     "with -f only)", hmp_info_mtree},
    {"jit", "", "", "show dynamic compiler info", hmp_info_jit},
    {"opcount", "", "", "show dynamic compiler opcode counters", hmp_info_opcount},
    {"kvm", "", "", "show KVM information", hmp_info_kvm},
    {"numa", "", "", "show NUMA information", hmp_info_numa},
    {"usb", "", "", "show guest USB devices", nullptr},
    {"usbhost", "", "", "show host USB devices", nullptr},
    {"profile", "", "", "show profiling information", hmp_info_profile},
    {"capture", "", "", "show capture information", nullptr},
    {"snapshots", "", "", "show the currently saved VM snapshots", nullptr},
    {"status", "", "", "show the current VM status (running|paused)", hmp_info_status},
    {"mice", "", "", "show which guest mouse is receiving events", hmp_info_mice},
    {"vnc", "", "", "show the vnc server status", hmp_info_vnc},
    {"name", "", "", "show the current VM name", hmp_info_name},
    {"uuid", "", "", "show the current VM UUID", hmp_info_uuid},
    {"cpustats", "", "", "show CPU statistics", hmp_info_cpustats},
    {"usernet", "", "", "show user network stack connection states", nullptr},
    {"migrate", "", "", "show migration status", hmp_info_migrate},
    {"migrate_capabilities", "", "", "show current migration capabilities",
     hmp_info_migrate_capabilities},
    {"migrate_parameters", "", "", "show current migration parameters",
     hmp_info_migrate_parameters},
    {"migrate_cache_size", "", "", "show current migration xbzrle cache size",
     hmp_info_migrate_cache_size},
    {"balloon", "", "", "show balloon information", hmp_info_balloon},
    {"ztree", "", "", "show device tree", hmp_info_ztree},
    {"zdm", "", "", "show zdev device model list", hmp_info_zdm},
    {"zom-tree", "path:s?", "[path]", "show ZOM composition tree", hmp_info_zom_tree},
    {"roms", "", "", "show roms", nullptr},
    {"trace-events", "name:s?,vcpu:i?", "[name] [vcpu]",
     "show available trace-events & their state (name: event name pattern; vcpu: vCPU to "
     "query, default is any)", hmp_info_trace_events, nullptr, info_trace_events_completion},
    {"tpm", "", "", "show the TPM device", hmp_info_tpm},
    {"memdev", "", "", "show memory backends", hmp_info_memdev},
    {"memory-devices", "", "", "show memory devices", hmp_info_memory_devices},
    {"iothreads", "", "", "show iothreads", hmp_info_iothreads},
    {"rocker", "name:s", "name", "Show rocker switch", hmp_info_rocker},
    {"rocker-ports", "name:s", "name", "Show rocker ports", hmp_info_rocker_ports},
    {"rocker-of-dpa-flows", "name:s,tbl_id:i?", "name [tbl_id]",
     "Show rocker OF-DPA flow tables", hmp_info_rocker_of_dpa_flows},
    {"rocker-of-dpa-groups", "name:s,type:i?", "name [type]", "Show rocker OF-DPA groups",
     hmp_info_rocker_of_dpa_groups},
    {"dump", "", "", "Display the latest dump status", hmp_info_dump},
    {"ramblock", "", "", "Display system RAMBlock information", hmp_info_ramblock},
    {"hotpluggable-cpus", "", "", "Show information about hotpluggable CPUs",
     hmp_info_hotpluggable_cpus},
    {"vm-generation-id", "", "", "Show Virtual Machine Generation ID",
     hmp_info_vm_generation_id},
    {"memory_size_summary", "", "",
     "show the amount of initially allocated and present hotpluggable (if enabled) memory in "
     "bytes.", hmp_info_memory_size_summary},
    {"sev", "", "", "show SEV information", nullptr},
    {},
};

// The commands.  Rows with a null handler are other subsystems'.
HmpCommand cmd_table[] = {
    {"help|?", "name:S?", "[cmd]", "show the help", do_help_cmd},
    {"commit", "device:B", "device|all",
     "commit changes to the disk images (if -snapshot is used) or backing files", nullptr},
    {"q|quit", "", "", "quit the emulator", hmp_quit},
    {"block_resize", "device:B,size:o", "device size", "resize a block image", nullptr},
    {"block_stream", "device:B,speed:o?,base:s?", "device [speed [base]]",
     "copy data from a backing file into a block device", nullptr},
    {"block_job_set_speed", "device:B,speed:o", "device speed",
     "set maximum speed for a background block operation", nullptr},
    {"block_job_cancel", "force:-f,device:B", "[-f] device",
     "stop an active background block operation (use -f\n\t\t\t if you want to abort the "
     "operation immediately\n\t\t\t instead of keep running until data is in sync)", nullptr},
    {"block_job_complete", "device:B", "device", "stop an active background block operation",
     nullptr},
    {"block_job_pause", "device:B", "device", "pause an active background block operation",
     nullptr},
    {"block_job_resume", "device:B", "device", "resume a paused background block operation",
     nullptr},
    {"eject", "force:-f,device:B", "[-f] device", "eject a removable medium (use -f to force it)",
     nullptr},
    {"drive_del", "id:B", "device", "remove host block device", nullptr},
    {"change", "device:B,target:F,arg:s?,read-only-mode:s?",
     "device filename [format [read-only-mode]]", "change a removable medium, optional format",
     nullptr},
    {"screendump", "filename:F,device:s?,head:i?", "filename [device [head]]",
     "save screen from head 'head' of display device 'device' into PPM image 'filename'",
     nullptr},
    {"logfile", "filename:F", "filename", "output logs to 'filename'", hmp_logfile},
    {"trace-event", "name:s,option:b,vcpu:i?", "name on|off [vcpu]",
     "changes status of a specific trace event (vcpu: vCPU to set, default is all)",
     hmp_trace_event, nullptr, trace_event_completion},
    {"log", "items:s", "item1[,...]", "activate logging of the specified items", hmp_log},
    {"savevm", "name:s?", "[tag|id]",
     "save a VM snapshot. If no tag or id are provided, a new snapshot is created", hmp_savevm},
    {"loadvm", "name:s", "tag|id", "restore a VM snapshot from its tag or id", hmp_loadvm, nullptr,
     loadvm_completion},
    {"delvm", "name:s", "tag|id", "delete a VM snapshot from its tag or id", hmp_delvm, nullptr,
     loadvm_completion},
    {"singlestep", "option:s?", "[on|off]",
     "run emulation in singlestep mode or switch to normal mode", hmp_singlestep},
    {"stop", "", "", "stop emulation", hmp_stop},
    {"c|cont", "", "", "resume emulation", hmp_cont},
    {"system_wakeup", "", "", "wakeup guest from suspend", hmp_system_wakeup},
    {"gdbserver", "device:s?", "[device]",
     "start gdbserver on given device (default 'tcp::1234'), stop with 'none'", hmp_gdbserver},
    {"x", "fmt:/,addr:l", "/fmt addr", "virtual memory dump starting at 'addr'",
     hmp_memory_dump},
    {"xp", "fmt:/,addr:l", "/fmt addr", "physical memory dump starting at 'addr'",
     hmp_physical_memory_dump},
    {"gpa2hva", "addr:l", "addr",
     "print the host virtual address corresponding to a guest physical address", hmp_gpa2hva},
    {"p|print", "fmt:/,val:l", "/fmt expr",
     "print expression value (use $reg for CPU register access)", hmp_print},
    {"i", "fmt:/,addr:i,index:i.", "/fmt addr", "I/O port read", hmp_ioport_read},
    {"o", "fmt:/,addr:i,val:i", "/fmt addr value", "I/O port write", hmp_ioport_write},
    {"sendkey", "keys:s,hold-time:i?", "keys [hold_ms]",
     "send keys to the VM (e.g. 'sendkey ctrl-alt-f1', default hold time=100 ms)", nullptr,
     nullptr, sendkey_completion},
    {"system_reset", "", "", "reset the system", hmp_system_reset},
    {"system_powerdown", "", "", "send system power down event", hmp_system_powerdown},
    {"sum", "start:i,size:i", "addr size", "compute the checksum of a memory region", hmp_sum},
    {"device_add", "device:O", "driver[,prop=value][,...]", "add device, like -device on the "
     "command line", hmp_device_add, nullptr, device_add_completion},
    {"device_del", "id:s", "device", "remove device", hmp_device_del, nullptr,
     device_del_completion},
    {"cpu", "index:i", "index", "set the default CPU", hmp_cpu},
    {"mouse_move", "dx_str:s,dy_str:s,dz_str:s?", "dx dy [dz]", "send mouse move events",
     nullptr},
    {"mouse_button", "button_state:i", "state", "change mouse button state (1=L, 2=M, 4=R)",
     nullptr},
    {"mouse_set", "index:i", "index", "set which mouse device receives events", nullptr},
    {"wavcapture", "path:F,freq:i?,bits:i?,nchannels:i?", "path [frequency [bits [channels]]]",
     "capture audio to a wave file (default frequency=44100 bits=16 channels=2)", nullptr},
    {"stopcapture", "n:i", "capture index", "stop capture", nullptr},
    {"memsave", "val:l,size:i,filename:s", "addr size file",
     "save to disk virtual memory dump starting at 'addr' of size 'size'", hmp_memsave},
    {"pmemsave", "val:l,size:i,filename:s", "addr size file",
     "save to disk physical memory dump starting at 'addr' of size 'size'", hmp_pmemsave},
    {"boot_set", "bootdevice:s", "bootdevice", "define new values for the boot device list",
     hmp_boot_set},
    {"nmi", "", "", "inject an NMI", hmp_nmi},
    {"ringbuf_write", "device:s,data:s", "device data", "Write to a ring buffer character device",
     hmp_ringbuf_write, nullptr, ringbuf_completion},
    {"ringbuf_read", "device:s,size:i", "device size",
     "Read from a ring buffer character device", hmp_ringbuf_read, nullptr, ringbuf_completion},
    {"migrate", "detach:-d,blk:-b,inc:-i,uri:s", "[-d] [-b] [-i] uri",
     "migrate to URI (using -d to not wait for completion)\n\t\t\t -b for migration without "
     "shared storage with full copy of disk\n\t\t\t -i for migration without shared storage "
     "with incremental copy of disk (base image shared between src and destination)", hmp_migrate},
    {"migrate_cancel", "", "", "cancel the current VM migration", hmp_migrate_cancel},
    {"migrate_continue", "state:s", "state", "Continue migration from the given paused state",
     hmp_migrate_continue},
    {"migrate_incoming", "uri:s", "uri",
     "Continue an incoming migration from an -incoming defer", hmp_migrate_incoming},
    {"migrate_set_cache_size", "value:o", "value",
     "set cache size (in bytes) for XBZRLE migrations, the cache size will be rounded down to "
     "the nearest power of 2.\n\t\t\tThe cache size affects the number of cache misses.\n"
     "\t\t\tIn case of a high cache miss ratio you need to increase the cache size",
     hmp_migrate_set_cache_size},
    {"migrate_set_speed", "value:o", "value",
     "set maximum speed (in bytes) for migrations. Defaults to MB if no size suffix is "
     "specified, ie. B/K/M/G/T", hmp_migrate_set_speed},
    {"migrate_set_downtime", "value:T", "value",
     "set maximum tolerated downtime (in seconds) for migrations", hmp_migrate_set_downtime},
    {"migrate_set_capability", "capability:s,state:b", "capability state",
     "Enable/Disable the usage of a capability for migration", hmp_migrate_set_capability, nullptr,
     migrate_set_capability_completion},
    {"migrate_set_parameter", "parameter:s,value:s", "parameter value",
     "Set the parameter for migration", hmp_migrate_set_parameter, nullptr,
     migrate_set_parameter_completion},
    {"migrate_start_postcopy", "", "",
     "Followup to a migration command to switch the migration to postcopy mode. The "
     "postcopy-ram capability must be set on both source and destination before the original "
     "migration command .", hmp_migrate_start_postcopy},
    {"x_colo_lost_heartbeat", "", "",
     "Tell COLO that heartbeat is lost,\n\t\t\ta failover or takeover is needed.",
     hmp_x_colo_lost_heartbeat},
    {"client_migrate_info", "protocol:s,hostname:s,port:i?,tls-port:i?,cert-subject:s?",
     "protocol hostname port tls-port cert-subject",
     "set migration information for remote display", hmp_client_migrate_info},
    {"dump-guest-memory", "paging:-p,detach:-d,zlib:-z,lzo:-l,snappy:-s,filename:F,begin:i?,"
     "length:i?", "[-p] [-d] [-z|-l|-s] filename [begin length]",
     "dump guest memory into file 'filename'.\n\t\t\t-p: do paging to get guest's memory "
     "mapping.\n\t\t\t-d: return immediately (do not wait for completion).\n\t\t\t-z: dump in "
     "kdump-compressed format, with zlib compression.\n\t\t\t-l: dump in kdump-compressed "
     "format, with lzo compression.\n\t\t\t-s: dump in kdump-compressed format, with snappy "
     "compression.\n\t\t\tbegin: the starting physical address.\n\t\t\tlength: the memory "
     "size, in bytes.", hmp_dump_guest_memory},
    {"snapshot_blkdev", "reuse:-n,device:B,snapshot-file:s?,format:s?",
     "[-n] device [new-image-file] [format]",
     "initiates a live snapshot\n\t\t\tof device. If a new image file is specified, the\n\t\t\t"
     "new image file will become the new root image.\n\t\t\tIf format is specified, the "
     "snapshot file will\n\t\t\tbe created in that format.\n\t\t\tThe default format is "
     "zcow2.  The -n flag requests ZYVA\n\t\t\tto reuse the image found in new-image-file, "
     "instead of\n\t\t\trecreating it from scratch.", nullptr},
    {"snapshot_blkdev_internal", "device:B,name:s", "device name",
     "take an internal snapshot of device.\n\t\t\tThe format of the image used by device "
     "must\n\t\t\tsupport it, such as zcow2.", nullptr},
    {"snapshot_delete_blkdev_internal", "device:B,name:s,id:s?", "device name [id]",
     "delete an internal snapshot of device.\n\t\t\tIf id is specified, ZYVA will try to "
     "delete\n\t\t\tthe snapshot matching both id and name.\n\t\t\tThe format of the image "
     "used by device must\n\t\t\tsupport it, such as zcow2.", nullptr},
    {"drive_mirror", "reuse:-n,full:-f,device:B,target:s,format:s?",
     "[-n] [-f] device target [format]",
     "initiates live storage\n\t\t\tmigration for a device. The device's contents are\n\t\t\t"
     "copied to the new image file, including data that\n\t\t\tis written after the command "
     "is started.\n\t\t\tThe -n flag requests ZYVA to reuse the image found\n\t\t\tin "
     "new-image-file, instead of recreating it from scratch.\n\t\t\tThe -f flag requests "
     "ZYVA to copy the whole disk,\n\t\t\tso that the result does not need a backing file.",
     nullptr},
    {"drive_backup", "reuse:-n,full:-f,compress:-c,device:B,target:s,format:s?",
     "[-n] [-f] [-c] device target [format]",
     "initiates a point-in-time\n\t\t\tcopy for a device. The device's contents are\n\t\t\t"
     "copied to the new image file, excluding data that\n\t\t\tis written after the command "
     "is started.\n\t\t\tThe -n flag requests ZYVA to reuse the image found\n\t\t\tin "
     "new-image-file, instead of recreating it from scratch.\n\t\t\tThe -f flag requests "
     "ZYVA to copy the whole disk,\n\t\t\tso that the result does not need a backing file.\n"
     "\t\t\tThe -c flag requests ZYVA to compress backup data\n\t\t\t(if the target format "
     "supports it).", nullptr},
    {"drive_add", "node:-n,pci_addr:s,opts:s",
     "[-n] [[<domain>:]<bus>:]<slot>\n[file=file][,if=type][,bus=n]\n[,unit=m][,media=d]"
     "[,index=i]\n[,cyls=c,heads=h,secs=s[,trans=t]]\n[,snapshot=on|off][,cache=on|off]\n"
     "[,readonly=on|off][,copy-on-read=on|off]", "add drive to PCI storage controller",
     nullptr},
    {"pcie_aer_inject_error",
     "advisory_non_fatal:-a,correctable:-c,id:s,error_status:s,header0:i?,header1:i?,"
     "header2:i?,header3:i?,prefix0:i?,prefix1:i?,prefix2:i?,prefix3:i?",
     "[-a] [-c] id <error_status> [<tlp header> [<tlp header prefix>]]",
     "inject pcie aer error\n\t\t\t -a for advisory non fatal error\n\t\t\t -c for correctable "
     "error\n\t\t\t<id> = zdev device id\n\t\t\t<error_status> = error string or 32bit\n\t\t\t"
     "<tlb header> = 32bit x 4\n\t\t\t<tlb header prefix> = 32bit x 4", nullptr},
    {"netdev_add", "netdev:O",
     "[user|tap|socket|vde|bridge|hubport|netmap|vhost-user],id=str[,prop=value][,...]",
     "add host network device", hmp_netdev_add, nullptr, netdev_add_completion},
    {"netdev_del", "id:s", "id", "remove host network device", hmp_netdev_del, nullptr,
     netdev_del_completion},
    {"object_add", "object:O", "[zom-type=]type,id=str[,prop=value][,...]", "create ZOM object",
     hmp_object_add, nullptr, object_add_completion},
    {"object_del", "id:s", "id", "destroy ZOM object", hmp_object_del, nullptr,
     object_del_completion},
    {"hostfwd_add", "arg1:s,arg2:s?,arg3:s?",
     "[hub_id name]|[netdev_id] [tcp|udp]:[hostaddr]:hostport-[guestaddr]:guestport",
     "redirect TCP or UDP connections from host to guest (requires -net user)", nullptr},
    {"hostfwd_remove", "arg1:s,arg2:s?,arg3:s?",
     "[hub_id name]|[netdev_id] [tcp|udp]:[hostaddr]:hostport",
     "remove host-to-guest TCP or UDP redirection", nullptr},
    {"balloon", "value:M", "target", "request VM to change its memory allocation (in MB)",
     hmp_balloon},
    {"set_link", "name:s,up:b", "name on|off", "change the link status of a network adapter",
     hmp_set_link, nullptr, set_link_completion},
    {"watchdog_action", "action:s", "[reset|shutdown|poweroff|pause|debug|none]",
     "change watchdog action", hmp_watchdog_action, nullptr, watchdog_action_completion},
    {"acl_show", "aclname:s", "aclname", "list rules in the access control list", hmp_acl_show},
    {"acl_policy", "aclname:s,policy:s", "aclname allow|deny",
     "set default access control list policy", hmp_acl_policy},
    {"acl_add", "aclname:s,match:s,policy:s,index:i?", "aclname match allow|deny [index]",
     "add a match rule to the access control list", hmp_acl_add},
    {"acl_remove", "aclname:s,match:s", "aclname match",
     "remove a match rule from the access control list", hmp_acl_remove},
    {"acl_reset", "aclname:s", "aclname", "reset the access control list", hmp_acl_reset},
    {"nbd_server_start", "all:-a,writable:-w,uri:s", "nbd_server_start [-a] [-w] host:port",
     "serve block devices on the given host and port", nullptr},
    {"nbd_server_add", "writable:-w,device:B,name:s?", "nbd_server_add [-w] device [name]",
     "export a block device via NBD", nullptr},
    {"nbd_server_remove", "force:-f,name:s", "nbd_server_remove [-f] name",
     "remove an export previously exposed via NBD", nullptr},
    {"nbd_server_stop", "", "nbd_server_stop", "stop serving block devices using the NBD "
     "protocol", nullptr},
    {"mce", "broadcast:-b,cpu_index:i,bank:i,status:l,mcg_status:l,addr:l,misc:l",
     "[-b] cpu bank status mcgstatus addr misc",
     "inject a MCE on the given CPU [and broadcast to other CPUs with -b option]", nullptr},
    {"getfd", "fdname:s", "getfd name",
     "receive a file descriptor via SCM rights and assign it a name", hmp_getfd},
    {"closefd", "fdname:s", "closefd name",
     "close a file descriptor previously passed via SCM rights", hmp_closefd},
    {"block_passwd", "device:B,password:s", "block_passwd device password",
     "set the password of encrypted block devices", nullptr},
    {"block_set_io_throttle", "device:B,bps:l,bps_rd:l,bps_wr:l,iops:l,iops_rd:l,iops_wr:l",
     "device bps bps_rd bps_wr iops iops_rd iops_wr", "change I/O throttle limits for a block "
     "drive", nullptr},
    {"set_password", "protocol:s,password:s,connected:s?",
     "protocol password action-if-connected", "set spice/vnc password", hmp_set_password},
    {"expire_password", "protocol:s,time:s", "protocol time",
     "set spice/vnc password expire-time", hmp_expire_password},
    {"chardev-add", "args:s", "args", "add chardev", hmp_chardev_add, nullptr,
     chardev_add_completion},
    {"chardev-change", "id:s,args:s", "id args", "change chardev", hmp_chardev_change},
    {"chardev-remove", "id:s", "id", "remove chardev", hmp_chardev_remove, nullptr,
     chardev_remove_completion},
    {"chardev-send-break", "id:s", "id", "send a break on chardev", hmp_chardev_send_break,
     nullptr, chardev_remove_completion},
    {"zyva-io", "device:B,command:s", "[device] \"[command]\"",
     "run a zyva-io command on a block device", nullptr},
    {"cpu-add", "id:i", "id", "add cpu", hmp_cpu_add},
    {"zom-list", "path:s?", "path", "list ZOM properties", hmp_zom_list},
    {"zom-set", "path:s,property:s,value:s", "path property value", "set ZOM property",
     hmp_zom_set},
    {"info", "item:s?", "[subcommand]", "show various information about the system state",
     hmp_info_help, info_table},
    {},
};

// clang-format on

constexpr size_t kInfoRows = std::size(info_table) - 1;
constexpr size_t kCmdRows = std::size(cmd_table) - 1;
static_assert(kCmdRows == 103 && kInfoRows == 57);

// Rows that other subsystems register, read when the tables are bound.
constexpr int kMaxRegistered = 16;
struct Registered {
    const HmpCommand *tables[kMaxRegistered];
    int count;
};
Registered registered_cmds;
Registered registered_info;
bool tables_ready;

void add_registered(Registered *r, const HmpCommand *rows)
{
    assert(r->count < kMaxRegistered);
    r->tables[r->count++] = rows;
}

HmpCommand *row_named(HmpCommand *table, const char *name)
{
    for (HmpCommand *row = table; row->name; row++) {
        if (strcmp(row->name, name) == 0) {
            return row;
        }
    }
    return nullptr;
}

// Gives each named row of rows' owner to the table's row of that name.
void bind_rows(HmpCommand *table, const HmpCommand *rows)
{
    for (; rows && rows->name; rows++) {
        if (HmpCommand *row = row_named(table, rows->name)) {
            row->cmd = rows->cmd;
        }
    }
}

void bind_all(HmpCommand *table, const HmpCommand *target_rows, const Registered &r)
{
    bind_rows(table, target_rows);
    for (int i = 0; i < r.count; i++) {
        bind_rows(table, r.tables[i]);
    }
}

void sort_table(HmpCommand *table, size_t n)
{
    std::sort(table, table + n,
              [](const HmpCommand &a, const HmpCommand &b) { return strcmp(a.name, b.name) < 0; });
}

const char *stray_in(HmpCommand *table, const HmpCommand *rows)
{
    for (; rows && rows->name; rows++) {
        if (!row_named(table, rows->name)) {
            return rows->name;
        }
    }
    return nullptr;
}

const char *stray_in_all(HmpCommand *table, const HmpCommand *target_rows, const Registered &r)
{
    if (const char *name = stray_in(table, target_rows)) {
        return name;
    }
    for (int i = 0; i < r.count; i++) {
        if (const char *name = stray_in(table, r.tables[i])) {
            return name;
        }
    }
    return nullptr;
}

} // namespace

const HmpCommand *const hmp_cmds = cmd_table;
const HmpCommand *const hmp_info_cmds = info_table;

void hmp_register_commands(const HmpCommand *rows)
{
    add_registered(&registered_cmds, rows);
    if (tables_ready) {
        bind_rows(cmd_table, rows);
    }
}

void hmp_register_info_commands(const HmpCommand *rows)
{
    add_registered(&registered_info, rows);
    if (tables_ready) {
        bind_rows(info_table, rows);
    }
}

void hmp_init_tables()
{
    if (tables_ready) {
        return;
    }
    tables_ready = true;
    sort_table(cmd_table, kCmdRows);
    sort_table(info_table, kInfoRows);
    bind_all(cmd_table, target_hmp_commands(), registered_cmds);
    bind_all(info_table, target_hmp_info_commands(), registered_info);
}

const char *hmp_stray_registered_row()
{
    if (const char *name = stray_in_all(cmd_table, target_hmp_commands(), registered_cmds)) {
        return name;
    }
    return stray_in_all(info_table, target_hmp_info_commands(), registered_info);
}

bool compare_cmd(const char *name, const char *list)
{
    const size_t len = strlen(name);
    const char *p = list;
    for (;;) {
        const char *pstart = p;
        p = strchr(p, '|');
        if (!p) {
            p = pstart + strlen(pstart);
        }
        if (size_t(p - pstart) == len && memcmp(pstart, name, len) == 0) {
            return true;
        }
        if (*p == '\0') {
            return false;
        }
        p++;
    }
}

namespace {

const HmpCommand *search_dispatch_table(const HmpCommand *table, const char *name)
{
    for (const HmpCommand *row = table; row->name; row++) {
        if (compare_cmd(name, row->name)) {
            return row;
        }
    }
    return nullptr;
}

bool is_blank(char c)
{
    return g_ascii_isspace(c);
}

// The command name at *pp (at most size - 1 characters kept); *pp then
// points at the character that ended it.  Null at the end of the line.
const char *get_command_name(const char *cmdline, char *name, size_t size)
{
    const char *p = cmdline;
    while (is_blank(*p)) {
        p++;
    }
    if (*p == '\0') {
        return nullptr;
    }
    const char *start = p;
    while (*p != '\0' && *p != '/' && !is_blank(*p)) {
        p++;
    }
    size_t len = std::min(size_t(p - start), size - 1);
    memcpy(name, start, len);
    name[len] = '\0';
    return p;
}

// The row the line names; the cursor is left at its arguments.  Null, with
// the unknown name reported, when there is none.
const HmpCommand *monitor_parse_command(Monitor *mon, const char *cmdp_start, const char **cmdp,
                                        const HmpCommand *table)
{
    char cmdname[256];
    const char *p = get_command_name(*cmdp, cmdname, sizeof(cmdname));
    if (!p) {
        return nullptr;
    }
    const HmpCommand *cmd = search_dispatch_table(table, cmdname);
    if (!cmd) {
        monitor_printf(mon, "unknown command: '%.*s'\n", int(p - cmdp_start), cmdp_start);
        return nullptr;
    }
    while (is_blank(*p)) {
        p++;
    }
    *cmdp = p;
    if (cmd->sub_table && *p != '\0') {
        return monitor_parse_command(mon, cmdp_start, cmdp, cmd->sub_table);
    }
    return cmd;
}

// The name a row answers with when its owner did not hand over a handler.
void not_available(const HmpCommand *table, const HmpCommand *cmd)
{
    if (table == hmp_info_cmds) {
        error_report("The command info %s is not available in this build yet", cmd->name);
        return;
    }
    error_report("The command %s is not available in this build yet", cmd->name);
}

bool row_in(const HmpCommand *table, const HmpCommand *cmd)
{
    for (const HmpCommand *row = table; row->name; row++) {
        if (row == cmd) {
            return true;
        }
    }
    return false;
}

} // namespace

const HmpCommand *hmp_find_command(const char *name)
{
    hmp_init_tables();
    return search_dispatch_table(hmp_cmds, name);
}

const HmpCommand *hmp_find_info_command(const char *name)
{
    hmp_init_tables();
    return search_dispatch_table(hmp_info_cmds, name);
}

void handle_hmp_command(Monitor *mon, const char *cmdline)
{
    hmp_init_tables();
    trace_handle_hmp_command(mon, cmdline);
    Monitor *old = monitor_set_cur(mon);
    const char *p = cmdline;
    const HmpCommand *cmd = monitor_parse_command(mon, cmdline, &p, mon->cmd_table);
    if (cmd) {
        ZDict *args = monitor_parse_arguments(mon, &p, cmd);
        if (!args) {
            monitor_printf(mon, "Try \"help %s\" for more information\n", cmd->name);
        } else if (!cmd->cmd) {
            not_available(row_in(hmp_info_cmds, cmd) ? hmp_info_cmds : hmp_cmds, cmd);
        } else {
            cmd->cmd(mon, args);
        }
        zobject_unref(args);
    }
    monitor_set_cur(old);
}

// ---- help ----

namespace {

void help_cmd_dump_one(Monitor *mon, const HmpCommand *cmd, char **prefix_args, int prefix_nb)
{
    for (int i = 0; i < prefix_nb; i++) {
        monitor_printf(mon, "%s ", prefix_args[i]);
    }
    monitor_printf(mon, "%s %s -- %s\n", cmd->name, cmd->params, cmd->help);
}

void help_cmd_dump(Monitor *mon, const HmpCommand *table, char **args, int nb_args, int arg_index)
{
    if (arg_index >= nb_args) {
        for (const HmpCommand *cmd = table; cmd->name; cmd++) {
            help_cmd_dump_one(mon, cmd, args, arg_index);
        }
        return;
    }
    for (const HmpCommand *cmd = table; cmd->name; cmd++) {
        if (!compare_cmd(args[arg_index], cmd->name)) {
            continue;
        }
        if (cmd->sub_table) {
            help_cmd_dump(mon, cmd->sub_table, args, nb_args, arg_index + 1);
        } else {
            help_cmd_dump_one(mon, cmd, args, arg_index);
        }
        return;
    }
}

} // namespace

void help_cmd(Monitor *mon, const char *name)
{
    hmp_init_tables();
    if (name && strcmp(name, "log") == 0) {
        monitor_printf(mon, "Log items (comma separated):\n");
        monitor_printf(mon, "%-10s %s\n", "none", "remove all logs");
        for (const ZyvaLogItem *item = zyva_log_items; item->mask; item++) {
            monitor_printf(mon, "%-10s %s\n", item->name, item->help);
        }
        return;
    }
    char *args[HMP_MAX_ARGS];
    int nb_args = 0;
    if (name && parse_cmdline(name, &nb_args, args) < 0) {
        return;
    }
    help_cmd_dump(mon, hmp_cmds, args, nb_args, 0);
    free_cmdline_args(args, nb_args);
}

void hmp_handle_error(Monitor *mon, Error **errp)
{
    assert(errp);
    if (*errp) {
        error_report_err(*errp);
        *errp = nullptr;
    }
}
