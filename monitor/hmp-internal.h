// The human monitor's own handlers and completion functions, which its
// command tables (monitor/hmp.cc) name; each file of monitor/ defines the
// ones of its commands.
#pragma once

#include "util/osdep.h"

struct Error;
struct Monitor;
struct ReadLineState;
struct ZDict;

// Reports *errp on the current monitor and frees it, when set.
void hmp_handle_error(Monitor *mon, Error **errp);

// The last memory-dump format letter and unit size: shared by every
// monitor for the whole process.
extern int monitor_last_format;
extern int monitor_last_size;

// ---- hmp-cmds-core.cc: the monitor core's commands ----
void do_help_cmd(Monitor *mon, const ZDict *args);
void hmp_info_help(Monitor *mon, const ZDict *args);
void hmp_info_registers(Monitor *mon, const ZDict *args);
void hmp_info_jit(Monitor *mon, const ZDict *args);
void hmp_info_opcount(Monitor *mon, const ZDict *args);
void hmp_info_history(Monitor *mon, const ZDict *args);
void hmp_info_cpustats(Monitor *mon, const ZDict *args);
void hmp_info_trace_events(Monitor *mon, const ZDict *args);
void hmp_info_mtree(Monitor *mon, const ZDict *args);
void hmp_info_numa(Monitor *mon, const ZDict *args);
void hmp_info_profile(Monitor *mon, const ZDict *args);
void hmp_trace_event(Monitor *mon, const ZDict *args);
void hmp_logfile(Monitor *mon, const ZDict *args);
void hmp_log(Monitor *mon, const ZDict *args);
void hmp_singlestep(Monitor *mon, const ZDict *args);
void hmp_gdbserver(Monitor *mon, const ZDict *args);
void hmp_watchdog_action(Monitor *mon, const ZDict *args);
void hmp_memory_dump(Monitor *mon, const ZDict *args);
void hmp_physical_memory_dump(Monitor *mon, const ZDict *args);
void hmp_gpa2hva(Monitor *mon, const ZDict *args);
void hmp_print(Monitor *mon, const ZDict *args);
void hmp_ioport_read(Monitor *mon, const ZDict *args);
void hmp_ioport_write(Monitor *mon, const ZDict *args);
void hmp_sum(Monitor *mon, const ZDict *args);
void hmp_boot_set(Monitor *mon, const ZDict *args);
void hmp_acl_show(Monitor *mon, const ZDict *args);
void hmp_acl_reset(Monitor *mon, const ZDict *args);
void hmp_acl_policy(Monitor *mon, const ZDict *args);
void hmp_acl_add(Monitor *mon, const ZDict *args);
void hmp_acl_remove(Monitor *mon, const ZDict *args);

// ---- hmp-info.cc: the machine's listings ----
void hmp_info_name(Monitor *mon, const ZDict *args);
void hmp_info_version(Monitor *mon, const ZDict *args);
void hmp_info_kvm(Monitor *mon, const ZDict *args);
void hmp_info_status(Monitor *mon, const ZDict *args);
void hmp_info_uuid(Monitor *mon, const ZDict *args);
void hmp_info_chardev(Monitor *mon, const ZDict *args);
void hmp_info_mice(Monitor *mon, const ZDict *args);
void hmp_info_cpus(Monitor *mon, const ZDict *args);
void hmp_info_balloon(Monitor *mon, const ZDict *args);
void hmp_info_pci(Monitor *mon, const ZDict *args);
void hmp_info_tpm(Monitor *mon, const ZDict *args);
void hmp_info_vnc(Monitor *mon, const ZDict *args);
void hmp_info_iothreads(Monitor *mon, const ZDict *args);
void hmp_info_memdev(Monitor *mon, const ZDict *args);
void hmp_info_memory_devices(Monitor *mon, const ZDict *args);
void hmp_info_hotpluggable_cpus(Monitor *mon, const ZDict *args);
void hmp_info_vm_generation_id(Monitor *mon, const ZDict *args);
void hmp_info_memory_size_summary(Monitor *mon, const ZDict *args);
void hmp_info_ramblock(Monitor *mon, const ZDict *args);
void hmp_info_dump(Monitor *mon, const ZDict *args);
void hmp_info_rocker(Monitor *mon, const ZDict *args);
void hmp_info_rocker_ports(Monitor *mon, const ZDict *args);
void hmp_info_rocker_of_dpa_flows(Monitor *mon, const ZDict *args);
void hmp_info_rocker_of_dpa_groups(Monitor *mon, const ZDict *args);

