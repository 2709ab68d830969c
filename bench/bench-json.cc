// JSON parse and write throughput on a large generated document, beside
// RapidJSON's DOM parser and writer on the same text in the same run.
// Compare the bytes_per_second of each zyva/RapidJSON pair.  The parse is
// measured on both of its paths: a whole text, and the token queues that a
// monitor's message splitter hands over.
#include "util/osdep.h"

#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zjson.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// About 8 MB and 1.7 Mi tokens (one message stays below 2 Mi): records with strings (some escaped or non-ASCII), integers,
// doubles, booleans, nulls and small nested lists and objects, the mix of
// a machine-protocol reply or a configuration dump.
const std::string &document()
{
    static const std::string doc = [] {
        std::mt19937_64 rng(1);
        std::string s = "[";
        for (int i = 0; i < 30000; i++) {
            char buf[512];
            snprintf(buf, sizeof(buf),
                     "%s{\"id\": %d, \"name\": \"device-%llu\", \"path\": \"/machine/peripheral/dev%d\", "
                     "\"size\": %llu, \"ratio\": %.17g, \"enabled\": %s, \"parent\": null, "
                     "\"label\": \"caf\\u00e9 \xe2\x82\xac %d\\n\", "
                     "\"regs\": [%d, %d, %d, %d], \"props\": {\"x\": %.6f, \"y\": -%d}}",
                     i ? ", " : "", i, static_cast<unsigned long long>(rng() % 100000), i,
                     static_cast<unsigned long long>(rng()), static_cast<double>(rng() % 1000000) / 7.0,
                     (rng() & 1) ? "true" : "false", i, static_cast<int>(rng() % 256),
                     static_cast<int>(rng() % 65536), static_cast<int>(rng() % 16), i * 4,
                     static_cast<double>(rng() % 10000) / 100.0, static_cast<int>(rng() % 1000));
            s += buf;
        }
        s += "]";
        return s;
    }();
    return doc;
}

void BM_parse_zyva(benchmark::State &state)
{
    const std::string &doc = document();
    for (auto _ : state) {
        ZObject *obj = zobject_from_json(doc.c_str(), &error_abort);
        benchmark::DoNotOptimize(obj);
        zobject_unref(obj);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_parse_zyva)->Unit(benchmark::kMillisecond);

// The document fed to a message splitter in 4 KiB pieces, as a monitor
// reads it, and its message parsed from the token queue.
void BM_parse_zyva_queued(benchmark::State &state)
{
    struct Queued {
        JSONMessageParser parser;
        ZObject *result = nullptr;
    };
    const std::string &doc = document();
    for (auto _ : state) {
        Queued q;
        json_message_parser_init(&q.parser, [](JSONMessageParser *parser, GQueue *tokens) {
            Queued *q = container_of(parser, Queued, parser);
            zobject_unref(q->result);
            q->result = json_parser_parse(tokens, nullptr, &error_abort);
        });
        for (size_t i = 0; i < doc.size(); i += 4096) {
            json_message_parser_feed(&q.parser, doc.data() + i, std::min<size_t>(4096, doc.size() - i));
        }
        json_message_parser_flush(&q.parser);
        json_message_parser_destroy(&q.parser);
        if (!q.result) {
            state.SkipWithError("no value");
        }
        benchmark::DoNotOptimize(q.result);
        zobject_unref(q.result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_parse_zyva_queued)->Unit(benchmark::kMillisecond);

// Short messages, as a monitor receives them: commands with a few
// arguments, 2000 of them in one stream.
const std::vector<std::string> &commands()
{
    static const std::vector<std::string> cmds = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 2000; i++) {
            char buf[256];
            switch (i % 3) {
            case 0:
                snprintf(buf, sizeof(buf),
                         "{\"execute\": \"zom-set\", \"arguments\": {\"path\": \"/machine/peripheral/dev%d\", "
                         "\"property\": \"enabled\", \"value\": true}, \"id\": %d}",
                         i, i);
                break;
            case 1:
                snprintf(buf, sizeof(buf), "{\"execute\": \"query-status\", \"id\": %d}", i);
                break;
            default:
                snprintf(buf, sizeof(buf),
                         "{\"execute\": \"memsave\", \"arguments\": {\"val\": %d, \"size\": 4096, "
                         "\"filename\": \"/tmp/m%d\", \"cpu-index\": 0}}",
                         i * 4096, i);
                break;
            }
            v.emplace_back(buf);
        }
        return v;
    }();
    return cmds;
}

// Each command on its own as a whole text.
void BM_parse_zyva_commands(benchmark::State &state)
{
    size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string &cmd : commands()) {
            ZObject *obj = zobject_from_json(cmd.c_str(), &error_abort);
            benchmark::DoNotOptimize(obj);
            zobject_unref(obj);
            bytes += cmd.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_parse_zyva_commands)->Unit(benchmark::kMicrosecond);

// The commands as one stream through a message splitter, each message
// parsed from its token queue.
void BM_parse_zyva_commands_queued(benchmark::State &state)
{
    std::string stream;
    for (const std::string &cmd : commands()) {
        stream += cmd + "\n";
    }
    size_t messages = 0;
    for (auto _ : state) {
        struct Queued {
            JSONMessageParser parser;
            size_t *messages;
        } q;
        q.messages = &messages;
        json_message_parser_init(&q.parser, [](JSONMessageParser *parser, GQueue *tokens) {
            Queued *q = container_of(parser, Queued, parser);
            ZObject *obj = json_parser_parse(tokens, nullptr, &error_abort);
            *q->messages += obj != nullptr;
            zobject_unref(obj);
        });
        for (size_t i = 0; i < stream.size(); i += 4096) {
            json_message_parser_feed(&q.parser, stream.data() + i, std::min<size_t>(4096, stream.size() - i));
        }
        json_message_parser_flush(&q.parser);
        json_message_parser_destroy(&q.parser);
    }
    if (messages != state.iterations() * commands().size()) {
        state.SkipWithError("a message failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_parse_zyva_commands_queued)->Unit(benchmark::kMicrosecond);

void BM_parse_rapidjson(benchmark::State &state)
{
    const std::string &doc = document();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(doc.c_str(), doc.size());
        if (d.HasParseError()) {
            state.SkipWithError("RapidJSON parse error");
        }
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_parse_rapidjson)->Unit(benchmark::kMillisecond);

void BM_write_zyva(benchmark::State &state)
{
    ZObject *obj = zobject_from_json(document().c_str(), &error_abort);
    size_t bytes = 0;
    for (auto _ : state) {
        ZString *out = zobject_to_json(obj);
        bytes += zstring_get_length(out);
        zobject_unref(out);
    }
    zobject_unref(obj);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_write_zyva)->Unit(benchmark::kMillisecond);

void BM_write_rapidjson(benchmark::State &state)
{
    rapidjson::Document d;
    d.Parse(document().c_str(), document().size());
    size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
        d.Accept(writer);
        bytes += buf.GetSize();
        benchmark::DoNotOptimize(buf.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_write_rapidjson)->Unit(benchmark::kMillisecond);

} // namespace
