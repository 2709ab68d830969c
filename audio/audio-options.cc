// Audio options from the environment and the -audio-help text.
//
// The core and each driver have a static table of options.  A row's
// variable is "ZYVA_" + the table's prefix in upper case + "_" + its name;
// the core reads its table when it initialises, a driver's is read when the
// driver starts, and the help reads them all so that it shows the current
// values.  A variable that has gone leaves the last value and clears the
// overridden flag.
#include "util/osdep.h"

#include <cerrno>
#include <climits>
#include <string>

#include "audio/audio_int.h"

#define AUDIO_CAP "audio"

// Each row ties a variable to the audio_conf field behind valp, so a parsed value lands in place
// and whatever the field held before serves as the default. The walks over a table stop at the row
// whose name is null, so that row has to stay last. The tag must agree with the type behind valp,
// because values are written through a cast: int for the boolean, integer and format tags, const
// char * for the string tag.
AudioOption audio_options[] = {
    {"DAC_FIXED_SETTINGS", AUDIO_OPT_BOOL, &audio_conf.fixed_out.enabled,
     "Use fixed settings for host DAC", nullptr, 0},
    {"DAC_FIXED_FREQ", AUDIO_OPT_INT, &audio_conf.fixed_out.settings.freq,
     "Frequency for fixed host DAC", nullptr, 0},
    {"DAC_FIXED_FMT", AUDIO_OPT_FMT, &audio_conf.fixed_out.settings.fmt,
     "Format for fixed host DAC", nullptr, 0},
    {"DAC_FIXED_CHANNELS", AUDIO_OPT_INT, &audio_conf.fixed_out.settings.nchannels,
     "Number of channels for fixed DAC (1 - mono, 2 - stereo)", nullptr, 0},
    {"DAC_VOICES", AUDIO_OPT_INT, &audio_conf.fixed_out.nb_voices, "Number of voices for DAC",
     nullptr, 0},
    {"DAC_TRY_POLL", AUDIO_OPT_BOOL, &audio_conf.try_poll_out, "Attempt using poll mode for DAC",
     nullptr, 0},
    {"ADC_FIXED_SETTINGS", AUDIO_OPT_BOOL, &audio_conf.fixed_in.enabled,
     "Use fixed settings for host ADC", nullptr, 0},
    {"ADC_FIXED_FREQ", AUDIO_OPT_INT, &audio_conf.fixed_in.settings.freq,
     "Frequency for fixed host ADC", nullptr, 0},
    {"ADC_FIXED_FMT", AUDIO_OPT_FMT, &audio_conf.fixed_in.settings.fmt, "Format for fixed host ADC",
     nullptr, 0},
    {"ADC_FIXED_CHANNELS", AUDIO_OPT_INT, &audio_conf.fixed_in.settings.nchannels,
     "Number of channels for fixed ADC (1 - mono, 2 - stereo)", nullptr, 0},
    {"ADC_VOICES", AUDIO_OPT_INT, &audio_conf.fixed_in.nb_voices, "Number of voices for ADC",
     nullptr, 0},
    {"ADC_TRY_POLL", AUDIO_OPT_BOOL, &audio_conf.try_poll_in, "Attempt using poll mode for ADC",
     nullptr, 0},
    {"TIMER_PERIOD", AUDIO_OPT_INT, &audio_conf.period.hertz,
     "Timer period in HZ (0 - use lowest possible)", nullptr, 0},
    {nullptr, AUDIO_OPT_INT, nullptr, nullptr, nullptr, 0},
};