// ---- zdev-monitor.cc: the device tree ----
void hmp_info_ztree(Monitor *mon, const ZDict *args);
void hmp_info_zdm(Monitor *mon, const ZDict *args);
void hmp_info_zom_tree(Monitor *mon, const ZDict *args);

// ---- hmp-cmds.cc: control, devices, objects, character devices ----
void hmp_quit(Monitor *mon, const ZDict *args);
void hmp_stop(Monitor *mon, const ZDict *args);
void hmp_cont(Monitor *mon, const ZDict *args);
void hmp_system_reset(Monitor *mon, const ZDict *args);
void hmp_system_powerdown(Monitor *mon, const ZDict *args);
void hmp_x_colo_lost_heartbeat(Monitor *mon, const ZDict *args);
void hmp_system_wakeup(Monitor *mon, const ZDict *args);
void hmp_nmi(Monitor *mon, const ZDict *args);
void hmp_cpu(Monitor *mon, const ZDict *args);
void hmp_cpu_add(Monitor *mon, const ZDict *args);
void hmp_memsave(Monitor *mon, const ZDict *args);
void hmp_pmemsave(Monitor *mon, const ZDict *args);
void hmp_set_link(Monitor *mon, const ZDict *args);
void hmp_balloon(Monitor *mon, const ZDict *args);
void hmp_device_add(Monitor *mon, const ZDict *args);
void hmp_device_del(Monitor *mon, const ZDict *args);
void hmp_netdev_add(Monitor *mon, const ZDict *args);
void hmp_netdev_del(Monitor *mon, const ZDict *args);
void hmp_object_add(Monitor *mon, const ZDict *args);
void hmp_object_del(Monitor *mon, const ZDict *args);
void hmp_getfd(Monitor *mon, const ZDict *args);
void hmp_closefd(Monitor *mon, const ZDict *args);
void hmp_chardev_add(Monitor *mon, const ZDict *args);
void hmp_chardev_change(Monitor *mon, const ZDict *args);
void hmp_chardev_remove(Monitor *mon, const ZDict *args);
void hmp_chardev_send_break(Monitor *mon, const ZDict *args);
void hmp_ringbuf_write(Monitor *mon, const ZDict *args);
void hmp_ringbuf_read(Monitor *mon, const ZDict *args);
void hmp_set_password(Monitor *mon, const ZDict *args);
void hmp_expire_password(Monitor *mon, const ZDict *args);
void hmp_zom_list(Monitor *mon, const ZDict *args);
void hmp_zom_set(Monitor *mon, const ZDict *args);
void hmp_dump_guest_memory(Monitor *mon, const ZDict *args);

// ---- hmp-completion.cc: argument completion ----
void trace_event_completion(ReadLineState *rs, int nb_args, const char *str);
void info_trace_events_completion(ReadLineState *rs, int nb_args, const char *str);
void loadvm_completion(ReadLineState *rs, int nb_args, const char *str);
void sendkey_completion(ReadLineState *rs, int nb_args, const char *str);
void device_add_completion(ReadLineState *rs, int nb_args, const char *str);
void device_del_completion(ReadLineState *rs, int nb_args, const char *str);
void ringbuf_completion(ReadLineState *rs, int nb_args, const char *str);
void migrate_set_capability_completion(ReadLineState *rs, int nb_args, const char *str);
void migrate_set_parameter_completion(ReadLineState *rs, int nb_args, const char *str);
void netdev_add_completion(ReadLineState *rs, int nb_args, const char *str);
void netdev_del_completion(ReadLineState *rs, int nb_args, const char *str);
void object_add_completion(ReadLineState *rs, int nb_args, const char *str);
void object_del_completion(ReadLineState *rs, int nb_args, const char *str);
void set_link_completion(ReadLineState *rs, int nb_args, const char *str);
void watchdog_action_completion(ReadLineState *rs, int nb_args, const char *str);
void chardev_add_completion(ReadLineState *rs, int nb_args, const char *str);
void chardev_remove_completion(ReadLineState *rs, int nb_args, const char *str);
