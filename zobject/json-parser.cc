// JSON parser: the tokens of one message to a value tree.
//
// The parser is fed one token at a time and keeps the open objects and
// arrays on an explicit stack, so that one parser serves both callers: the
// token queue of a message (json_parser_parse()), and a whole text without
// escapes (json_parse_text()), whose tokens it takes straight from the
// lexer's loop without queueing them.  The streamer's nesting limit bounds
// the stack of a queued message; a whole text obeys the same limit.
//
// Members wait on the parser's stacks until their container closes; the
// container is then made whole, its entries in its own record, and the
// values of a parse longer than a short message share the blocks of its
// arena (see zarena.h).
//
// Messages.  Every construct around a failure replaces the message with
// its own, so the message names the outermost construct that gives up.
// The parser settles it at once: a failure of the top-level value itself
// keeps its own message; one of the outermost object or array itself (a
// bad key, a missing colon or separator) keeps that one; anything deeper,
// or a failed member of the outermost construct, gets that construct's
// message for the member it was reading: "key is not a string in object",
// "Missing value in dict" or "expecting value".
//
// Keys.  A quoted key is decoded straight into the key stack.  Any other
// token in a key's place is read as a value, which must turn out to be a
// string: an escape may supply one, and a structure there is read to its
// end, taking its escapes' arguments, before it is refused.
#include "util/osdep.h"

#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"
#include "json-lexer-core.h"
#include "json-literal.h"
#include "json-message.h"
#include "json-text-parser.h"
#include "zarena.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What an open object or array waits for.
enum class Pos : uint8_t {
    ArrayFirst,   // a value or ']'
    ArrayValue,   // a value, after ','
    ArraySep,     // ',' or ']'
    ObjectFirst,  // a key or '}'
    ObjectKey,    // a key, after ','
    ObjectColon,
    ObjectValue,
    ObjectSep,    // ',' or '}'
};

bool is_object(Pos pos)
{
    return pos >= Pos::ObjectFirst;
}

// The message of the outermost construct for a failure in the member it
// waits for.
const char *member_failure(Pos pos)
{
    switch (pos) {
    case Pos::ObjectFirst:
    case Pos::ObjectKey:
        return "key is not a string in object";
    case Pos::ObjectValue:
        return "Missing value in dict";
    case Pos::ArrayFirst:
    case Pos::ArrayValue:
        return "expecting value";
    default:
        // A construct waiting for a colon or separator holds no member
        // being read.
        g_assert_not_reached();
    }
}

// An open object or array.
struct Frame {
    Pos pos;
    size_t first_value;  // its first member in values_
    size_t first_key;    // its first key in keys_
};

// Where a failure lies: in a value, or in the enclosing construct itself.
enum class Level { Value, Construct };

// A message of this many tokens or fewer, or a text of this many bytes or
// fewer, is short.  The values of a short text are few, and the shared
// block they would be carved from goes back to the heap with them, which
// for a block of the arena's first size costs more than their own small
// blocks do.
constexpr size_t SHORT_TEXT_TOKENS = 64;
constexpr size_t SHORT_TEXT_BYTES = 512;

enum class Length { Short, Long };

// The stacks of a parse.  Each thread keeps one set for its parses, with
// their buffers, so that a short message costs no allocation for them; a
// set grown past what ordinary messages need is let go after its parse.
struct Stacks {
    std::vector<Frame> frames;
    // The members delivered to the open constructs, innermost last, and
    // the keys of the objects' members, each NUL-terminated.
    std::vector<ZObject *> values;
    std::string keys;
    bool busy = false;

    static constexpr size_t KEEP_BYTES = 64 * 1024;

    void release()
    {
        busy = false;
        if (frames.capacity() * sizeof(Frame) + values.capacity() * sizeof(ZObject *) +
                keys.capacity() > KEEP_BYTES) {
            frames = {};
            values = {};
            keys = {};
        }
    }
};

// The thread's set, or own when a parse in this thread holds it already
// (no parse starts inside another today; one that did would get a set of
// its own).
Stacks &take_stacks(Stacks &own)
{
    thread_local Stacks kept;
    if (kept.busy) {
        return own;
    }
    kept.busy = true;
    return kept;
}

