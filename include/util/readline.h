// Line editor of the human monitor: turns the raw bytes from a terminal into
// command lines.  It echoes, edits with control keys and ANSI escape
// sequences, keeps a history, completes words through its owner, and can
// read a password without echoing it.  It knows nothing about commands: the
// owner prints through it and gets each finished line through a callback.
//
// The terminal is assumed to understand the ANSI cursor sequences.
#pragma once

#include "util/osdep.h"

constexpr int READLINE_CMD_BUF_SIZE = 4096;
constexpr int READLINE_MAX_CMDS = 64;
constexpr int READLINE_MAX_COMPLETIONS = 256;
constexpr int READLINE_PROMPT_SIZE = 256;

typedef void ReadLinePrintfFunc(void *opaque, const char *fmt, ...) ZYVA_PRINTF(2, 3);
typedef void ReadLineFlushFunc(void *opaque);
// Called with the finished line (without its line end).
typedef void ReadLineFunc(void *opaque, const char *str, void *readline_opaque);
// Called with the text left of the cursor; adds candidates with
// readline_add_completion() and says where they start in the current word
// with readline_set_completion_index().
typedef void ReadLineCompletionFunc(void *opaque, const char *cmdline);

enum ReadLineEscState : int {
    READLINE_ESC_NORM = 0,
    READLINE_ESC_ESC = 1, // after ESC
    READLINE_ESC_CSI = 2, // in ESC [ or the single byte CSI
    READLINE_ESC_SS3 = 3, // in ESC O
};

struct ReadLineState {
    char cmd_buf[READLINE_CMD_BUF_SIZE];
    int cmd_buf_index; // cursor
    int cmd_buf_size;  // length of the line
    // Characters were dropped from this line for want of room: Enter
    // refuses it instead of running what is left.
    bool line_cut;

    // The line as last drawn on the terminal.
    char last_cmd_buf[READLINE_CMD_BUF_SIZE];
    int last_cmd_buf_index;
    int last_cmd_buf_size;

    ReadLineEscState esc_state;
    int esc_param; // decimal number collected inside a CSI sequence

    char *history[READLINE_MAX_CMDS]; // oldest first; free slots null
    int hist_entry;                   // the entry being shown, or -1 when editing a new line

    ReadLineCompletionFunc *completion_finder;
    char *completions[READLINE_MAX_COMPLETIONS];
    int nb_completions;
    int completion_index;

    ReadLineFunc *readline_func;
    void *readline_opaque;
    bool read_password; // echo "*" and keep out of the history
    char prompt[READLINE_PROMPT_SIZE];

    ReadLinePrintfFunc *printf_func;
    ReadLineFlushFunc *flush_func;
    void *opaque; // the owner, passed to printf, flush and completion
};

ReadLineState *readline_init(ReadLinePrintfFunc *printf_func, ReadLineFlushFunc *flush_func,
                             void *opaque, ReadLineCompletionFunc *completion_finder);
// Null is ignored.
void readline_free(ReadLineState *rs);
// Asks for a line: the prompt is kept (at most 255 characters) and the line
// emptied; `readline_func` gets the line when it is finished.
void readline_start(ReadLineState *rs, const char *prompt, bool read_password,
                    ReadLineFunc *readline_func, void *readline_opaque);
void readline_restart(ReadLineState *rs);
// Prints the prompt and forgets what was drawn after it.
void readline_show_prompt(ReadLineState *rs);
void readline_handle_byte(ReadLineState *rs, int ch);
void readline_add_completion(ReadLineState *rs, const char *str);
void readline_set_completion_index(ReadLineState *rs, int index);
// The history entry at `index` (oldest first), or null.
const char *readline_get_history(ReadLineState *rs, unsigned int index);
