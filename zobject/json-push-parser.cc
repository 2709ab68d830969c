// JSON parser for whole texts: the recursive descent of json-parser.cc
// unrolled into an explicit stack, fed one token at a time.
//
// The recursive parser stops at the first failure, and every construct
// around it then replaces the message with its own, so the message comes
// from the outermost construct.  Here a failure is settled at once: a
// failure of the top-level value itself keeps its own message; one of the
// outermost object or array itself (a bad key, a missing colon or
// separator) keeps that one; anything deeper, or a failed member value,
// gets the outermost construct's message for a failed member.  A key that
// is no string fails at once, since the recursive parser's attempt to read
// it as a value can only end in that same failure.
#include "util/osdep.h"

#include "json-push-parser.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "json-lexer-core.h"
#include "json-literal.h"
#include "json-message.h"
#include "zarena.h"

#include <span>
#include <string>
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

// An open object or array.  Its members wait on the parser's stacks until
// it closes, and the container is then made whole.
struct Frame {
    Pos pos;
    size_t first_value;  // its first member in values_
    size_t first_key;    // its first key in keys_
};

// Where a failure lies: in a value, or in the enclosing construct itself.
enum class Level { Value, Construct };

class PushParser {
public:
    ~PushParser() { drop(); }

    void token(JSONTokenType type, const char *text, size_t len);

    // Ends the message: its value, or null with the error passed on to
    // errp (by error_propagate(), so the first error wins).
    ZObject *finish(Error **errp);

    // Drops the message: a lexer error or an exceeded limit.
    void drop();

private:
    void start_value(JSONTokenType type, const char *text, size_t len);
    void push(Pos pos);
    void close();
    void deliver(ZObject *value);
    void fail(Level level, const char *msg);
    void release_frames();

    enum class State { Value, Done, Failed };

    // Kept with their buffers across messages.
    std::vector<Frame> frames_;
    size_t depth_ = 0;
    // The members delivered to the open constructs, innermost last, and
    // the keys of the objects' members, each NUL-terminated.
    std::vector<ZObject *> values_;
    std::string keys_;
    ZArena arena_;  // for all the values of the parse
    State state_ = State::Value;
    ZObject *result_ = nullptr;
    Error *err_ = nullptr;
};

void PushParser::token(JSONTokenType type, const char *text, size_t len)
{
    // Tokens after the first complete value, or after a failure, are
    // ignored.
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
        if (type == JSON_STRING && json_append_key(&err_, text, len, &keys_)) {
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

void PushParser::start_value(JSONTokenType type, const char *text, size_t len)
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
        value = json_parse_string(&err_, &arena_, text, len);
        break;
    case JSON_INTEGER:
        value = json_parse_integer(&err_, &arena_, text, len);
        break;
    case JSON_FLOAT:
        value = json_parse_float(&err_, &arena_, text, len);
        break;
    case JSON_KEYWORD:
        value = json_parse_keyword(&err_, &arena_, text, len);
        break;
    case JSON_ESCAPE:
        // Without arguments an escape is no value, and no error.
        fail(Level::Value, nullptr);
        return;
    default:
        fail(Level::Value, "expecting value");
        return;
    }
    if (!value) {
        // The literal has set its own message.
        fail(Level::Value, nullptr);
        return;
    }
    deliver(value);
}

void PushParser::push(Pos pos)
{
    if (depth_ == frames_.size()) {
        frames_.emplace_back();
    }
    frames_[depth_] = {pos, values_.size(), keys_.size()};
    depth_++;
}

void PushParser::close()
{
    const Frame &f = frames_[--depth_];
    const std::span<ZObject *const> members(values_.data() + f.first_value,
                                            values_.size() - f.first_value);
    ZObject *container;
    if (is_object(f.pos)) {
        container = zdict_new_packed(&arena_, members, keys_.data() + f.first_key,
                                     keys_.size() - f.first_key);
        keys_.resize(f.first_key);
    } else {
        container = zlist_new_packed(&arena_, members);
    }
    values_.resize(f.first_value);
    deliver(container);
}

void PushParser::deliver(ZObject *value)
{
    if (depth_ == 0) {
        result_ = value;
        state_ = State::Done;
        return;
    }
    Frame &f = frames_[depth_ - 1];
    values_.push_back(value);
    f.pos = f.pos == Pos::ObjectValue ? Pos::ObjectSep : Pos::ArraySep;
}

void PushParser::fail(Level level, const char *msg)
{
    if (msg) {
        json_parse_error(&err_, "%s", msg);
    }
    if (depth_ >= 2 || (depth_ == 1 && level == Level::Value)) {
        // A member of the outermost construct failed.
        json_parse_error(&err_, "%s", is_object(frames_[0].pos) ? "Missing value in dict" : "expecting value");
    }
    release_frames();
    state_ = State::Failed;
}

void PushParser::release_frames()
{
    // What has been delivered to the open constructs.
    for (ZObject *value : values_) {
        zobject_unref(value);
    }
    values_.clear();
    keys_.clear();
    depth_ = 0;
}

ZObject *PushParser::finish(Error **errp)
{
    if (state_ == State::Value) {
        // The message ended inside a construct.  A value that was due
        // fails as such; so does a key, which the recursive parser tries
        // to read as a value.
        g_assert(depth_ > 0);
        switch (frames_[depth_ - 1].pos) {
        case Pos::ArrayValue:
        case Pos::ObjectValue:
            fail(Level::Value, "premature EOI");
            break;
        case Pos::ObjectKey:
            fail(Level::Construct, "key is not a string in object");
            break;
        default:
            fail(Level::Construct, "premature EOI");
            break;
        }
    }
    ZObject *value = result_;
    result_ = nullptr;
    error_propagate(errp, err_);
    err_ = nullptr;
    state_ = State::Value;
    return value;
}

void PushParser::drop()
{
    release_frames();
    zobject_unref(result_);
    result_ = nullptr;
    error_free(err_);
    err_ = nullptr;
    state_ = State::Value;
}

// Splits the tokens into messages by the rule of the message splitter: a
// token joins the message, which then may be complete or bad.  Each
// message's value replaces the previous one; a bad message gives none.
struct TextParse {
    static constexpr bool private_lexer = true;

    PushParser parser;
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

ZObject *json_parse_text(const char *text, size_t len, Error **errp)
{
    JSONLexer lexer;
    json_lexer_init(&lexer, nullptr);
    TextParse parse;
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