class JSONParser {
public:
    // ap is null when the text must not contain escapes; an escape then
    // yields no value and no error.  A short text's few values are made
    // on their own heap blocks: a shared block would cost more than it
    // saves (see SHORT_TEXT_TOKENS).
    JSONParser(va_list *ap, Length length)
        : ap_(ap),
          stacks_(take_stacks(own_stacks_)),
          frames_(stacks_.frames),
          values_(stacks_.values),
          keys_(stacks_.keys),
          arena_(length == Length::Short ? nullptr : &shared_blocks_)
    {
    }
    ~JSONParser()
    {
        drop();
        stacks_.release();
    }
    JSONParser(const JSONParser &) = delete;
    JSONParser &operator=(const JSONParser &) = delete;

    // Tokens after the first complete value, or after a failure, are
    // ignored.  The text need not be NUL-terminated.
    void token(JSONTokenType type, const char *text, size_t len);

    // Whether the message's outcome is known, so that further tokens are
    // ignored.
    bool settled() const { return state_ != State::Value; }

    // Ends the message: its value, or null with the error passed on to
    // errp (by error_propagate(), so the first error wins).  The parser is
    // then ready for the next message.
    ZObject *finish(Error **errp);

    // Drops the message: a lexer error or an exceeded limit.
    void drop();

private:
    void start_value(JSONTokenType type, const char *text, size_t len);
    ZObject *interpolate(std::string_view escape);
    void push(Pos pos);
    void close();
    void deliver(ZObject *value);
    void fail(Level level, const char *msg);
    void release_frames();

    enum class State { Value, Done, Failed };

    va_list *ap_;
    Stacks own_stacks_;
    Stacks &stacks_;
    std::vector<Frame> &frames_;
    size_t depth_ = 0;
    std::vector<ZObject *> &values_;
    std::string &keys_;
    ZArena shared_blocks_;
    ZArena *arena_;  // for all the values of the parse, or null
    State state_ = State::Value;
    ZObject *result_ = nullptr;
    Error *err_ = nullptr;
};

void JSONParser::token(JSONTokenType type, const char *text, size_t len)
{
    if (state_ != State::Value) {
        return;
    }
    if (depth_ == 0) {
        start_value(type, text, len);
        return;
    }

    Frame &f = frames_[depth_ - 1];
    switch (f.pos) {
    case Pos::ArrayFirst:
        if (type == JSON_RSQUARE) {
            close();
            return;
        }
        [[fallthrough]];
    case Pos::ArrayValue:
    case Pos::ObjectValue:
        start_value(type, text, len);
        return;
    case Pos::ArraySep:
        if (type == JSON_RSQUARE) {
            close();
        } else if (type == JSON_COMMA) {
            f.pos = Pos::ArrayValue;
        } else {
            fail(Level::Construct, "expected separator in list");
        }
        return;
    case Pos::ObjectFirst:
        if (type == JSON_RCURLY) {
            close();
            return;
        }
        [[fallthrough]];
    case Pos::ObjectKey:
        if (type != JSON_STRING) {
            // Delivered as a key, or refused, by deliver().
            start_value(type, text, len);
        } else if (json_append_key(&err_, text, len, &keys_)) {
            keys_.push_back('\0');
            f.pos = Pos::ObjectColon;
        } else {
            fail(Level::Construct, "key is not a string in object");
        }
        return;
    case Pos::ObjectColon:
        if (type == JSON_COLON) {
            f.pos = Pos::ObjectValue;
        } else {
            fail(Level::Construct, "missing : in object pair");
        }
        return;
    case Pos::ObjectSep:
        if (type == JSON_RCURLY) {
            close();
        } else if (type == JSON_COMMA) {
            f.pos = Pos::ObjectKey;
        } else {
            fail(Level::Construct, "expected separator in dict");
        }
        return;
    }
}