namespace {

struct FormatName {
    int fmt;
    const char *name;
};

// Searched both by value and by name. audio_print_options spells the same names out by hand in its
// help line, so a new format has to be added there as well.
constexpr FormatName format_names[] = {
    {AUDIO_FORMAT_U8, "U8"},   {AUDIO_FORMAT_S8, "S8"},   {AUDIO_FORMAT_U16, "U16"},
    {AUDIO_FORMAT_S16, "S16"}, {AUDIO_FORMAT_U32, "U32"}, {AUDIO_FORMAT_S32, "S32"},
};

// The ASCII conversion ignores the locale, so a driver called "wav" gives "WAV" under any language
// setting and the variable names stay predictable.
std::string upper(const char *s)
{
    std::string u(s);
    for (char &c : u) {
        c = g_ascii_toupper(c);
    }
    return u;
}

// The leading decimal digits (with a sign), 0 when there are none; beyond
// the range of an int, the nearest end of it.
int decimal_value(const char *text)
{
    errno = 0;
    long v = strtol(text, nullptr, 10);
    // Where long has 64 bits, "3000000000" comes through strtol intact and is cut to 2147483647
    // here; where it has 32, strtol has already stopped at the limit.
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return int(v);
}

void print_voice_count(const char *kind, int n)
{
    // INT_MAX stands for no fixed limit and has to be tested before the general branch, which
    // would print it as an ordinary count.
    if (n == 1) {
        printf("One %s voice\n", kind);
    } else if (n == INT_MAX) {
        printf("Theoretically supports many %s voices\n", kind);
    } else if (n) {
        printf("Theoretically supports up to %d %s voices\n", n, kind);
    } else {
        printf("Does not support %s\n", kind);
    }
}

} // namespace

// Never returns null: an unknown value is logged and named "S16", so callers can hand the result
// straight to printf.
const char *audio_format_name(int fmt)
{
    for (const FormatName &f : format_names) {
        if (f.fmt == fmt) {
            return f.name;
        }
    }
    AUD_log(AUDIO_CAP, "Bogus audfmt %d returning S16\n", fmt);
    return "S16";
}

// Case is ignored but the whole name must match: "s16" is accepted, "S16LE" is not. *defaultp is
// written on both paths, 0 for a recognised name and 1 when defval is returned.
int audio_format_parse(const char *s, int defval, int *defaultp)
{
    for (const FormatName &f : format_names) {
        if (g_ascii_strcasecmp(s, f.name) == 0) {
            *defaultp = 0;
            return f.fmt;
        }
    }
    AUD_log(AUDIO_CAP, "Bogus audio format `%s' using %s\n", s, audio_format_name(defval));
    *defaultp = 1;
    return defval;
}

// May be run again on the same table, as audio_help does: fields are overwritten only where a
// usable variable exists, while the overridden flag is worked out afresh each time.
void audio_process_options(const char *prefix, AudioOption *opt)
{
    if (audio_fault("audio_process_options", !prefix)) {
        AUD_log(AUDIO_CAP, "prefix = NULL\n");
        return;
    }
    if (audio_fault("audio_process_options", !opt)) {
        AUD_log(AUDIO_CAP, "opt = NULL\n");
        return;
    }
    std::string uprefix = upper(prefix);
    for (; opt->name; opt++) {
        // The row is skipped before its flag is touched, since there is nowhere to store a value.
        if (!opt->valp) {
            AUD_log(AUDIO_CAP, "Option value pointer for `%s' is not set\n", opt->name);
            continue;
        }
        std::string optname = "ZYVA_" + uprefix + "_" + opt->name;
        const char *env = getenv(optname.c_str());
        // Stays 1 until a variable has been found and accepted; the overridden flag is its
        // opposite. An unknown format name leaves it at 1, so the help then reports the value as a
        // default although the variable is set.
        int def = 1;
        switch (opt->tag) {
        case AUDIO_OPT_BOOL:
        case AUDIO_OPT_INT:
            // A boolean is stored as the parsed number: "1" turns it on, while "yes" has no
            // leading digits, parses as 0 and turns it off.
            if (env) {
                *static_cast<int *>(opt->valp) = decimal_value(env);
                def = 0;
            }
            break;
        case AUDIO_OPT_FMT:
            if (env) {
                // The field's present value goes in as the fallback, so an unknown name leaves the
                // format as it was.
                int *fmtp = static_cast<int *>(opt->valp);
                *fmtp = audio_format_parse(env, *fmtp, &def);
            }
            break;
        case AUDIO_OPT_STR:
            // Only the pointer is stored. The text stays in the environment's own storage, so the
            // field's users must not free it.
            if (env) {
                *static_cast<const char **>(opt->valp) = env;
                def = 0;
            }
            break;
        default:
            AUD_log(AUDIO_CAP, "Bad value tag for option `%s' - %d\n", optname.c_str(), opt->tag);
            break;
        }
        // A row that names no flag of its own is pointed at its overridden member on the first
        // run, which lets audio_print_options read the state through one pointer in either case.
        if (!opt->overriddenp) {
            opt->overriddenp = &opt->overridden;
        }
        *opt->overriddenp = !def;
    }
}

