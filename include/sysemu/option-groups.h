// The option groups of start-up, the default configuration file, the
// checks over "sandbox" and "name" sets, the split of -object into early
// and delayed objects and the semihosting settings.
#pragma once

#include "util/osdep.h"
#include "util/option.h"

struct Error;

extern ZyvaOptsList zyva_machine_opts;
extern ZyvaOptsList zyva_accel_opts;
extern ZyvaOptsList zyva_mem_opts;
extern ZyvaOptsList zyva_smp_opts;
extern ZyvaOptsList zyva_boot_opts;
extern ZyvaOptsList zyva_name_opts;
extern ZyvaOptsList zyva_device_opts;
extern ZyvaOptsList zyva_rtc_opts;
extern ZyvaOptsList zyva_option_rom_opts;
extern ZyvaOptsList zyva_sandbox_opts;
extern ZyvaOptsList zyva_add_fd_opts;
extern ZyvaOptsList zyva_tpmdev_opts;
extern ZyvaOptsList zyva_realtime_opts;
extern ZyvaOptsList zyva_semihosting_config_opts;
extern ZyvaOptsList zyva_fw_cfg_opts;

// Registers every group start-up uses, in its fixed order, then runs the
// option-group registration list.
void zyva_register_option_groups();

// 0 when the default file was read or does not exist, else the negative
// error.
int zyva_read_default_config_file();
bool object_create_initial(const char *type);
bool object_create_delayed(const char *type);
int parse_sandbox(void *opaque, ZyvaOpts *opts, Error **errp);
int parse_name(void *opaque, ZyvaOpts *opts, Error **errp);

bool semihosting_enabled();
int semihosting_get_target();
int semihosting_get_argc();
const char *semihosting_get_arg(int i);
int add_semihosting_arg(void *opaque, const char *name, const char *val, Error **errp);
void semihosting_arg_fallback(const char *file, const char *cmd);
