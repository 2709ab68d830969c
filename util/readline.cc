// Line editor: key handling, redrawing, history and completion.
#include "util/osdep.h"
#include "util/readline.h"

#include <algorithm>
#include <climits>
#include <string>

namespace {

// Since a line holds at most this many characters, cmd_buf[cmd_buf_size] still lies inside the
// buffer when update() or finish_line() writes the terminator there.
constexpr int MAX_LINE = READLINE_CMD_BUF_SIZE - 1; // leaves room for the terminator
constexpr int LINE_WIDTH = 80;                      // of the completion listing

constexpr char KEY_CTRL_A = 1;
constexpr char KEY_CTRL_D = 4;
constexpr char KEY_CTRL_E = 5;
constexpr char KEY_BACKSPACE = 8;
constexpr char KEY_TAB = 9;
constexpr char KEY_LF = 10;
constexpr char KEY_CTRL_L = 12;
constexpr char KEY_CR = 13;
constexpr char KEY_CTRL_W = 23;
constexpr char KEY_ESC = 27;
constexpr int KEY_DELETE = 127;
constexpr int KEY_CSI = 155; // the single-byte form of ESC [

// Compares the character directly, so the answer does not depend on the locale, and a byte above
// 127 counts as part of a word even where char is signed. The range from '\t' to '\r' takes in
// tab, line feed, vertical tab, form feed and carriage return.
bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// What the terminal shows of the buffer from `from` to `to`.
void shown(const ReadLineState *rs, std::string &out, int from, int to)
{
    // One star stands for one character, so the columns match those of plain text and the cursor
    // arithmetic in update() holds for both.
    if (rs->read_password) {
        out.append(size_t(to - from), '*');
    } else {
        out.append(rs->cmd_buf + from, size_t(to - from));
    }
}

// One sequence whatever the distance, so that editing inside a long line
// costs the redrawn tail and not a sequence per column.
void cursor_moves(std::string &out, int delta)
{
    if (delta == 0) {
        return;
    }
    const char dir = delta > 0 ? 'C' : 'D';
    const int n = delta > 0 ? delta : -delta;
    out += "\033[";
    // A missing count means one: a delta of 1 gives ESC [ C, a delta of -4 gives ESC [ 4 D.
    if (n > 1) {
        out += std::to_string(n);
    }
    out += dir;
}

// Redraws only from the first character that changed, so that typing a
// long line costs what it adds rather than the whole line each key.
void update(ReadLineState *rs)
{
    std::string out;
    // last_cmd_buf, its size and its index record what the terminal shows and where its cursor
    // stands. Example: inserting 'b' at index 1 of "acd" gives first = 1. "bcd" is printed, which
    // leaves the cursor at 4, and the move back to index 2 is ESC [ 2 D.
    const int common = std::min(rs->cmd_buf_size, rs->last_cmd_buf_size);
    int first = 0;
    while (first < common && rs->cmd_buf[first] == rs->last_cmd_buf[first]) {
        first++;
    }
    if (first < rs->cmd_buf_size || first < rs->last_cmd_buf_size) {
        // Up to `first` the old text still stands: moving right over it
        // reprints it.
        if (first < rs->last_cmd_buf_index) {
            cursor_moves(out, first - rs->last_cmd_buf_index);
        } else {
            shown(rs, out, rs->last_cmd_buf_index, first);
        }
        shown(rs, out, first, rs->cmd_buf_size);
        // A shorter line leaves old characters standing to its right, and ESC [ K erases from the
        // cursor to the end of the row. Backspace at the end of "abc" gives first = 2: one step
        // left, nothing to print, then the erase.
        if (rs->cmd_buf_size < rs->last_cmd_buf_size) {
            out += "\033[K";
        }
        // The characters before `first` are equal in both buffers, so copying the tail is enough
        // to bring the record up to date.
        memcpy(rs->last_cmd_buf + first, rs->cmd_buf + first, size_t(rs->cmd_buf_size - first));
        rs->last_cmd_buf_size = rs->cmd_buf_size;
        // Printing the tail leaves the terminal cursor after the last character, wherever
        // cmd_buf_index is; the final move is counted from here.
        rs->last_cmd_buf_index = rs->cmd_buf_size;
    }
    rs->cmd_buf[rs->cmd_buf_size] = '\0';
    cursor_moves(out, rs->cmd_buf_index - rs->last_cmd_buf_index);
    rs->last_cmd_buf_index = rs->cmd_buf_index;
    if (!out.empty()) {
        // The text goes in as an argument because a typed '%' would be taken for a conversion if
        // it were the format.
        rs->printf_func(rs->opaque, "%s", out.c_str());
    }
    rs->flush_func(rs->opaque);
}

bool line_full(const ReadLineState *rs)
{
    return rs->cmd_buf_index >= MAX_LINE || rs->cmd_buf_size >= MAX_LINE;
}

// Opens a gap at the cursor by moving the tail one place right. The terminator is not moved along,
// since update() and finish_line() write it again from cmd_buf_size.
void insert_char(ReadLineState *rs, char ch)
{
    if (line_full(rs)) {
        // The character is lost, but the loss is remembered so that finish_line() can refuse the
        // line instead of running a shortened one.
        rs->line_cut = true;
        return;
    }
    memmove(rs->cmd_buf + rs->cmd_buf_index + 1, rs->cmd_buf + rs->cmd_buf_index,
            rs->cmd_buf_size - rs->cmd_buf_index);
    rs->cmd_buf[rs->cmd_buf_index] = ch;
    rs->cmd_buf_size++;
    rs->cmd_buf_index++;
}

void cursor_left(ReadLineState *rs)
{
    if (rs->cmd_buf_index > 0) {
        rs->cmd_buf_index--;
    }
}

void cursor_right(ReadLineState *rs)
{
    if (rs->cmd_buf_index < rs->cmd_buf_size) {
        rs->cmd_buf_index++;
    }
}

// Removes the character under the cursor, which keeps its index; at the end of the line there is
// none and nothing happens.
void delete_char(ReadLineState *rs)
{
    if (rs->cmd_buf_index < rs->cmd_buf_size) {
        memmove(rs->cmd_buf + rs->cmd_buf_index, rs->cmd_buf + rs->cmd_buf_index + 1,
                rs->cmd_buf_size - rs->cmd_buf_index - 1);
        rs->cmd_buf_size--;
    }
}

void backspace(ReadLineState *rs)
{
    if (rs->cmd_buf_index > 0) {
        cursor_left(rs);
        delete_char(rs);
    }
}

// Deletes from the start of the word before the cursor up to the cursor. With "ls  foo " and the
// cursor at 8, the first loop skips the blank at 7, the second stops at the blank at 3, and start
// becomes 4, which leaves "ls  ".
void backword(ReadLineState *rs)
{
    if (rs->cmd_buf_index == 0 || rs->cmd_buf_index > rs->cmd_buf_size) {
        return;
    }
    int start = rs->cmd_buf_index - 1;
    while (start >= 0 && is_blank(rs->cmd_buf[start])) {
        start--;
    }
    while (start >= 0 && !is_blank(rs->cmd_buf[start])) {
        start--;
    }
    // Both loops stop one place before the text to delete, or at -1 when they reach the start of
    // the line.
    start++;
    memmove(rs->cmd_buf + start, rs->cmd_buf + rs->cmd_buf_index,
            rs->cmd_buf_size - rs->cmd_buf_index);
    rs->cmd_buf_size -= rs->cmd_buf_index - start;
    rs->cmd_buf_index = start;
}

void bol(ReadLineState *rs)
{
    rs->cmd_buf_index = 0;
}

void eol(ReadLineState *rs)
{
    rs->cmd_buf_index = rs->cmd_buf_size;
}

// Replaces the line, and with it whatever had been cut from it.
void load_line(ReadLineState *rs, const char *text)
{
    g_strlcpy(rs->cmd_buf, text, READLINE_CMD_BUF_SIZE);
    // The length is measured on the copy, because g_strlcpy cuts a text that does not fit.
    rs->cmd_buf_size = rs->cmd_buf_index = static_cast<int>(strlen(rs->cmd_buf));
    rs->line_cut = false;
}

// The entries fill history[] from index 0 without gaps, oldest first, so the first null slot gives
// their number.
int history_count(const ReadLineState *rs)
{
    int n = 0;
    while (n < READLINE_MAX_CMDS && rs->history[n]) {
        n++;
    }
    return n;
}

// hist_entry is the index of the recalled entry, or -1 when none is recalled. Recalling overwrites
// the line being typed, which is not kept.
void up_char(ReadLineState *rs)
{
    if (rs->hist_entry == 0) {
        return;
    }
    if (rs->hist_entry == -1) {
        // Starts one past the newest entry: with three entries this gives 3, and the decrement
        // below recalls index 2. With an empty history it gives 0, then -1 again, and the line
        // stays as it was.
        rs->hist_entry = history_count(rs);
    }
    rs->hist_entry--;
    if (rs->hist_entry >= 0) {
        load_line(rs, rs->history[rs->hist_entry]);
    }
}

void down_char(ReadLineState *rs)
{
    if (rs->hist_entry == -1) {
        return;
    }
    if (rs->hist_entry < READLINE_MAX_CMDS - 1 && rs->history[rs->hist_entry + 1]) {
        load_line(rs, rs->history[++rs->hist_entry]);
        return;
    }
    // Going down past the newest entry ends the recall with an empty line.
    rs->cmd_buf[0] = '\0';
    rs->cmd_buf_index = rs->cmd_buf_size = 0;
    rs->line_cut = false;
    rs->hist_entry = -1;
}

// Index of the entry equal to `line`, or -1.
int history_find(const ReadLineState *rs, const char *line)
{
    // The recalled entry is tried first, which saves the scan when a recalled line is entered
    // unchanged.
    if (rs->hist_entry >= 0 && rs->hist_entry < READLINE_MAX_CMDS && rs->history[rs->hist_entry] &&
        strcmp(rs->history[rs->hist_entry], line) == 0) {
        return rs->hist_entry;
    }
    for (int i = 0; i < READLINE_MAX_CMDS && rs->history[i]; i++) {
        if (strcmp(rs->history[i], line) == 0) {
            return i;
        }
    }
    return -1;
}

// Keeps history[] free of gaps and duplicates. With entries a, b, c, entering "a" takes it out of
// slot 0, shifts b and c down and puts the same string into slot 2.
void history_add(ReadLineState *rs, const char *line)
{
    if (line[0] == '\0') {
        return;
    }
    char *entry;
    int idx = history_find(rs, line);
    if (idx >= 0) {
        // A repeated line moves to the newest place instead of being copied.
        entry = rs->history[idx];
        memmove(&rs->history[idx], &rs->history[idx + 1],
                (READLINE_MAX_CMDS - 1 - idx) * sizeof(char *));
        rs->history[READLINE_MAX_CMDS - 1] = nullptr;
    } else {
        entry = g_strdup(line);
    }
    int n = history_count(rs);
    // Reached only with a new line, since moving a repeated one has just freed a slot. The oldest
    // entry is dropped to make room.
    if (n == READLINE_MAX_CMDS) {
        g_free(rs->history[0]);
        memmove(&rs->history[0], &rs->history[1], (READLINE_MAX_CMDS - 1) * sizeof(char *));
        n = READLINE_MAX_CMDS - 1;
    }
    rs->history[n] = entry;
}

void free_completions(ReadLineState *rs)
{
    for (int i = 0; i < rs->nb_completions; i++) {
        g_free(rs->completions[i]);
        rs->completions[i] = nullptr;
    }
    rs->nb_completions = 0;
}

// Inserts text[from..] (or text[from..to)) at the cursor; an index outside
// the text, as a careless completion finder may set, inserts nothing.
void insert_tail(ReadLineState *rs, const char *text, int from, int to)
{
    if (from < 0) {
        return;
    }
    for (int i = from; i < to; i++) {
        insert_char(rs, text[i]);
    }
}

void completion(ReadLineState *rs)
{
    // The finder adds to the list through readline_add_completion(), so it has to start out empty.
    free_completions(rs);
    if (!rs->completion_finder) {
        return;
    }
    // The finder sees the text up to the cursor, and what it offers is inserted there, ahead of
    // the rest of the line.
    g_autofree char *cmdline = g_strndup(rs->cmd_buf, rs->cmd_buf_index);
    rs->completion_finder(rs->opaque, cmdline);

    if (rs->nb_completions == 0) {
        return;
    }
    if (rs->nb_completions == 1) {
        const char *cand = rs->completions[0];
        int len = static_cast<int>(strlen(cand));
        // completion_index says how much of the candidate is already typed: with "he" before the
        // cursor, index 2 and the candidate "help", this inserts "lp".
        insert_tail(rs, cand, rs->completion_index, len);
        // The separating blank is a courtesy: a line that has no room
        // for it has lost nothing.
        if (len > 0 && cand[len - 1] != '/' && !line_full(rs)) {
            insert_char(rs, ' ');
        }
        free_completions(rs);
        return;
    }

    std::sort(rs->completions, rs->completions + rs->nb_completions,
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    rs->printf_func(rs->opaque, "\n");
    int max_len = 0;
    // Starts with the whole first candidate and shrinks to what the others share: "info" and
    // "inject" go from 4 to 2. A candidate that is shorter than the prefix stops the inner loop at
    // its terminator.
    int prefix = static_cast<int>(strlen(rs->completions[0]));
    for (int i = 0; i < rs->nb_completions; i++) {
        const char *cand = rs->completions[i];
        int len = static_cast<int>(strlen(cand));
        max_len = std::max(max_len, len);
        int j = 0;
        while (j < prefix && cand[j] == rs->completions[0][j]) {
            j++;
        }
        prefix = j;
    }
    insert_tail(rs, rs->completions[0], rs->completion_index, prefix);

    // Two columns separate the entries. The upper bound keeps per_row at 1 or more, so the modulo
    // below has no zero divisor. A longest candidate of 12 characters gives width 14 and five
    // entries per row.
    int width = std::clamp(max_len + 2, 10, LINE_WIDTH);
    int per_row = LINE_WIDTH / width;
    for (int i = 0; i < rs->nb_completions; i++) {
        rs->printf_func(rs->opaque, "%-*s", width, rs->completions[i]);
        if ((i + 1) % per_row == 0 || i == rs->nb_completions - 1) {
            rs->printf_func(rs->opaque, "\n");
        }
    }
    // The listing has pushed the edited line up. A new prompt also resets the record of what is
    // shown, so the update() that follows the key prints the whole line again.
    readline_show_prompt(rs);
    free_completions(rs);
}

// A line that lost characters is not what was typed (a pasted command
// would run with an argument cut short): nothing runs, the user is told,
// and the prompt asks for the next line.
void refuse_cut_line(ReadLineState *rs)
{
    rs->printf_func(rs->opaque, "\nline too long (over %d characters): not run\n", MAX_LINE);
    rs->hist_entry = -1;
    rs->cmd_buf_index = 0;
    rs->cmd_buf_size = 0;
    rs->cmd_buf[0] = '\0';
    rs->line_cut = false;
    readline_show_prompt(rs);
}

void finish_line(ReadLineState *rs)
{
    if (rs->line_cut) {
        refuse_cut_line(rs);
        return;
    }
    rs->cmd_buf[rs->cmd_buf_size] = '\0';
    // The callback usually starts the next line, so it gets its own copy.
    char line[READLINE_CMD_BUF_SIZE];
    // The extra byte is the terminator written just above.
    memcpy(line, rs->cmd_buf, rs->cmd_buf_size + 1);
    // Passwords stay out of the history, where a later recall would show them.
    if (!rs->read_password) {
        history_add(rs, line);
    }
    // Also after an empty or password line, so that the next recall starts
    // from the newest entry again.
    rs->hist_entry = -1;
    rs->printf_func(rs->opaque, "\n");
    // The state is emptied before the callback runs, so the callback may start a new line or print
    // a prompt. Clearing the last_* fields as well keeps update() from erasing the finished line.
    rs->cmd_buf_index = 0;
    rs->cmd_buf_size = 0;
    rs->last_cmd_buf_index = 0;
    rs->last_cmd_buf_size = 0;
    if (rs->readline_func) {
        rs->readline_func(rs->opaque, line, rs->readline_opaque);
    }
}

void handle_normal(ReadLineState *rs, int ch)
{
    switch (ch) {
    case KEY_CTRL_A:
        bol(rs);
        break;
    case KEY_CTRL_D:
        delete_char(rs);
        break;
    case KEY_CTRL_E:
        eol(rs);
        break;
    case KEY_BACKSPACE:
    case KEY_DELETE:
        backspace(rs);
        break;
    case KEY_TAB:
        completion(rs);
        break;
    case KEY_LF:
    case KEY_CR:
        finish_line(rs);
        break;
    case KEY_CTRL_L:
        rs->printf_func(rs->opaque, "\033[2J\033[1;1H");
        readline_show_prompt(rs);
        break;
    case KEY_CTRL_W:
        backword(rs);
        break;
    case KEY_ESC:
        // The key is not acted on yet: the next byte goes to handle_esc(), which decides what kind
        // of sequence it is.
        rs->esc_state = READLINE_ESC_ESC;
        break;
    case KEY_CSI:
        // Parameters never carry over from an earlier sequence.
        rs->esc_state = READLINE_ESC_CSI;
        rs->esc_param = 0;
        break;
    default:
        // Control bytes without a case of their own are dropped; bytes from 128 up are inserted,
        // except KEY_CSI, which has its case above.
        if (ch >= 32) {
            insert_char(rs, static_cast<char>(ch));
        }
        break;
    }
}

// Takes the byte after ESC. Anything but '[' or 'O' ends the sequence and is swallowed rather than
// inserted.
void handle_esc(ReadLineState *rs, int ch)
{
    rs->esc_param = 0;
    switch (ch) {
    case '[':
        rs->esc_state = READLINE_ESC_CSI;
        break;
    case 'O':
        rs->esc_state = READLINE_ESC_SS3;
        break;
    default:
        rs->esc_state = READLINE_ESC_NORM;
        break;
    }
}

// Collects a decimal parameter until another byte ends the sequence. Delete arrives as ESC [ 3 ~:
// the digit sets esc_param to 3, and '~' then selects delete_char().
void handle_csi(ReadLineState *rs, int ch)
{
    if (ch >= '0' && ch <= '9') {
        // Saturates: no sequence we act on has a parameter that large.
        if (rs->esc_param <= (INT_MAX - 9) / 10) {
            rs->esc_param = rs->esc_param * 10 + (ch - '0');
        } else {
            rs->esc_param = INT_MAX;
        }
        return;
    }
    switch (ch) {
    case 'A':
    case 'F':
        up_char(rs);
        break;
    case 'B':
    case 'E':
        down_char(rs);
        break;
    case 'C':
        cursor_right(rs);
        break;
    case 'D':
        cursor_left(rs);
        break;
    case '~':
        switch (rs->esc_param) {
        case 1:
            bol(rs);
            break;
        case 3:
            delete_char(rs);
            break;
        case 4:
            eol(rs);
            break;
        }
        break;
    }
    // A final byte with no action here still ends the sequence, so the next key is read as plain
    // input.
    rs->esc_state = READLINE_ESC_NORM;
}

void handle_ss3(ReadLineState *rs, int ch)
{
    switch (ch) {
    case 'F':
        eol(rs);
        break;
    case 'H':
        bol(rs);
        break;
    }
    rs->esc_state = READLINE_ESC_NORM;
}

} // namespace

ReadLineState *readline_init(ReadLinePrintfFunc *printf_func, ReadLineFlushFunc *flush_func,
                             void *opaque, ReadLineCompletionFunc *completion_finder)
{
    auto *rs = g_new0(ReadLineState, 1);
    // Zeroed memory would mean that entry 0 is recalled, so the "none" value has to be set
    // explicitly.
    rs->hist_entry = -1;
    rs->opaque = opaque;
    rs->printf_func = printf_func;
    rs->flush_func = flush_func;
    rs->completion_finder = completion_finder;
    return rs;
}

// Accepts null. Unused history slots are null, which g_free() ignores.
void readline_free(ReadLineState *rs)
{
    if (!rs) {
        return;
    }
    for (char *entry : rs->history) {
        g_free(entry);
    }
    free_completions(rs);
    g_free(rs);
}

// Prepares a line but prints nothing: the prompt appears when readline_show_prompt() is called.
// The prompt is copied and cut to the size of its field.
void readline_start(ReadLineState *rs, const char *prompt, bool read_password,
                    ReadLineFunc *readline_func, void *readline_opaque)
{
    g_strlcpy(rs->prompt, prompt, sizeof(rs->prompt));
    rs->readline_func = readline_func;
    rs->readline_opaque = readline_opaque;
    rs->read_password = read_password;
    readline_restart(rs);
}

void readline_restart(ReadLineState *rs)
{
    rs->cmd_buf_index = 0;
    rs->cmd_buf_size = 0;
    rs->line_cut = false;
}

// Call this after other output has moved the cursor. It declares the row behind the prompt empty,
// so the next update() prints the whole buffer, and it drops a half-read escape sequence.
void readline_show_prompt(ReadLineState *rs)
{
    rs->printf_func(rs->opaque, "%s", rs->prompt);
    rs->flush_func(rs->opaque);
    rs->last_cmd_buf_index = 0;
    rs->last_cmd_buf_size = 0;
    rs->esc_state = READLINE_ESC_NORM;
}

// Takes one input byte, with values above 127 passed as positive numbers, since KEY_CSI is
// compared as 155. The escape state left by earlier bytes selects the handler, and the screen is
// brought up to date once at the end.
void readline_handle_byte(ReadLineState *rs, int ch)
{
    switch (rs->esc_state) {
    case READLINE_ESC_NORM:
        handle_normal(rs, ch);
        break;
    case READLINE_ESC_ESC:
        handle_esc(rs, ch);
        break;
    case READLINE_ESC_CSI:
        handle_csi(rs, ch);
        break;
    case READLINE_ESC_SS3:
        handle_ss3(rs, ch);
        break;
    }
    // Nothing is left of a cut line once it has been emptied.
    if (rs->cmd_buf_size == 0) {
        rs->line_cut = false;
    }
    update(rs);
}

// Meant to be called from the completion finder. The string is copied, and the copy lives until
// free_completions(). Duplicates and entries beyond the limit are dropped silently.
void readline_add_completion(ReadLineState *rs, const char *str)
{
    if (rs->nb_completions >= READLINE_MAX_COMPLETIONS) {
        return;
    }
    for (int i = 0; i < rs->nb_completions; i++) {
        if (strcmp(rs->completions[i], str) == 0) {
            return;
        }
    }
    rs->completions[rs->nb_completions++] = g_strdup(str);
}

void readline_set_completion_index(ReadLineState *rs, int index)
{
    rs->completion_index = index;
}

// Index 0 is the oldest entry; an unused slot gives null just like an index out of range. The
// string still belongs to the history and may be freed when a later line pushes it out.
const char *readline_get_history(ReadLineState *rs, unsigned int index)
{
    if (index >= READLINE_MAX_CMDS) {
        return nullptr;
    }
    return rs->history[index];
}
