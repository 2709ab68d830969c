// The command-line option table, its lookup and what each option does in
// the second pass.
//
// Options that need a living machine only record their value (in the
// option groups, the device queue or the start-up record); the stage of
// start-up that consumes it comes later.
#include "util/osdep.h"

#include "ui/console.h"

#include <climits>
#include <iterator>

#include "audio/audio.h"
#include "chardev/char.h"
#include "exec/translator.h"
#include "hw/acpi/acpi.h"
#include "hw/audio/soundhw.h"
#include "hw/smbios/smbios.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "monitor/zdev.h"
#include "block/blockdev.h"
#include "net/net.h"
#include "net/slirp.h"
#include "sysemu/accel.h"
#include "sysemu/datadir.h"
#include "sysemu/default-devices.h"
#include "sysemu/device-lists.h"
#include "sysemu/options.h"
#include "sysemu/rtc-options.h"
#include "sysemu/runstate.h"
#include "sysemu/startup.h"
#include "sysemu/sysemu.h"
#include "sysemu/version.h"
#include "sysemu/watchdog.h"
#include "trace/trace-opts.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/message-opts.h"
#include "util/option.h"
#include "util/uuid.h"

// Turns command-line words into settings. lookup_opt finds a word's entry in this table by name,
// and apply_option switches on that entry's index. Some options act at once, on process-wide
// settings or by ending the program, while others fill option groups, device queues or
// StartupSettings for later. Configuration files fill the same groups, so reading one is wrapped
// by config_groups_mark and config_groups_apply, which give its new sets the step their options
// would have had. lookup_opt does not test an entry's architecture mask, so that check belongs
// between it and apply_option.
const ZyvaOption zyva_options[] = {
    {"h", 0, ZYVA_OPTION_h, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-h or -help     display this help and exit\n"},
    {"help", 0, ZYVA_OPTION_h, ZYVA_ARCH_ALL, HelpSection::Standard,
     nullptr},
    {"version", 0, ZYVA_OPTION_version, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-version        display version information and exit\n"},
    {"machine", OPT_TAKES_ARG, ZYVA_OPTION_machine, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-machine [type=]name[,prop[=value][,...]]\n"
     "                selects emulated machine ('-machine help' for list)\n"
     "                property accel=accel1[:accel2[:...]] selects accelerator\n"
     "                supported accelerators are hax or tcg (default: tcg)\n"
     "                firmware=file names the firmware image\n"},
    {"M", OPT_TAKES_ARG, ZYVA_OPTION_M, ZYVA_ARCH_ALL, HelpSection::Standard,
     nullptr},
    {"cpu", OPT_TAKES_ARG, ZYVA_OPTION_cpu, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-cpu cpu        select CPU ('-cpu help' for list)\n"},
    {"accel", OPT_TAKES_ARG, ZYVA_OPTION_accel, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-accel [accel=]accelerator[,thread=single|multi]\n"
     "                select accelerator (hax or tcg; use 'help' for a list)\n"
     "                thread=single|multi (enable multi-threaded TCG)\n"},
    {"smp", OPT_TAKES_ARG, ZYVA_OPTION_smp, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-smp [cpus=]n[,maxcpus=cpus][,cores=cores][,threads=threads][,sockets=sockets]\n"
     "                set the number of CPUs to 'n' [default=1]\n"
     "                maxcpus= maximum number of total cpus, including\n"
     "                offline CPUs for hotplug, etc\n"
     "                cores= number of CPU cores on one socket\n"
     "                threads= number of threads on one CPU core\n"
     "                sockets= number of discrete sockets in the system\n"},
    {"numa", OPT_TAKES_ARG, ZYVA_OPTION_numa, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-numa node[,mem=size][,cpus=firstcpu[-lastcpu]][,nodeid=node]\n"
     "-numa node[,memdev=id][,cpus=firstcpu[-lastcpu]][,nodeid=node]\n"
     "-numa dist,src=source,dst=destination,val=distance\n"
     "-numa cpu,node-id=node[,socket-id=x][,core-id=y][,thread-id=z]\n"
     "                declare a NUMA node, the distance between two nodes or\n"
     "                the node of a CPU\n"},
    {"add-fd", OPT_TAKES_ARG, ZYVA_OPTION_add_fd, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-add-fd fd=fd,set=set[,opaque=opaque]\n"
     "                Add 'fd' to fd 'set'\n"},
    {"set", OPT_TAKES_ARG, ZYVA_OPTION_set, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-set group.id.arg=value\n"
     "                set <arg> parameter for item <id> of type <group>\n"
     "                i.e. -set drive.$id.file=/path/to/image\n"},
    {"global", OPT_TAKES_ARG, ZYVA_OPTION_global, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-global driver.property=value\n"
     "-global driver=driver,property=property,value=value\n"
     "                set a global default for a driver property\n"},
    {"boot", OPT_TAKES_ARG, ZYVA_OPTION_boot, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-boot [order=drives][,once=drives][,menu=on|off]\n"
     "      [,splash=sp_name][,splash-time=sp_time][,reboot-timeout=rb_time][,strict=on|off]\n"
     "                'drives': floppy (a), hard disk (c), CD-ROM (d), network (n)\n"
     "                'sp_name': the file's name that would be passed to bios as logo picture, if menu=on\n"
     "                'sp_time': the period that splash picture last if menu=on, unit is ms\n"
     "                'rb_timeout': the timeout before guest reboot when boot failed, unit is ms\n"},
    {"m", OPT_TAKES_ARG, ZYVA_OPTION_m, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-m [size=]megs[,slots=n,maxmem=size]\n"
     "                configure guest RAM\n"
     "                size: initial amount of guest memory\n"
     "                slots: number of hotplug slots (default: none)\n"
     "                maxmem: maximum amount of guest memory (default: none)\n"
     "                NOTE: Some architectures might enforce a specific granularity\n"},
    {"mem-path", OPT_TAKES_ARG, ZYVA_OPTION_mempath, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-mem-path FILE  provide backing storage for guest RAM\n"},
    {"mem-prealloc", 0, ZYVA_OPTION_mem_prealloc, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-mem-prealloc   preallocate guest memory (use with -mem-path)\n"},
    {"k", OPT_TAKES_ARG, ZYVA_OPTION_k, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-k language     use keyboard layout (for example 'fr' for French)\n"},
    {"audio-help", 0, ZYVA_OPTION_audio_help, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-audio-help     show -audio-help for a list of audio drivers and their options\n"},
    {"soundhw", OPT_TAKES_ARG, ZYVA_OPTION_soundhw, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-soundhw c1,... enable audio support\n"
     "                and only specified sound cards (comma separated list)\n"
     "                use '-soundhw help' to get the list of supported cards\n"
     "                use '-soundhw all' to enable all of them\n"},
    {"balloon", OPT_TAKES_ARG, ZYVA_OPTION_balloon, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-balloon none   disable balloon device\n"
     "-balloon virtio[,addr=str]\n"
     "                enable virtio balloon device (deprecated)\n"},
    {"device", OPT_TAKES_ARG, ZYVA_OPTION_device, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-device driver[,prop[=value][,...]]\n"
     "                add device (based on driver)\n"
     "                prop=value,... sets driver properties\n"
     "                use '-device help' to print all possible drivers\n"
     "                use '-device driver,help' to print all possible properties\n"},
    {"name", OPT_TAKES_ARG, ZYVA_OPTION_name, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-name string1[,process=string2][,debug-threads=on|off]\n"
     "                set the name of the guest\n"
     "                string1 sets the window title and string2 the process name\n"
     "                When debug-threads is enabled, individual threads are given a separate name\n"},
    {"uuid", OPT_TAKES_ARG, ZYVA_OPTION_uuid, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-uuid %08x-%04x-%04x-%04x-%012x\n"
     "                specify machine UUID\n"},
    {"fda", OPT_TAKES_ARG, ZYVA_OPTION_fda, ZYVA_ARCH_ALL, HelpSection::Block,
     "-fda/-fdb file  use 'file' as floppy disk 0/1 image\n"},
    {"fdb", OPT_TAKES_ARG, ZYVA_OPTION_fdb, ZYVA_ARCH_ALL, HelpSection::Block,
     nullptr},
    {"hda", OPT_TAKES_ARG, ZYVA_OPTION_hda, ZYVA_ARCH_ALL, HelpSection::Block,
     "-hda/-hdb file  use 'file' as IDE hard disk 0/1 image\n"},
    {"hdb", OPT_TAKES_ARG, ZYVA_OPTION_hdb, ZYVA_ARCH_ALL, HelpSection::Block,
     nullptr},
    {"hdc", OPT_TAKES_ARG, ZYVA_OPTION_hdc, ZYVA_ARCH_ALL, HelpSection::Block,
     "-hdc/-hdd file  use 'file' as IDE hard disk 2/3 image\n"},
    {"hdd", OPT_TAKES_ARG, ZYVA_OPTION_hdd, ZYVA_ARCH_ALL, HelpSection::Block,
     nullptr},
    {"cdrom", OPT_TAKES_ARG, ZYVA_OPTION_cdrom, ZYVA_ARCH_ALL, HelpSection::Block,
     "-cdrom file     use 'file' as IDE cdrom image (cdrom is ide1 master)\n"},
    {"blockdev", OPT_TAKES_ARG, ZYVA_OPTION_blockdev, ZYVA_ARCH_ALL, HelpSection::Block,
     "-blockdev [driver=]driver[,node-name=N][,discard=ignore|unmap]\n"
     "          [,cache.direct=on|off][,cache.no-flush=on|off]\n"
     "          [,read-only=on|off][,detect-zeroes=on|off|unmap]\n"
     "          [,driver specific parameters...]\n"
     "                configure a block backend\n"},
    {"drive", OPT_TAKES_ARG, ZYVA_OPTION_drive, ZYVA_ARCH_ALL, HelpSection::Block,
     "-drive [file=file][,if=type][,bus=n][,unit=m][,media=d][,index=i]\n"
     "       [,cache=writethrough|writeback|none|directsync|unsafe][,format=f]\n"
     "       [,snapshot=on|off][,werror=ignore|stop|report|enospc][,rerror=ignore|stop|report]\n"
     "       [,readonly=on|off][,copy-on-read=on|off]\n"
     "                use 'file' as a drive image\n"},
    {"mtdblock", OPT_TAKES_ARG, ZYVA_OPTION_mtdblock, ZYVA_ARCH_ALL, HelpSection::Block,
     "-mtdblock file  use 'file' as on-board Flash memory image\n"},
    {"sd", OPT_TAKES_ARG, ZYVA_OPTION_sd, ZYVA_ARCH_ALL, HelpSection::Block,
     "-sd file        use 'file' as SecureDigital card image\n"},
    {"pflash", OPT_TAKES_ARG, ZYVA_OPTION_pflash, ZYVA_ARCH_ALL, HelpSection::Block,
     "-pflash file    use 'file' as a parallel flash image\n"},
    {"snapshot", 0, ZYVA_OPTION_snapshot, ZYVA_ARCH_ALL, HelpSection::Block,
     "-snapshot       write to temporary files instead of disk image files\n"},
    {"fsdev", OPT_TAKES_ARG, ZYVA_OPTION_fsdev, ZYVA_ARCH_ALL, HelpSection::Block,
     "-fsdev fsdriver,id=id[,path=path,][security_model={mapped-xattr|mapped-file|passthrough|none}]\n"
     "                define a file system back-end (not available in this build)\n"},
    {"virtfs", OPT_TAKES_ARG, ZYVA_OPTION_virtfs, ZYVA_ARCH_ALL, HelpSection::Block,
     "-virtfs local,path=path,mount_tag=tag,security_model=[mapped-xattr|mapped-file|passthrough|none]\n"
     "                share a host directory with the guest (not available in this build)\n"},
    {"virtfs_synth", 0, ZYVA_OPTION_virtfs_synth, ZYVA_ARCH_ALL, HelpSection::Block,
     "-virtfs_synth Create synthetic file system image\n"},
    {"iscsi", OPT_TAKES_ARG, ZYVA_OPTION_iscsi, ZYVA_ARCH_ALL, HelpSection::Block,
     "-iscsi [user=user][,password=password]\n"
     "       [,header-digest=CRC32C|CR32C-NONE|NONE-CRC32C|NONE\n"
     "       [,initiator-name=initiator-iqn][,id=target-iqn]\n"
     "       [,timeout=timeout]\n"
     "                iSCSI session parameters\n"},
    {"usb", 0, ZYVA_OPTION_usb, ZYVA_ARCH_ALL, HelpSection::Usb,
     "-usb            enable the USB driver (if it is not used by default yet)\n"},
    {"usbdevice", OPT_TAKES_ARG, ZYVA_OPTION_usbdevice, ZYVA_ARCH_ALL, HelpSection::Usb,
     "-usbdevice name add the host or guest USB device 'name'\n"},
    {"display", OPT_TAKES_ARG, ZYVA_OPTION_display, ZYVA_ARCH_ALL, HelpSection::Display,
     "-display sdl[,frame=on|off][,alt_grab=on|off][,ctrl_grab=on|off]\n"
     "            [,window_close=on|off][,gl=on|off]\n"
     "-display gtk[,grab_on_hover=on|off][,gl=on|off]|\n"
     "-display vnc=<display>[,<optargs>]\n"
     "-display curses\n"
     "-display none\n"
     "-display egl-headless\n"
     "                select display type\n"},
    {"nographic", 0, ZYVA_OPTION_nographic, ZYVA_ARCH_ALL, HelpSection::Display,
     "-nographic      disable graphical output and redirect serial I/Os to console\n"},
    {"curses", 0, ZYVA_OPTION_curses, ZYVA_ARCH_ALL, HelpSection::Display,
     "-curses         shorthand for -display curses\n"},
    {"no-frame", 0, ZYVA_OPTION_no_frame, ZYVA_ARCH_ALL, HelpSection::Display,
     "-no-frame       open SDL window without a frame and window decorations\n"},
    {"alt-grab", 0, ZYVA_OPTION_alt_grab, ZYVA_ARCH_ALL, HelpSection::Display,
     "-alt-grab       use Ctrl-Alt-Shift to grab mouse (instead of Ctrl-Alt)\n"},
    {"ctrl-grab", 0, ZYVA_OPTION_ctrl_grab, ZYVA_ARCH_ALL, HelpSection::Display,
     "-ctrl-grab      use Right-Ctrl to grab mouse (instead of Ctrl-Alt)\n"},
    {"no-quit", 0, ZYVA_OPTION_no_quit, ZYVA_ARCH_ALL, HelpSection::Display,
     "-no-quit        disable SDL window close capability\n"},
    {"sdl", 0, ZYVA_OPTION_sdl, ZYVA_ARCH_ALL, HelpSection::Display,
     "-sdl            shorthand for -display sdl\n"},
    {"spice", OPT_TAKES_ARG, ZYVA_OPTION_spice, ZYVA_ARCH_ALL, HelpSection::Display,
     "-spice [port=port][,tls-port=secured-port][,x509-dir=<dir>]\n"
     "                enable spice (not available in this build)\n"},
    {"portrait", 0, ZYVA_OPTION_portrait, ZYVA_ARCH_ALL, HelpSection::Display,
     "-portrait      rotate graphical output 90 deg left (only PXA LCD)\n"},
    {"rotate", OPT_TAKES_ARG, ZYVA_OPTION_rotate, ZYVA_ARCH_ALL, HelpSection::Display,
     "-rotate <deg>   rotate graphical output some deg left (only PXA LCD)\n"},
    {"vga", OPT_TAKES_ARG, ZYVA_OPTION_vga, ZYVA_ARCH_ALL, HelpSection::Display,
     "-vga [std|cirrus|vmware|qxl|xenfb|tcx|cg3|virtio|none]\n"
     "                select video card type\n"},
    {"full-screen", 0, ZYVA_OPTION_full_screen, ZYVA_ARCH_ALL, HelpSection::Display,
     "-full-screen    start in full screen\n"},
    {"g", OPT_TAKES_ARG, ZYVA_OPTION_g, 0x900, HelpSection::Display,
     "-g WxH[xDEPTH]  Set the initial graphical resolution and depth\n"},
    {"vnc", OPT_TAKES_ARG, ZYVA_OPTION_vnc, ZYVA_ARCH_ALL, HelpSection::Display,
     "-vnc <display>  shorthand for -display vnc=<display>\n"},
    {"win2k-hack", 0, ZYVA_OPTION_win2k_hack, ZYVA_ARCH_I386, HelpSection::I386,
     "-win2k-hack     use it when installing Windows 2000 to avoid a disk full bug\n"},
    {"rtc-td-hack", 0, ZYVA_OPTION_rtc_td_hack, ZYVA_ARCH_I386, HelpSection::I386,
     "-rtc-td-hack    use an RTC that slews lost ticks (deprecated, use -rtc driftfix=slew)\n"},
    {"no-fd-bootchk", 0, ZYVA_OPTION_no_fd_bootchk, ZYVA_ARCH_I386, HelpSection::I386,
     "-no-fd-bootchk  disable boot signature checking for floppy disks\n"},
    {"no-acpi", 0, ZYVA_OPTION_no_acpi, 0xa, HelpSection::I386,
     "-no-acpi        disable ACPI\n"},
    {"no-hpet", 0, ZYVA_OPTION_no_hpet, ZYVA_ARCH_I386, HelpSection::I386,
     "-no-hpet        disable HPET\n"},
    {"acpitable", OPT_TAKES_ARG, ZYVA_OPTION_acpitable, ZYVA_ARCH_I386, HelpSection::I386,
     "-acpitable [sig=str][,rev=n][,oem_id=str][,oem_table_id=str][,oem_rev=n][,asl_compiler_id=str][,asl_compiler_rev=n][,{data|file}=file1[:file2]...]\n"
     "                ACPI table description\n"},
    {"smbios", OPT_TAKES_ARG, ZYVA_OPTION_smbios, 0xa, HelpSection::I386,
     "-smbios file=binary\n"
     "                load SMBIOS entry from binary file\n"
     "-smbios type=0[,vendor=str][,version=str][,date=str][,release=%d.%d]\n"
     "                specify SMBIOS type 0 fields\n"
     "-smbios type=1[,manufacturer=str][,product=str][,version=str][,serial=str][,uuid=uuid][,sku=str][,family=str]\n"
     "                specify SMBIOS type 1 fields\n"},
    {"tftp", OPT_TAKES_ARG, ZYVA_OPTION_tftp, ZYVA_ARCH_ALL, HelpSection::Network,
     "-tftp dir       allow tftp access to files in dir [-net user] (deprecated)\n"},
    {"bootp", OPT_TAKES_ARG, ZYVA_OPTION_bootp, ZYVA_ARCH_ALL, HelpSection::Network,
     "-bootp file     advertise file in BOOTP replies (deprecated)\n"},
    {"redir", OPT_TAKES_ARG, ZYVA_OPTION_redir, ZYVA_ARCH_ALL, HelpSection::Network,
     "-redir [tcp|udp]:host-port:[guest-host]:guest-port\n"
     "                redirect TCP or UDP connections from host to guest (deprecated)\n"},
    {"netdev", OPT_TAKES_ARG, ZYVA_OPTION_netdev, ZYVA_ARCH_ALL, HelpSection::Network,
     "-netdev user,id=str[,option][,option][,...]\n"
     "-netdev socket,id=str[,fd=h][,listen=[host]:port][,connect=host:port]\n"
     "-netdev hubport,id=str,hubid=n[,netdev=nd]\n"
     "                configure a network backend\n"},
    {"nic", OPT_TAKES_ARG, ZYVA_OPTION_nic, ZYVA_ARCH_ALL, HelpSection::Network,
     "-nic [tap|bridge|user|socket][,option][,...][mac=macaddr]\n"
     "                initialize an on-board / default host NIC (using MAC address\n"
     "                macaddr) and connect it to the given host network backend\n"},
    {"net", OPT_TAKES_ARG, ZYVA_OPTION_net, ZYVA_ARCH_ALL, HelpSection::Network,
     "-net nic[,macaddr=mac][,model=type][,name=str][,addr=str][,vectors=v]\n"
     "                configure or create an on-board (or machine default) NIC and\n"
     "                connect it to hub 0 (please use -nic unless you need a hub)\n"
     "-net none       use it alone to have zero network devices\n"},
    {"chardev", OPT_TAKES_ARG, ZYVA_OPTION_chardev, ZYVA_ARCH_ALL, HelpSection::Chardev,
     "-chardev help\n"
     "-chardev null,id=id[,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev socket,id=id[,host=host],port=port[,to=to][,ipv4][,ipv6][,nodelay][,reconnect=seconds]\n"
     "         [,server][,nowait][,telnet][,tn3270][,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev udp,id=id[,host=host],port=port[,localaddr=localaddr][,localport=localport]\n"
     "         [,ipv4][,ipv6][,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev msmouse,id=id[,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev wctablet,id=id[,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev testdev,id=id[,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev ringbuf,id=id[,size=size][,logfile=PATH][,logappend=on|off]\n"
     "-chardev memory,id=id[,size=size][,logfile=PATH][,logappend=on|off]\n"
     "-chardev file,id=id,path=path[,append=on|off][,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev pipe,id=id,path=path[,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev console,id=id[,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev serial,id=id,path=path[,mux=on|off][,logfile=PATH][,logappend=on|off]\n"
     "-chardev stdio,id=id[,mux=on|off][,signal=on|off][,logfile=PATH][,logappend=on|off]\n"},
    {"bt", OPT_TAKES_ARG, ZYVA_OPTION_bt, ZYVA_ARCH_ALL, HelpSection::Bluetooth,
     "-bt hci,null    dumb bluetooth HCI - doesn't respond to commands\n"
     "-bt hci,host[:id]\n"
     "                use host's HCI with the given name\n"
     "-bt hci[,vlan=n]\n"
     "                emulate a standard HCI in virtual scatternet 'n'\n"
     "-bt vhci[,vlan=n]\n"
     "                add host computer to virtual scatternet 'n' using VHCI\n"
     "-bt device:dev[,vlan=n]\n"
     "                emulate a bluetooth device 'dev' in scatternet 'n'\n"},
    {"kernel", OPT_TAKES_ARG, ZYVA_OPTION_kernel, ZYVA_ARCH_ALL, HelpSection::Boot,
     "-kernel bzImage use 'bzImage' as kernel image\n"},
    {"append", OPT_TAKES_ARG, ZYVA_OPTION_append, ZYVA_ARCH_ALL, HelpSection::Boot,
     "-append cmdline use 'cmdline' as kernel command line\n"},
    {"initrd", OPT_TAKES_ARG, ZYVA_OPTION_initrd, ZYVA_ARCH_ALL, HelpSection::Boot,
     "-initrd file    use 'file' as initial ram disk\n"},
    {"dtb", OPT_TAKES_ARG, ZYVA_OPTION_dtb, ZYVA_ARCH_ALL, HelpSection::Boot,
     "-dtb    file    use 'file' as device tree image\n"},
    {"fw_cfg", OPT_TAKES_ARG, ZYVA_OPTION_fwcfg, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-fw_cfg [name=]<name>,file=<file>\n"
     "                add named fw_cfg entry with contents from file\n"
     "-fw_cfg [name=]<name>,string=<str>\n"
     "                add named fw_cfg entry with contents from string\n"},
    {"serial", OPT_TAKES_ARG, ZYVA_OPTION_serial, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-serial dev     redirect the serial port to char device 'dev'\n"},
    {"parallel", OPT_TAKES_ARG, ZYVA_OPTION_parallel, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-parallel dev   redirect the parallel port to char device 'dev'\n"},
    {"monitor", OPT_TAKES_ARG, ZYVA_OPTION_monitor, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-monitor dev    redirect the monitor to char device 'dev'\n"},
    {"zmp", OPT_TAKES_ARG, ZYVA_OPTION_zmp, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-zmp dev        like -monitor but opens in machine-protocol mode\n"},
    {"zmp-pretty", OPT_TAKES_ARG, ZYVA_OPTION_zmp_pretty, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-zmp-pretty dev like -zmp but uses pretty JSON formatting\n"},
    {"mon", OPT_TAKES_ARG, ZYVA_OPTION_mon, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-mon [chardev=]name[,mode=readline|control][,pretty[=on|off]]\n"},
    {"debugcon", OPT_TAKES_ARG, ZYVA_OPTION_debugcon, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-debugcon dev   redirect the debug console to char device 'dev'\n"},
    {"pidfile", OPT_TAKES_ARG, ZYVA_OPTION_pidfile, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-pidfile file   write PID to 'file'\n"},
    {"singlestep", 0, ZYVA_OPTION_singlestep, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-singlestep     always run in singlestep mode\n"},
    {"S", 0, ZYVA_OPTION_S, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-S              freeze CPU at startup (use 'c' to start execution)\n"},
    {"realtime", OPT_TAKES_ARG, ZYVA_OPTION_realtime, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-realtime [mlock=on|off]\n"
     "                run with realtime features\n"
     "                mlock=on|off controls mlock support (default: on)\n"},
    {"gdb", OPT_TAKES_ARG, ZYVA_OPTION_gdb, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-gdb dev        wait for gdb connection on 'dev'\n"},
    {"s", 0, ZYVA_OPTION_s, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-s              shorthand for -gdb tcp::1234\n"},
    {"d", OPT_TAKES_ARG, ZYVA_OPTION_d, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-d item1,...    enable logging of specified items (use '-d help' for a list of log items)\n"},
    {"D", OPT_TAKES_ARG, ZYVA_OPTION_D, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-D logfile      output log to logfile (default stderr)\n"},
    {"dfilter", OPT_TAKES_ARG, ZYVA_OPTION_dfilter, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-dfilter range,..  filter debug output to range of addresses (useful for -d cpu,exec,etc..)\n"},
    {"L", OPT_TAKES_ARG, ZYVA_OPTION_L, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-L path         set the directory for the BIOS, VGA BIOS and keymaps,\n"
     "                use -L help to list data directories\n"},
    {"bios", OPT_TAKES_ARG, ZYVA_OPTION_bios, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-bios file      set the filename for the BIOS\n"},
    {"enable-kvm", 0, ZYVA_OPTION_enable_kvm, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-enable-kvm     enable KVM full virtualization support\n"},
    {"enable-hax", 0, ZYVA_OPTION_enable_hax, ZYVA_ARCH_I386, HelpSection::Debug,
     "-enable-hax     enable HAX virtualization support\n"},
    {"xen-domid", OPT_TAKES_ARG, ZYVA_OPTION_xen_domid, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-xen-domid id   specify xen guest domain id\n"},
    {"xen-create", 0, ZYVA_OPTION_xen_create, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-xen-create     create domain using xen hypercalls, bypassing xend\n"
     "                warning: should not be used when xend is in use\n"},
    {"xen-attach", 0, ZYVA_OPTION_xen_attach, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-xen-attach     attach to existing xen domain\n"
     "                xend will use this when starting ZYVA\n"},
    {"xen-domid-restrict", 0, ZYVA_OPTION_xen_domid_restrict, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-xen-domid-restrict     restrict set of available xen operations\n"
     "                        to specified domain id. (Does not affect\n"
     "                        xenpv machine type).\n"},
    {"no-reboot", 0, ZYVA_OPTION_no_reboot, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-no-reboot      exit instead of rebooting\n"},
    {"no-shutdown", 0, ZYVA_OPTION_no_shutdown, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-no-shutdown    stop before shutdown\n"},
    {"loadvm", OPT_TAKES_ARG, ZYVA_OPTION_loadvm, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-loadvm [tag|id]\n"
     "                start right away with a saved state (loadvm in monitor)\n"},
    {"option-rom", OPT_TAKES_ARG, ZYVA_OPTION_option_rom, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-option-rom rom load a file, rom, into the option ROM space\n"},
    {"clock", OPT_TAKES_ARG, ZYVA_OPTION_clock, ZYVA_ARCH_ALL, HelpSection::Debug,
     nullptr},
    {"localtime", 0, ZYVA_OPTION_localtime, ZYVA_ARCH_ALL, HelpSection::Debug,
     nullptr},
    {"startdate", OPT_TAKES_ARG, ZYVA_OPTION_startdate, ZYVA_ARCH_ALL, HelpSection::Debug,
     nullptr},
    {"rtc", OPT_TAKES_ARG, ZYVA_OPTION_rtc, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-rtc [base=utc|localtime|date][,clock=host|rt|vm][,driftfix=none|slew]\n"
     "                set the RTC base and clock, enable drift fix for clock ticks (x86 only)\n"},
    {"icount", OPT_TAKES_ARG, ZYVA_OPTION_icount, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-icount [shift=N|auto][,align=on|off][,sleep=on|off,rr=record|replay,rrfile=<filename>,rrsnapshot=<snapshot>]\n"
     "                enable virtual instruction counter with 2^N clock ticks per\n"
     "                instruction, enable aligning the host and virtual clocks\n"
     "                or disable real time cpu sleeping\n"},
    {"watchdog", OPT_TAKES_ARG, ZYVA_OPTION_watchdog, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-watchdog model\n"
     "                enable virtual hardware watchdog [default=none]\n"},
    {"watchdog-action", OPT_TAKES_ARG, ZYVA_OPTION_watchdog_action, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-watchdog-action reset|shutdown|poweroff|inject-nmi|pause|debug|none\n"
     "                action when watchdog fires [default=reset]\n"},
    {"echr", OPT_TAKES_ARG, ZYVA_OPTION_echr, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-echr chr       set terminal escape character instead of ctrl-a\n"},
    {"virtioconsole", OPT_TAKES_ARG, ZYVA_OPTION_virtiocon, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-virtioconsole c\n"
     "                set virtio console\n"},
    {"show-cursor", 0, ZYVA_OPTION_show_cursor, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-show-cursor    show cursor\n"},
    {"tb-size", OPT_TAKES_ARG, ZYVA_OPTION_tb_size, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-tb-size n      set TB size\n"},
    {"incoming", OPT_TAKES_ARG, ZYVA_OPTION_incoming, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-incoming tcp:[host]:port[,to=maxport][,ipv4][,ipv6]\n"
     "-incoming rdma:host:port[,ipv4][,ipv6]\n"
     "-incoming unix:socketpath\n"
     "                prepare for incoming migration, listen on\n"
     "                specified protocol and socket address\n"
     "-incoming fd:fd\n"
     "-incoming exec:cmdline\n"
     "                accept incoming migration on given file descriptor\n"
     "                or from given external command\n"
     "-incoming defer\n"
     "                wait for the URI to be specified via migrate_incoming\n"},
    {"only-migratable", 0, ZYVA_OPTION_only_migratable, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-only-migratable     allow only migratable devices\n"},
    {"nodefaults", 0, ZYVA_OPTION_nodefaults, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-nodefaults     don't create default devices\n"},
    {"prom-env", OPT_TAKES_ARG, ZYVA_OPTION_prom_env, 0x900, HelpSection::Debug,
     "-prom-env variable=value\n"
     "                set OpenBIOS nvram variables\n"},
    {"semihosting", 0, ZYVA_OPTION_semihosting, 0x10b2, HelpSection::Debug,
     "-semihosting    semihosting mode\n"},
    {"semihosting-config", OPT_TAKES_ARG, ZYVA_OPTION_semihosting_config, 0x10b2, HelpSection::Debug,
     "-semihosting-config [enable=on|off][,target=native|gdb|auto][,arg=str[,...]]\n"
     "                semihosting configuration\n"},
    {"old-param", 0, ZYVA_OPTION_old_param, 0x2, HelpSection::Debug,
     "-old-param      old param mode\n"},
    {"sandbox", OPT_TAKES_ARG, ZYVA_OPTION_sandbox, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-sandbox on[,obsolete=allow|deny][,elevateprivileges=allow|deny|children]\n"
     "          [,spawn=allow|deny][,resourcecontrol=allow|deny]\n"
     "                Enable seccomp mode 2 system call filter (not available in this build)\n"},
    {"readconfig", OPT_TAKES_ARG, ZYVA_OPTION_readconfig, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-readconfig <file>\n"},
    {"writeconfig", OPT_TAKES_ARG, ZYVA_OPTION_writeconfig, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-writeconfig <file>\n"
     "                read/write config file\n"},
    {"nodefconfig", 0, ZYVA_OPTION_nodefconfig, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-nodefconfig\n"
     "                do not load default config files at startup\n"},
    {"no-user-config", 0, ZYVA_OPTION_nouserconfig, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-no-user-config\n"
     "                do not load user-provided config files at startup\n"},
    {"trace", OPT_TAKES_ARG, ZYVA_OPTION_trace, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-trace [[enable=]<pattern>][,events=<file>][,file=<file>]\n"
     "                specify tracing options\n"},
    {"ztest", OPT_TAKES_ARG, ZYVA_OPTION_ztest, ZYVA_ARCH_ALL, HelpSection::Debug,
     nullptr},
    {"ztest-log", OPT_TAKES_ARG, ZYVA_OPTION_ztest_log, ZYVA_ARCH_ALL, HelpSection::Debug,
     nullptr},
    {"no-kvm", 0, ZYVA_OPTION_no_kvm, ZYVA_ARCH_I386, HelpSection::Debug,
     nullptr},
    {"no-kvm-pit-reinjection", 0, ZYVA_OPTION_no_kvm_pit_reinjection, ZYVA_ARCH_I386, HelpSection::Debug,
     nullptr},
    {"no-kvm-irqchip", 0, ZYVA_OPTION_no_kvm_irqchip, ZYVA_ARCH_I386, HelpSection::Debug,
     nullptr},
    {"tdf", 0, ZYVA_OPTION_tdf, ZYVA_ARCH_ALL, HelpSection::Debug,
     nullptr},
    {"msg", OPT_TAKES_ARG, ZYVA_OPTION_msg, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-msg timestamp[=on|off]\n"
     "                change the format of messages\n"
     "                on|off controls leading timestamps (default:on)\n"},
    {"dump-vmstate", OPT_TAKES_ARG, ZYVA_OPTION_dump_vmstate, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-dump-vmstate <file>\n"
     "                Output vmstate information in JSON format to file.\n"
     "                Use the scripts/vmstate-static-checker.py file to\n"
     "                check for possible regressions in migration code\n"
     "                by comparing two such vmstate dumps.\n"},
    {"object", OPT_TAKES_ARG, ZYVA_OPTION_object, ZYVA_ARCH_ALL, HelpSection::Object,
     "-object TYPENAME[,PROP1=VALUE1,...]\n"
     "                create a new object of type TYPENAME setting properties\n"
     "                in the order they are specified.  Note that the 'id'\n"
     "                property must be set.  These objects are placed in the\n"
     "                '/objects' path.\n"},
    {nullptr, 0, 0, 0, HelpSection::Standard, nullptr},
};

// Reads the option at argv[*optind], returns its table entry and moves *optind past the words
// used. With argv {"zyva", "-m", "512"} and *optind 1, it returns the entry for "m" and sets
// *optarg to "512" and *optind to 3. For "-S" at the same place, *optarg becomes null and *optind
// 2. An unknown name or a missing argument ends the program, so the caller needs no error path.
const ZyvaOption *lookup_opt(int argc, char **argv, const char **optarg, int *optind)
{
    int i = *optind;
    const char *r = argv[i];

    // The location is set to this one word before any check, because the reports below do not name
    // the option themselves: "invalid option" is only useful with the location in front of it.
    loc_set_cmdline(argv, i, 1);
    // The first character is dropped without being looked at, so the caller must already have seen
    // that the word starts with a dash.
    r++;
    // One more dash is optional: "-smp" and "--smp" both become "smp". No further dash is dropped,
    // so "---smp" is searched for as "-smp" and is not found.
    if (r[0] == '-') {
        r++;
    }
    // Names are compared whole and case matters, so "-d" and "-D" are different options and "-mem"
    // does not stand for "-mem-path". The search ends at the null name, so that entry must stay
    // last: an option added after it would never be found.
    const ZyvaOption *popt = zyva_options;
    for (; popt->name; popt++) {
        if (!strcmp(popt->name, r)) {
            break;
        }
    }
    if (!popt->name) {
        error_report("invalid option");
        exit(1);
    }
    i++;
    if (popt->flags & OPT_TAKES_ARG) {
        // i already stands on the word after the option. For "-m" as the last of two words, i and
        // argc are both 2 and the option is refused. A word that is there is taken as it stands,
        // even with a leading dash: "-kernel -S" makes "-S" the kernel's name.
        if (i >= argc) {
            error_report("requires an argument");
            exit(1);
        }
        *optarg = argv[i++];
        // i has moved on by two, so i - 2 is the option word again. The location now covers the
        // option and its argument, and errors found while the option is applied can show both.
        loc_set_cmdline(argv, i - 2, 2);
    } else {
        *optarg = nullptr;
    }
    *optind = i;
    // The entry belongs to the static table: it is never null here, needs no freeing and stays
    // valid for the whole run.
    return popt;
}

// Rewrites the old -balloon syntax as a set in the "device" group, so the balloon is created along
// with the -device options. Returns 0 when the text was understood, which includes "none", and -1
// otherwise; apply_option turns -1 into an error and exits.
int balloon_parse(const char *arg)
{
    warn_report("This option is deprecated. Use '--device virtio-balloon' to enable the balloon "
                "device.");
    // "none" succeeds without adding anything to the device group.
    if (!strcmp(arg, "none")) {
        return 0;
    }
    // This test also guards the reads of arg[6] below: a text that passes has at least six
    // characters, so arg[6] is at worst its terminator.
    if (strncmp(arg, "virtio", 6) != 0) {
        return -1;
    }
    ZyvaOpts *opts;
    // The comma is skipped together with "virtio": for "virtio,addr=5" the text parsed is
    // "addr=5". The last argument is false because a bare first word has no meaning here;
    // properties must be written as key=value.
    if (arg[6] == ',') {
        opts = zyva_opts_parse_noisily(zyva_find_opts("device"), arg + 7, false);
        if (!opts) {
            return -1;
        }
    } else if (arg[6] == '\0') {
        // Plain "virtio" brings no properties, so an empty set without an id is made. The user has
        // no part in this call, so a failure would be an internal error, hence error_abort.
        opts = zyva_opts_create(zyva_find_opts("device"), nullptr, false, &error_abort);
    } else {
        // Any other seventh character means a longer word, such as "virtio9", which must not pass
        // as "virtio".
        return -1;
    }
    // The user's text holds only properties, so the driver is added here for both forms. Without
    // it the set would name no device to create.
    zyva_opt_set(opts, "driver", "virtio-balloon", &error_abort);
    return 0;
}

namespace {

// Matches the whole word only: "help" is a request for help, while "help,x" is an ordinary value.
bool is_help_option(const char *s)
{
    return !strcmp(s, "?") || !strcmp(s, "help");
}

// Parses the value into the group; a bad value has been reported and ends
// the program.
ZyvaOpts *parse_into(const char *group, const char *optarg, bool permit_abbrev)
{
    // A group unknown to this build has been reported by the lookup, so the program ends without a
    // second message.
    ZyvaOptsList *list = zyva_find_opts(group);
    if (!list) {
        exit(1);
    }
    // permit_abbrev lets the first value stand without its key. Options whose help shows that key
    // as optional pass true, as for "-machine [type=]name"; those that need a key from the start,
    // such as -rtc and -msg, pass false.
    ZyvaOpts *opts = zyva_opts_parse_noisily(list, optarg, permit_abbrev);
    if (!opts) {
        exit(1);
    }
    // The result is never null. The set stays in its group, so callers that need nothing more from
    // it can drop the pointer, and nobody frees it.
    return opts;
}

// Stores one machine key without parsing the value. That matters for -append and for file names: a
// kernel command line such as "a=1,b=2" stays one value, whereas set_machine_opts would split it
// at the comma and take b as another key.
void set_machine_key(const char *key, const char *value)
{
    zyva_opts_set(zyva_find_opts("machine"), nullptr, key, value, &error_abort);
}

// For fixed "key=value" text from the switch below, such as "accel=hax". The text goes through the
// option parser, so a value that may hold a comma belongs in set_machine_key instead.
void set_machine_opts(const char *text)
{
    parse_into("machine", text, false);
}

// A group that does not exist in this build is reported by the lookup;
// then the feature's own refusal.
[[noreturn]] void refuse_missing_group(const char *group, const char *what)
{
    // Called only for the message it prints. The result is not needed, as the program ends in
    // either case.
    zyva_find_opts(group);
    error_report("%s support is disabled", what);
    exit(1);
}

// Registers a property default as -global would, but from fixed strings. The record keeps the
// pointers and not copies, so pass string literals, as the callers do; a temporary buffer would
// leave the registered default dangling. The record is handed over to the property code and is not
// freed here.
void register_fixed_global(const char *driver, const char *property, const char *value)
{
    auto *g = g_new0(GlobalPropertyDefault, 1);
    g->driver = driver;
    g->property = property;
    g->value = value;
    zdev_prop_register_global(g);
}

// True for "mon:stdio" and false for "monitor", since the colon is part of the test. The -serial,
// -parallel and -virtioconsole cases use it to drop the default monitor when the device text
// already brings one.
bool starts_with_mon(const char *optarg)
{
    return strncmp(optarg, "mon:", 4) == 0;
}

void add_option_rom(ZyvaOpts *opts)
{
    // nb_option_roms is both the count and the next free slot, so this has to be tested before the
    // slot is written: at MAX_OPTION_ROMS the index would be one past the end of the array.
    if (nb_option_roms >= MAX_OPTION_ROMS) {
        error_report("too many option ROMs");
        exit(1);
    }
    option_rom[nb_option_roms].name = zyva_opt_get(opts, "romfile");
    // A set without "bootindex" yields the largest 64-bit value, which the cast to 32 bits turns
    // into -1; "bootindex=2" gives 2. So -1 marks a ROM that was given no boot index.
    option_rom[nb_option_roms].bootindex =
        static_cast<int32_t>(zyva_opt_get_number(opts, "bootindex", static_cast<uint64_t>(-1)));
    // Reached for a set that has other keys but no file, such as "bootindex=1" alone.
    if (!option_rom[nb_option_roms].name) {
        error_report("Option ROM file is not specified");
        exit(1);
    }
    // The count goes up last, so that the first nb_option_roms slots hold only ROMs with a file
    // name.
    nb_option_roms++;
}

// Takes a quarter-turn angle in decimal and stores it in graphic_rotation, the same variable that
// -portrait sets to 90. When both options are given, the later one stands.
void set_rotation(const char *optarg)
{
    int32_t deg;
    const char *end;
    // *end is read only after a successful parse, which is what the order of the tests ensures. It
    // catches text after the number: "90deg" parses as 90 but leaves "deg" and is refused. Numbers
    // such as 45 fail the comparison with the four angles.
    if (zyva_strtoint(optarg, &end, 10, &deg) != 0 || *end ||
        (deg != 0 && deg != 90 && deg != 180 && deg != 270)) {
        error_report("only 90, 180, 270 deg rotation is available");
        exit(1);
    }
    graphic_rotation = deg;
}

// Sets the character code that replaces the default escape character. Unlike the other parsers
// around it, it only prints a message for an argument it cannot read and lets the program carry
// on.
void set_escape_char(const char *optarg)
{
    char *end;
    // Base 0 takes the base from the prefix: "0x14" and "20" both give 20, while "020" is octal
    // and gives 16. A letter such as "a" is not a number, so end stays at optarg and the next test
    // sends it to the message.
    long c = strtol(optarg, &end, 0);
    if (end == optarg) {
        // Nothing readable: the escape character stays what it was.
        printf("Bad argument to echr\n");
        return;
    }
    term_escape_char = static_cast<int>(c);
}

// Writes the option groups as they stand at this moment, to a file or, for "-", to standard
// output. The program goes on afterwards; only a failure ends it.
void write_config(const char *optarg)
{
    FILE *fp = stdout;
    if (strcmp(optarg, "-") != 0) {
        fp = fopen(optarg, "w");
        if (!fp) {
            error_report("open %s: %s", optarg, strerror(errno));
            exit(1);
        }
    }
    // Neither failure is reported at once. The stream is closed or flushed first, then the
    // writer's own error is given, and a stream error is named only when the writer saw none.
    Error *err = nullptr;
    bool ok = zyva_config_write(fp, &err);
    // The text sits in the stream's buffer until the flush or close: a
    // full disk shows only there.
    bool write_failed = ferror(fp);
    // A file opened here is closed here, but standard output belongs to the whole program and
    // later output still needs it, so it is only flushed.
    if (fp != stdout) {
        // With |= the close runs even when an error has already been seen, and the earlier error
        // is kept. A short-circuit || would skip fclose in that case and leave the file open.
        write_failed |= fclose(fp) != 0;
    } else {
        write_failed |= fflush(stdout) != 0;
    }
    if (!ok) {
        error_report_err(err);
        exit(1);
    }
    if (write_failed) {
        error_report("write %s: %s", optarg, strerror(errno));
        exit(1);
    }
}

// The accelerator group is one merged set; its "accel" picks the machine's
// accelerator.
void apply_accel(ZyvaOpts *opts, StartupSettings *s)
{
    // Keeps a pointer to the set and not a copy, so values that a later -accel merges into it can
    // be seen through the same pointer.
    s->accel_opts = opts;
    // A configuration file's section may hold only other keys, such as thread=multi. The machine's
    // accel key is then left alone rather than overwritten with nothing.
    if (const char *accel = zyva_opt_get(opts, "accel")) {
        set_machine_key("accel", accel);
    }
}

// The command-line form of apply_accel. It adds the help request, which a configuration file has
// no use for, and then takes the same step.
void add_accel(const char *optarg, StartupSettings *s)
{
    ZyvaOpts *opts = parse_into("accel", optarg, true);
    // The lookup runs on the merged set, so "-accel thread=multi" after "-accel tcg" still finds
    // "tcg". Given first or alone, it finds no accelerator, and the list is printed as for "help".
    const char *accel = zyva_opt_get(opts, "accel");
    if (!accel || is_help_option(accel)) {
        error_printf("Possible accelerators: hax, tcg\n");
        // The exit status is 0 because the list counts as an answer to a question and not as an
        // error.
        exit(0);
    }
    apply_accel(opts, s);
}

// The -rtc case and the configuration-file path both come through here, so the two cannot drift
// apart. s is not used; the parameter is there because the table of group effects needs one
// signature for its functions, and some of the neighbours ignore it for the same reason.
void apply_rtc(ZyvaOpts *opts, StartupSettings *s)
{
    configure_rtc(opts);
}

// A set that does not mention mlock turns memory locking on, since true is the fallback. When no
// realtime set is given at all, this is not called and enable_mlock keeps its start value of
// false.
void apply_realtime(ZyvaOpts *opts, StartupSettings *s)
{
    enable_mlock = zyva_opt_get_bool(opts, "mlock", true);
}

void apply_msg(ZyvaOpts *opts, StartupSettings *s)
{
    configure_msg(opts);
}

// The group is one merged set, which start-up configures.
void apply_icount(ZyvaOpts *opts, StartupSettings *s)
{
    // Only the pointer is recorded. "-icount shift=7" followed by "-icount align=on" records the
    // same set twice, and start-up finds both keys in it.
    s->icount_opts = opts;
}

// Here a set stands for one ROM and uses up one slot of option_rom, so applying the same set twice
// would list its file twice.
void apply_option_rom(ZyvaOpts *opts, StartupSettings *s)
{
    add_option_rom(opts);
}

// A global default that names nothing to set ends the program where it is
// given.
void check_global(ZyvaOpts *opts, StartupSettings *s)
{
    Error *err = nullptr;
    // This step serves configuration files. The -global option does not pass through it, because
    // its case calls zyva_global_parse and exits on that function's result.
    if (!zyva_global_check(opts, &err)) {
        error_report_err(err);
        exit(1);
    }
}

// The groups whose options take effect (or are checked) as they are given
// rather than when start-up reads its groups: a configuration file's sets
// of them get the same step once the file is read.
struct GroupEffect {
    // Must be a group that exists in this build: config_groups_mark and config_groups_apply use
    // the result of the lookup without testing it for null.
    const char *group;
    // Called with one set at a time and with the error location already on that set. It must also
    // cope with a set it has seen before, since a merged group's set comes back when a file adds
    // to it.
    void (*apply)(ZyvaOpts *opts, StartupSettings *s);
};

// The row number ties this table to ConfigGroupMarks: slot i of a mark belongs to row i. The rows
// are also applied in this order after a file is read, whatever the order of the sections in the
// file.
constexpr GroupEffect group_effects[] = {
    {"rtc", apply_rtc},       {"realtime", apply_realtime},     {"msg", apply_msg},
    {"icount", apply_icount}, {"option-rom", apply_option_rom}, {"accel", apply_accel},
    {"global", check_global},
};
// config_groups_mark fills one slot per row, so CONFIG_EFFECT_GROUPS has to follow the table.
// Adding or removing a row without changing the constant stops the build here, before a mark could
// be indexed out of bounds.
static_assert(std::size(group_effects) == CONFIG_EFFECT_GROUPS);

// Appends to a linked queue in constant time. bdo_tail holds the address of the pointer to fill
// next: the queue's head while it is empty, then the "next" field of the last entry. It must be
// set up that way before the first call. Entries keep the order of the command line.
void queue_blockdev(const char *optarg, StartupSettings *s)
{
    // The node's options are checked and opened once the block layer runs
    // them (start-up, after the network clients).
    auto *e = g_new0(BlockdevQueueEntry, 1);
    // The entry owns its own copy of the text and does not depend on how long the caller keeps the
    // argument.
    e->text = g_strdup(optarg);
    // The text is looked at much later, when the current location has moved on. The saved one lets
    // an error found then still point to this option.
    loc_save(&e->loc);
    *s->bdo_tail = e;
    // The entry was allocated zeroed, so its "next" is already null and the queue is properly
    // ended without another write.
    s->bdo_tail = &e->next;
}

} // namespace

// Notes where each group in group_effects ends, for config_groups_apply to tell old content from
// new. It has to run before the file is read, and its pointers are only good while those sets and
// options stay in their lists.
ConfigGroupMarks config_groups_mark()
{
    ConfigGroupMarks mark{};
    for (size_t i = 0; i < std::size(group_effects); i++) {
        // Null when the group has no set yet, which later means that whatever the file brings is
        // new.
        ZyvaOpts *last = zyva_find_opts(group_effects[i].group)->head.last;
        mark.last_set[i] = last;
        // The last option is noted along with the last set because a merged group gains options
        // without gaining a set: the last set alone would then look unchanged. Null stands for no
        // set, or for a set that has no options yet.
        mark.last_opt[i] = last ? last->head.last : nullptr;
    }
    return mark;
}

// Runs the group steps for what a configuration file added since the mark. Suppose an option-rom
// group ended in set B: if the file adds C, the walk starts at C and B is not applied again. If
// the file instead adds a clock key to the one rtc set, that set's last option differs from the
// mark, and the whole set is applied once more.
void config_groups_apply(const ConfigGroupMarks &mark, StartupSettings *s)
{
    Location loc;
    // A location of its own is pushed first because loc_restore in the loop overwrites the current
    // one. The caller's location, that of the -readconfig option, comes back with loc_pop at the
    // end.
    loc_push_none(&loc);
    for (size_t i = 0; i < std::size(group_effects); i++) {
        // Reading only adds sets and options, so the marks are still in
        // their lists.  A merged group's sections join its last set, which
        // then gets the step again.
        ZyvaOpts *last = mark.last_set[i];
        ZyvaOpts *opts;
        if (!last) {
            // The group was empty at the mark, so the walk covers the whole list. If the file
            // added nothing either, first is null and the loop below does not run.
            opts = zyva_find_opts(group_effects[i].group)->head.first;
        } else if (last->head.last != mark.last_opt[i]) {
            // The old last set has grown. The walk starts with it and still goes on to the sets
            // behind it, should there be any.
            opts = last;
        } else {
            // The old last set is unchanged, so only the sets after it are new. With none added
            // this is null and the group is skipped.
            opts = last->next;
        }
        for (; opts; opts = opts->next) {
            // An error raised by the step then points to the place where this set was given and
            // not to the -readconfig option.
            loc_restore(&opts->loc);
            group_effects[i].apply(opts, s);
        }
    }
    loc_pop(&loc);
}

// Carries out one option found by lookup_opt. optarg is null for options that take no argument,
// and such cases must not read it. Many cases store the optarg pointer itself in a setting or in
// s, so the text must outlive this call, as the words of argv do. Options are applied one by one,
// so where two write the same plain setting, the later one wins.
void apply_option(const ZyvaOption *popt, const char *optarg, StartupSettings *s)
{
    switch (popt->index) {
    case ZYVA_OPTION_h:
        // There is no break here: the case counts on print_help to end the program, and would
        // otherwise run on into the version text.
        print_help(0);
    case ZYVA_OPTION_version:
        print_version();
        exit(0);
    case ZYVA_OPTION_machine:
    case ZYVA_OPTION_M:
        parse_into("machine", optarg, true);
        break;
    case ZYVA_OPTION_cpu:
        s->cpu_model = optarg;
        break;
    case ZYVA_OPTION_accel:
        add_accel(optarg, s);
        break;
    case ZYVA_OPTION_smp:
        parse_into("smp-opts", optarg, true);
        break;
    case ZYVA_OPTION_numa:
        // Applied once the machine exists.
        parse_into("numa", optarg, true);
        break;
    case ZYVA_OPTION_add_fd:
        parse_into("add-fd", optarg, false);
        break;
    case ZYVA_OPTION_set:
        if (zyva_set_option(optarg) != 0) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_global:
        if (zyva_global_parse(optarg) != 0) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_boot:
        parse_into("boot-opts", optarg, true);
        break;
    case ZYVA_OPTION_m:
        parse_into("memory", optarg, true);
        break;
    case ZYVA_OPTION_mempath:
        mem_path = optarg;
        break;
    case ZYVA_OPTION_mem_prealloc:
        mem_prealloc = 1;
        break;
    case ZYVA_OPTION_k:
        keyboard_layout = optarg;
        break;
    case ZYVA_OPTION_audio_help:
        audio_help();
        exit(0);
    case ZYVA_OPTION_soundhw:
        select_soundhw(optarg);
        break;
    case ZYVA_OPTION_balloon:
        // The warning about the old syntax has been printed by then, even for text that is refused
        // here.
        if (balloon_parse(optarg) < 0) {
            error_report("unknown -balloon argument %s", optarg);
            exit(1);
        }
        break;
    case ZYVA_OPTION_device:
        parse_into("device", optarg, true);
        break;
    case ZYVA_OPTION_name:
        parse_into("name", optarg, true);
        break;
    case ZYVA_OPTION_uuid: {
        // Parsing goes into a local value, so zyva_uuid is touched only once the whole text has
        // proved valid.
        ZyvaUUID uuid;
        if (zyva_uuid_parse(optarg, &uuid) < 0) {
            error_report("failed to parse UUID string: wrong format");
            exit(1);
        }
        memcpy(zyva_uuid, uuid.data, sizeof(zyva_uuid));
        // The flag is what tells a UUID given by the user from the array's start value, so it must
        // be set together with the bytes.
        zyva_uuid_set = true;
        break;
    }
    case ZYVA_OPTION_fda:
    case ZYVA_OPTION_fdb:
        // The drive number comes from the distance between the indexes: -fda gives 0 and -fdb
        // gives 1. The two constants must stay next to each other and in this order.
        drive_add_opts(IF_FLOPPY, popt->index - ZYVA_OPTION_fda, optarg, "");
        break;
    case ZYVA_OPTION_hda:
    case ZYVA_OPTION_hdb:
    case ZYVA_OPTION_hdc:
    case ZYVA_OPTION_hdd:
        // Same arithmetic as for the floppies: -hda is 0 and -hdd is 3. This relies on the four
        // constants being consecutive, so a new index must not be put between them.
        drive_add_opts(IF_DEFAULT, popt->index - ZYVA_OPTION_hda, optarg, "media=disk");
        break;
    case ZYVA_OPTION_cdrom:
        // Number 2 is the one that -hdc also gets, so both options speak for the same drive
        // position, the master of the second IDE channel.
        drive_add_opts(IF_DEFAULT, 2, optarg, "media=cdrom");
        break;
    case ZYVA_OPTION_blockdev:
        queue_blockdev(optarg, s);
        break;
    case ZYVA_OPTION_drive:
        if (!drive_def(optarg)) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_mtdblock:
        // -1 takes the place of a drive number: -mtdblock, -sd and -pflash do not name a fixed
        // position as -hda to -hdd do.
        drive_add_opts(IF_MTD, -1, optarg, "");
        break;
    case ZYVA_OPTION_sd:
        drive_add_opts(IF_SD, -1, optarg, "");
        break;
    case ZYVA_OPTION_pflash:
        drive_add_opts(IF_PFLASH, -1, optarg, "");
        break;
    case ZYVA_OPTION_snapshot:
        s->snapshot = true;
        break;
    case ZYVA_OPTION_fsdev:
        // No break is needed, since refuse_missing_group is marked as not returning. Should that
        // mark ever go, the cases from here on would run into each other.
        refuse_missing_group("fsdev", "fsdev");
    case ZYVA_OPTION_virtfs:
        refuse_missing_group("virtfs", "virtfs");
    case ZYVA_OPTION_virtfs_synth:
        refuse_missing_group("fsdev", "fsdev");
    case ZYVA_OPTION_iscsi:
    case ZYVA_OPTION_clock:
    case ZYVA_OPTION_tdf:
        // Accepted for compatibility; nothing to do.
        break;
    case ZYVA_OPTION_usb:
        set_machine_key("usb", "on");
        break;
    case ZYVA_OPTION_usbdevice:
        // Only a message, in spite of the error call: the option still works. It switches USB on
        // for the machine as -usb does and queues the device by name.
        error_report("'-usbdevice' is deprecated, please use '-device usb-...' instead");
        set_machine_key("usb", "on");
        add_device_config(DEV_USB, optarg);
        break;
    case ZYVA_OPTION_display:
        parse_display(optarg);
        break;
    case ZYVA_OPTION_nographic:
        // Three separate records: the machine's graphics key, the flag in s and the display type.
        // A later -sdl changes only the last of them, so s->nographic stays true even when the
        // display type does not remain "none".
        set_machine_key("graphics", "off");
        s->nographic = true;
        dpy.type = DISPLAY_TYPE_NONE;
        break;
    case ZYVA_OPTION_curses:
        error_report("curses support is disabled");
        exit(1);
    case ZYVA_OPTION_no_frame:
        fprintf(stderr, "The -no-frame switch is deprecated, and will be\n"
                        "removed in a future release.\n");
        no_frame = 1;
        break;
    case ZYVA_OPTION_alt_grab:
        alt_grab = 1;
        break;
    case ZYVA_OPTION_ctrl_grab:
        ctrl_grab = 1;
        break;
    case ZYVA_OPTION_no_quit:
        // The has_ field records that the user made a choice at all, so that "false" can be told
        // from "not given". Both fields have to be set together; -full-screen does the same with
        // its own pair.
        dpy.has_window_close = true;
        dpy.window_close = false;
        break;
    case ZYVA_OPTION_sdl:
        dpy.type = DISPLAY_TYPE_SDL;
        break;
    case ZYVA_OPTION_spice:
        refuse_missing_group("spice", "spice");
    case ZYVA_OPTION_portrait:
        graphic_rotation = 90;
        break;
    case ZYVA_OPTION_rotate:
        set_rotation(optarg);
        break;
    case ZYVA_OPTION_vga:
        s->vga_model = optarg;
        // Asking for any model, "none" included, stops start-up from adding a default video card
        // of its own.
        default_devices.vga = 0;
        break;
    case ZYVA_OPTION_full_screen:
        dpy.has_full_screen = true;
        dpy.full_screen = true;
        break;
    case ZYVA_OPTION_vnc:
        // error_fatal makes a failure report itself and end the program, so there is nothing to
        // check after the call. The cases that pass it further down work the same way.
        vnc_parse(optarg, &error_fatal);
        break;
    case ZYVA_OPTION_win2k_hack:
        win2k_install_hack = 1;
        break;
    case ZYVA_OPTION_rtc_td_hack:
        // Has the effect of "-global mc146818rtc.lost_tick_policy=slew".
        register_fixed_global("mc146818rtc", "lost_tick_policy", "slew");
        warn_report("This option is deprecated, use '-rtc driftfix=slew' instead.");
        break;
    case ZYVA_OPTION_no_fd_bootchk:
        fd_bootchk = 0;
        break;
    case ZYVA_OPTION_no_acpi:
        acpi_enabled = 0;
        break;
    case ZYVA_OPTION_no_hpet:
        no_hpet = 1;
        break;
    case ZYVA_OPTION_acpitable:
        // The set is parsed and used in one step, so the table is added at the point where the
        // option stands. A bad text ends the program in parse_into, a bad table through
        // error_fatal.
        acpi_table_add(parse_into("acpi", optarg, true), &error_fatal);
        break;
    case ZYVA_OPTION_smbios:
        smbios_entry_add(parse_into("smbios", optarg, false), &error_fatal);
        break;
    case ZYVA_OPTION_tftp:
        error_report("The -tftp option is deprecated. Please use '-netdev user,tftp=...' instead.");
        legacy_tftp_prefix = optarg;
        break;
    case ZYVA_OPTION_bootp:
        error_report("The -bootp option is deprecated. Please use '-netdev user,bootfile=...' "
                     "instead.");
        legacy_bootp_filename = optarg;
        break;
    case ZYVA_OPTION_redir:
        error_report("The -redir option is deprecated. Please use '-netdev user,hostfwd=...' "
                     "instead.");
        if (usernet_redir_option(optarg) < 0) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_netdev:
    case ZYVA_OPTION_nic:
    case ZYVA_OPTION_net:
        // Any of the three options drops the default network card, also "-net none", which is how
        // a machine ends up with no network device at all.
        default_devices.net = 0;
        // The option's name doubles as the name of its group: "netdev", "nic" and "net" are both.
        // Renaming one of them in the table would break this lookup.
        if (net_client_parse(zyva_find_opts(popt->name), optarg) == -1) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_chardev:
        parse_into("chardev", optarg, true);
        break;
    case ZYVA_OPTION_bt:
        add_device_config(DEV_BT, optarg);
        break;
    case ZYVA_OPTION_kernel:
    case ZYVA_OPTION_append:
    case ZYVA_OPTION_initrd:
    case ZYVA_OPTION_dtb:
        // The option names serve as machine keys here, so "-kernel bzImage" is the same as
        // kernel=bzImage on -machine. The names in the table and the keys of the group have to
        // agree.
        set_machine_key(popt->name, optarg);
        break;
    case ZYVA_OPTION_fwcfg:
        parse_into("fw_cfg", optarg, true);
        break;
    case ZYVA_OPTION_serial:
        // Each -serial is queued, so the option can be repeated. One is enough to drop the default
        // port, and with a "mon:" prefix the default monitor goes as well. The -parallel and
        // -virtioconsole cases follow the same pattern.
        add_device_config(DEV_SERIAL, optarg);
        default_devices.serial = 0;
        if (starts_with_mon(optarg)) {
            default_devices.monitor = 0;
        }
        break;
    case ZYVA_OPTION_parallel:
        add_device_config(DEV_PARALLEL, optarg);
        default_devices.parallel = 0;
        if (starts_with_mon(optarg)) {
            default_devices.monitor = 0;
        }
        break;
    case ZYVA_OPTION_monitor:
        default_devices.monitor = 0;
        // "-monitor none" only clears the default monitor flag and creates nothing, which leaves
        // the machine without that monitor.
        if (strncmp(optarg, "none", 4) != 0) {
            monitor_parse(optarg, "readline", false);
        }
        break;
    case ZYVA_OPTION_zmp:
        // -monitor, -zmp and -zmp-pretty share monitor_parse and differ only in mode and
        // formatting: "readline" is the human monitor, "control" the machine protocol, and the
        // last argument asks for pretty JSON.
        monitor_parse(optarg, "control", false);
        default_devices.monitor = 0;
        break;
    case ZYVA_OPTION_zmp_pretty:
        monitor_parse(optarg, "control", true);
        default_devices.monitor = 0;
        break;
    case ZYVA_OPTION_mon:
        parse_into("mon", optarg, true);
        default_devices.monitor = 0;
        break;
    case ZYVA_OPTION_debugcon:
        add_device_config(DEV_DEBUGCON, optarg);
        break;
    case ZYVA_OPTION_pidfile:
        s->pid_file = optarg;
        break;
    case ZYVA_OPTION_singlestep:
        singlestep = 1;
        break;
    case ZYVA_OPTION_S:
        autostart = 0;
        break;
    case ZYVA_OPTION_realtime:
        apply_realtime(parse_into("realtime", optarg, false), s);
        break;
    case ZYVA_OPTION_gdb:
        add_device_config(DEV_GDB, optarg);
        break;
    case ZYVA_OPTION_s:
        // Queues the same kind of entry as -gdb does, with a fixed address, so -s and -gdb may be
        // combined and each adds its own entry.
        add_device_config(DEV_GDB, "tcp::1234");
        break;
    case ZYVA_OPTION_d:
        // The mask is only recorded, and -D records its file in a field of its own, so the two
        // options may come in either order.
        s->log_mask = optarg;
        break;
    case ZYVA_OPTION_D:
        s->log_file = optarg;
        break;
    case ZYVA_OPTION_dfilter:
        zyva_set_dfilter_ranges(optarg, &error_fatal);
        break;
    case ZYVA_OPTION_L:
        // The request for a list is only noted and does not end the option loop, so -L options
        // further along can still add their directories first.
        if (is_help_option(optarg)) {
            s->list_data_dirs = true;
        } else {
            zyva_add_data_dir(optarg);
        }
        break;
    case ZYVA_OPTION_bios:
        // -bios is another spelling of firmware=file on -machine: both write the same key.
        set_machine_key("firmware", optarg);
        break;
    case ZYVA_OPTION_enable_kvm:
        set_machine_opts("accel=kvm");
        break;
    case ZYVA_OPTION_enable_hax:
        set_machine_opts("accel=hax");
        break;
    case ZYVA_OPTION_xen_domid:
    case ZYVA_OPTION_xen_create:
    case ZYVA_OPTION_xen_attach:
    case ZYVA_OPTION_xen_domid_restrict:
        error_report("Option not supported for this target");
        exit(1);
    case ZYVA_OPTION_no_reboot:
        no_reboot = 1;
        break;
    case ZYVA_OPTION_no_shutdown:
        no_shutdown = 1;
        break;
    case ZYVA_OPTION_loadvm:
        s->loadvm = optarg;
        break;
    case ZYVA_OPTION_option_rom:
        apply_option_rom(parse_into("option-rom", optarg, true), s);
        break;
    case ZYVA_OPTION_localtime:
        rtc_utc = 0;
        warn_report("This option is deprecated, use '-rtc base=localtime' instead.");
        break;
    case ZYVA_OPTION_startdate:
        warn_report("This option is deprecated, use '-rtc base=' instead.");
        configure_rtc_date_offset(optarg, true);
        break;
    case ZYVA_OPTION_rtc:
        apply_rtc(parse_into("rtc", optarg, false), s);
        break;
    case ZYVA_OPTION_icount:
        apply_icount(parse_into("icount", optarg, true), s);
        break;
    case ZYVA_OPTION_watchdog:
        // A second -watchdog does not replace the first and does not exit here either. The first
        // model is kept and watchdog_twice passes the mistake on to start-up.
        if (s->watchdog) {
            error_report("only one watchdog option may be given");
            s->watchdog_twice = true;
            break;
        }
        s->watchdog = optarg;
        break;
    case ZYVA_OPTION_watchdog_action:
        if (watchdog_action_parse(optarg) == -1) {
            error_report("unknown -watchdog-action parameter");
            exit(1);
        }
        break;
    case ZYVA_OPTION_echr:
        set_escape_char(optarg);
        break;
    case ZYVA_OPTION_virtiocon:
        add_device_config(DEV_VIRTCON, optarg);
        default_devices.virtcon = 0;
        if (starts_with_mon(optarg)) {
            default_devices.monitor = 0;
        }
        break;
    case ZYVA_OPTION_show_cursor:
        cursor_hide = 0;
        break;
    case ZYVA_OPTION_tb_size: {
        uint64_t mib;
        // The second test matters where unsigned long has 32 bits, as on 64-bit Windows:
        // 4294967296 fits the 64-bit value, but the cast below would cut it to 0. Where the two
        // types are equally wide it never fails.
        if (zyva_strtou64(optarg, nullptr, 0, &mib) < 0 || mib > ULONG_MAX) {
            error_report("Invalid argument to -tb-size");
            exit(1);
        }
        tcg_tb_size = static_cast<unsigned long>(mib);
        break;
    }
    case ZYVA_OPTION_incoming:
        // s->incoming doubles as the sign that the run state has already been switched. With
        // several -incoming options the state is set once, by the first, while the address that
        // counts is the last one.
        if (!s->incoming) {
            runstate_set(RUN_STATE_INMIGRATE);
        }
        s->incoming = optarg;
        break;
    case ZYVA_OPTION_only_migratable:
        // A shorthand for "-global migration.only-migratable=true". The text is fixed, so the
        // result is not looked at as it is for -global.
        zyva_global_parse("migration.only-migratable=true");
        break;
    case ZYVA_OPTION_nodefaults:
        default_devices.has_defaults = 0;
        break;
    case ZYVA_OPTION_sandbox:
        parse_into("sandbox", optarg, true);
        break;
    case ZYVA_OPTION_readconfig: {
        // The mark has to be taken right before the file is read. Taken afterwards, it would
        // already include the file's own sets and none of them would get their step.
        ConfigGroupMarks mark = config_groups_mark();
        int ret = zyva_read_config_file(optarg);
        // The function returns a negative errno value, so the sign is turned for strerror: -ENOENT
        // becomes "No such file or directory".
        if (ret < 0) {
            error_report("read config %s: %s", optarg, strerror(-ret));
            exit(1);
        }
        // Done at once and not at the end of the command line, so the file's settings take their
        // place among the options around it: an option given after -readconfig can still override
        // what the file set.
        config_groups_apply(mark, s);
        break;
    }
    case ZYVA_OPTION_writeconfig:
        // Options further along the command line have not reached the groups yet, so they are not
        // part of what is written.
        write_config(optarg);
        break;
    case ZYVA_OPTION_nodefconfig:
    case ZYVA_OPTION_nouserconfig:
        // Taken by the first pass.
        break;
    case ZYVA_OPTION_trace:
        // trace_file is owned by s, and the last -trace decides. The earlier name is freed before
        // it is replaced; on the first -trace it must be null, which g_free accepts.
        g_free(s->trace_file);
        s->trace_file = trace_opt_parse(optarg);
        break;
    case ZYVA_OPTION_ztest:
        s->ztest_chrdev = optarg;
        break;
    case ZYVA_OPTION_ztest_log:
        s->ztest_log = optarg;
        break;
    case ZYVA_OPTION_no_kvm:
        // Goes through the same accel key that -enable-hax and -accel write, so these options
        // compete for a single setting.
        set_machine_opts("accel=tcg");
        break;
    case ZYVA_OPTION_no_kvm_pit_reinjection:
        warn_report("deprecated, replaced by -global kvm-pit.lost_tick_policy=discard");
        register_fixed_global("kvm-pit", "lost_tick_policy", "discard");
        break;
    case ZYVA_OPTION_no_kvm_irqchip:
        set_machine_opts("kernel_irqchip=off");
        break;
    case ZYVA_OPTION_msg:
        apply_msg(parse_into("msg", optarg, false), s);
        break;
    case ZYVA_OPTION_dump_vmstate:
        // A second file is refused and ends the program here, unlike a second -watchdog, which is
        // left for start-up to deal with.
        if (s->vmstate_dump_path) {
            error_report("only one '-dump-vmstate' option may be given");
            exit(1);
        }
        s->vmstate_dump_path = optarg;
        break;
    case ZYVA_OPTION_object:
        parse_into("object", optarg, true);
        break;
    default:
        // -g, -prom-env, -semihosting, -semihosting-config and -old-param
        // never get here: the arch check refuses them.
        error_report("Option not supported for this target");
        exit(1);
    }
}