void JSONParser::start_value(JSONTokenType type, const char *text, size_t len)
{
    ZObject *value;
    switch (type) {
    case JSON_LCURLY:
        push(Pos::ObjectFirst);
        return;
    case JSON_LSQUARE:
        push(Pos::ArrayFirst);
        return;
    case JSON_STRING:
        value = json_parse_string(&err_, arena_, text, len);
        break;
    case JSON_INTEGER:
        value = json_parse_integer(&err_, arena_, text, len);
        break;
    case JSON_FLOAT:
        value = json_parse_float(&err_, arena_, text, len);
        break;
    case JSON_KEYWORD:
        value = json_parse_keyword(&err_, arena_, text, len);
        break;
    case JSON_ESCAPE:
        // Without arguments, or from a null %p, no value and no error.
        value = interpolate(std::string_view(text, len));
        break;
    default:
        fail(Level::Value, "expecting value");
        return;
    }
    if (!value) {
        // The literal has set its own message, if any.
        fail(Level::Value, nullptr);
        return;
    }
    deliver(value);
}

// %ld and %lu take 32-bit values, like %d and %u.
ZObject *JSONParser::interpolate(std::string_view s)
{
    if (!ap_) {
        return nullptr;
    }
    if (s == "%p") {
        return va_arg(*ap_, ZObject *);
    }
    if (s == "%i") {
        return zbool_from_bool(va_arg(*ap_, int32_t) != 0);
    }
    if (s == "%d" || s == "%ld") {
        return znum_from_int(va_arg(*ap_, int32_t));
    }
    if (s == "%lld" || s == "%I64d") {
        return znum_from_int(va_arg(*ap_, int64_t));
    }
    if (s == "%u" || s == "%lu") {
        return znum_from_uint(va_arg(*ap_, uint32_t));
    }
    if (s == "%llu" || s == "%I64u") {
        return znum_from_uint(va_arg(*ap_, uint64_t));
    }
    if (s == "%s") {
        return zstring_from_str(va_arg(*ap_, const char *));
    }
    if (s == "%f") {
        return znum_from_double(va_arg(*ap_, double));
    }
    // The lexer makes no other escape.
    abort();
}

void JSONParser::push(Pos pos)
{
    if (depth_ == frames_.size()) {
        frames_.emplace_back();
    }
    frames_[depth_] = {pos, values_.size(), keys_.size()};
    depth_++;
}

void JSONParser::close()
{
    const Frame &f = frames_[--depth_];
    const std::span<ZObject *const> members(values_.data() + f.first_value,
                                            values_.size() - f.first_value);
    ZObject *container;
    if (is_object(f.pos)) {
        container = zdict_new_packed(arena_, members, keys_.data() + f.first_key,
                                     keys_.size() - f.first_key);
        keys_.resize(f.first_key);
    } else {
        container = zlist_new_packed(arena_, members);
    }
    values_.resize(f.first_value);
    deliver(container);
}

void JSONParser::deliver(ZObject *value)
{
    if (depth_ == 0) {
        result_ = value;
        state_ = State::Done;
        return;
    }
    Frame &f = frames_[depth_ - 1];
    if (f.pos == Pos::ObjectValue) {
        values_.push_back(value);
        f.pos = Pos::ObjectSep;
        return;
    }
    if (!is_object(f.pos)) {
        values_.push_back(value);
        f.pos = Pos::ArraySep;
        return;
    }
    // A value read in a key's place.  A key keeps the text up to its
    // first NUL, as every key does.
    const ZString *key = zobject_to<ZString>(value);
    if (key) {
        keys_.append(zstring_get_str(key));
        keys_.push_back('\0');
        f.pos = Pos::ObjectColon;
    }
    zobject_unref(value);
    if (!key) {
        fail(Level::Construct, "key is not a string in object");
    }
}

void JSONParser::fail(Level level, const char *msg)
{
    if (depth_ >= 2 || (depth_ == 1 && level == Level::Value)) {
        msg = member_failure(frames_[0].pos);
    }
    if (msg) {
        json_parse_error(&err_, "%s", msg);
    }
    release_frames();
    state_ = State::Failed;
}

