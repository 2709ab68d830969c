// The command-line option table and its lookup.
#include "util/osdep.h"
#include "util/error-report.h"
#include "sysemu/options.h"

const ZyvaOption zyva_options[] = {
    {"h", 0, ZYVA_OPTION_h, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-h or -help     display this help and exit\n"},
    {"help", 0, ZYVA_OPTION_h, ZYVA_ARCH_ALL, HelpSection::Standard, nullptr},
    {"version", 0, ZYVA_OPTION_version, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-version        display version information and exit\n"},
    {"numa", OPT_TAKES_ARG, ZYVA_OPTION_numa, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-numa node[,mem=size][,cpus=firstcpu[-lastcpu]][,nodeid=node]\n"
     "-numa node[,memdev=id][,cpus=firstcpu[-lastcpu]][,nodeid=node]\n"
     "-numa dist,src=source,dst=destination,val=distance\n"
     "-numa cpu,node-id=node[,socket-id=x][,core-id=y][,thread-id=z]\n"
     "                declare a NUMA node, the distance between two nodes or\n"
     "                the node of a CPU\n"},
    {"set", OPT_TAKES_ARG, ZYVA_OPTION_set, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-set group.id.arg=value\n"
     "                set <arg> parameter for item <id> of type <group>\n"
     "                i.e. -set drive.$id.file=/path/to/image\n"},
    {"global", OPT_TAKES_ARG, ZYVA_OPTION_global, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-global driver.property=value\n"
     "-global driver=driver,property=property,value=value\n"
     "                set a global default for a driver property\n"},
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
    {"d", OPT_TAKES_ARG, ZYVA_OPTION_d, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-d item1,...    enable logging of specified items (use '-d help' for a list of log items)\n"},
    {"D", OPT_TAKES_ARG, ZYVA_OPTION_D, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-D logfile      output log to logfile (default stderr)\n"},
    {"dfilter", OPT_TAKES_ARG, ZYVA_OPTION_dfilter, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-dfilter range,..  filter debug output to range of addresses (useful for -d cpu,exec,etc..)\n"},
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
    {"msg", OPT_TAKES_ARG, ZYVA_OPTION_msg, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-msg timestamp[=on|off]\n"
     "                change the format of messages\n"
     "                on|off controls leading timestamps (default:on)\n"},
    {"object", OPT_TAKES_ARG, ZYVA_OPTION_object, ZYVA_ARCH_ALL, HelpSection::Object,
     "-object TYPENAME[,PROP1=VALUE1,...]\n"
     "                create a new object of type TYPENAME setting properties\n"
     "                in the order they are specified.  Note that the 'id'\n"
     "                property must be set.  These objects are placed in the\n"
     "                '/objects' path.\n"},
    {nullptr, 0, 0, 0, HelpSection::Standard, nullptr},
};

const ZyvaOption *lookup_opt(int argc, char **argv, const char **optarg, int *optind)
{
    int i = *optind;
    const char *r = argv[i];

    loc_set_cmdline(argv, i, 1);
    r++;
    if (r[0] == '-') {
        r++;
    }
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
        if (i >= argc) {
            error_report("requires an argument");
            exit(1);
        }
        *optarg = argv[i++];
        loc_set_cmdline(argv, i - 2, 2);
    } else {
        *optarg = nullptr;
    }
    *optind = i;
    return popt;
}