// Does not look at the environment itself, so audio_process_options has to run on the table first
// for the values and the current/default label to be up to date. A row with no flag pointer yet
// counts as default.
void audio_print_options(const char *prefix, AudioOption *opt)
{
    if (!prefix) {
        AUD_log(AUDIO_CAP, "No prefix specified\n");
        return;
    }
    if (!opt) {
        AUD_log(AUDIO_CAP, "No options\n");
        return;
    }
    std::string uprefix = "ZYVA_" + upper(prefix);
    for (; opt->name; opt++) {
        const char *state = opt->overriddenp && *opt->overriddenp ? "current" : "default";
        printf("  %s_%s: ", uprefix.c_str(), opt->name);
        switch (opt->tag) {
        case AUDIO_OPT_BOOL:
            printf("boolean, %s = %d\n", state, *static_cast<int *>(opt->valp) ? 1 : 0);
            break;
        case AUDIO_OPT_INT:
            printf("integer, %s = %d\n", state, *static_cast<int *>(opt->valp));
            break;
        case AUDIO_OPT_FMT:
            printf("format, %s = %s, (one of: U8 S8 U16 S16 U32 S32)\n", state,
                   audio_format_name(*static_cast<int *>(opt->valp)));
            break;
        case AUDIO_OPT_STR: {
            const char *v = *static_cast<const char **>(opt->valp);
            // A string option may still be null here, and passing null to %s is undefined.
            printf("string, %s = %s\n", state, v ? v : "(not set)");
            break;
        }
        default:
            printf("???\n");
            AUD_log(AUDIO_CAP, "Bad value tag for option %s_%s %d\n", uprefix.c_str(), opt->name,
                    opt->tag);
            break;
        }
        printf("    %s\n", opt->descr);
    }
}

void audio_help()
{
    audio_lookup_priority_drivers();
    audio_process_options("AUDIO", audio_options);
    for (AudioDriver *d = audio_drivers.first; d; d = d->next.next) {
        // Drivers without a table are passed over because audio_process_options treats a null
        // table as a fault.
        if (d->options) {
            audio_process_options(d->name, d->options);
        }
    }

    printf("Audio options:\n");
    audio_print_options("AUDIO", audio_options);
    printf("\n");

    printf("Available drivers:\n");
    for (AudioDriver *d = audio_drivers.first; d; d = d->next.next) {
        printf("Name: %s\n", d->name);
        printf("Description: %s\n", d->descr);
        print_voice_count("playback", d->max_voices_out);
        print_voice_count("capture", d->max_voices_in);
        if (d->options) {
            printf("Options:\n");
            audio_print_options(d->name, d->options);
        } else {
            printf("No options\n");
        }
        printf("\n");
    }

    printf("Options are settable through environment variables.\n"
           "Example:\n"
           "  set ZYVA_AUDIO_DRV=wav\n"
           "  set ZYVA_WAV_PATH=c:\\tune.wav\n"
           "  zyva ...\n\n");
}