void JSONParser::release_frames()
{
    // What has been delivered to the open constructs.
    for (ZObject *value : values_) {
        zobject_unref(value);
    }
    values_.clear();
    keys_.clear();
    depth_ = 0;
}

ZObject *JSONParser::finish(Error **errp)
{
    if (state_ == State::Value) {
        // The message ended where a token was due.  A value that was due,
        // or a key, which is read as a value, fails as a value; anything
        // else fails in the construct that waits for it.
        if (depth_ == 0) {
            fail(Level::Value, "premature EOI");
        } else {
            switch (frames_[depth_ - 1].pos) {
            case Pos::ArrayValue:
            case Pos::ObjectKey:
            case Pos::ObjectValue:
                fail(Level::Value, "premature EOI");
                break;
            default:
                fail(Level::Construct, "premature EOI");
                break;
            }
        }
    }
    ZObject *value = result_;
    result_ = nullptr;
    error_propagate(errp, err_);
    err_ = nullptr;
    state_ = State::Value;
    return value;
}

void JSONParser::drop()
{
    release_frames();
    zobject_unref(result_);
    result_ = nullptr;
    error_free(err_);
    err_ = nullptr;
    state_ = State::Value;
}

// Splits the tokens of a whole text into messages by the rule of the
// message splitter as they come: a token joins the message, which then may
// be complete or bad.  Each message's value replaces the previous one; a
// bad message gives none.
struct TextParse {
    static constexpr bool private_lexer = true;

    explicit TextParse(Length length) : parser(nullptr, length) {}

    JSONParser parser;
    int32_t braces = 0;
    int32_t brackets = 0;
    size_t size = 0;
    size_t count = 0;
    ZObject *result = nullptr;
    Error *err = nullptr;

    void operator()(JSONTokenType type, const char *text, size_t len, uint32_t, uint32_t)
    {
        JSONMessageStep step = json_message_step(braces, brackets, size, ++count, type, len);
        ZObject *value = nullptr;
        if (step == JSONMessageStep::Bad) {
            parser.drop();
        } else {
            parser.token(type, text, len);
            if (step == JSONMessageStep::More) {
                return;
            }
            value = parser.finish(&err);
        }
        braces = 0;
        brackets = 0;
        size = 0;
        count = 0;
        zobject_unref(result);
        result = value;
    }
};

} // namespace

ZObject *json_parser_parse(GQueue *tokens, va_list *ap, Error **errp)
{
    if (!tokens) {
        return nullptr;
    }
    JSONParser parser(ap, tokens->length <= SHORT_TEXT_TOKENS ? Length::Short : Length::Long);
    for (GList *link = tokens->head; link && !parser.settled(); link = link->next) {
        const auto *token = static_cast<const JSONToken *>(link->data);
        // A bracket, colon or comma is its one byte.
        const bool punctuation = token->type >= JSON_LCURLY && token->type <= JSON_COMMA;
        parser.token(token->type, token->str, punctuation ? 1 : strlen(token->str));
    }
    ZObject *result = parser.finish(errp);

    // Tokens after the first complete value are ignored.  All of them are
    // freed together once the parse ends, which keeps the allocator from
    // interleaving their frees with the making of the values.
    json_token_queue_free(tokens);
    return result;
}

ZObject *json_parser_parse_noerr(GQueue *tokens, va_list *ap)
{
    return json_parser_parse(tokens, ap, nullptr);
}

ZObject *json_parse_text(const char *text, size_t len, Error **errp)
{
    JSONLexer lexer;
    json_lexer_init(&lexer, nullptr);
    TextParse parse(len <= SHORT_TEXT_BYTES ? Length::Short : Length::Long);
    json_lexer_core::feed(&lexer, text, len, false, parse);
    if (lexer.state != json_lexer_core::IN_START) {
        const char nul = 0;
        json_lexer_core::feed(&lexer, &nul, 1, true, parse);
    }
    json_lexer_destroy(&lexer);
    // An unfinished message is dropped with the parser.

    if (parse.err) {
        // A later message may have parsed, but the text as a whole failed.
        zobject_unref(parse.result);
        error_propagate(errp, parse.err);
        return nullptr;
    }
    return parse.result;
}
