// An input event routed to its handler by the input layer, beside calling
// the handler's event operation directly.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "ui/input.h"

namespace {

int events;

void count_event(Object *dev, ZyvaConsole *src, InputEvent *evt)
{
    events++;
    benchmark::DoNotOptimize(evt);
}

const InputHandler counter = {"counter", INPUT_EVENT_MASK_REL, count_event, nullptr};
const InputHandler keyboard = {"keyboard", INPUT_EVENT_MASK_KEY, count_event, nullptr};

InputHandlerState *registered()
{
    // A keyboard first: the pointer event passes it on the way.
    static InputHandlerState *s = [] {
        input_handler_register(nullptr, &keyboard);
        return input_handler_register(nullptr, &counter);
    }();
    return s;
}

void BM_InputEventRouted(benchmark::State &state)
{
    registered();
    InputMoveEvent move = {INPUT_AXIS_X, 1};
    InputEvent evt = {};
    evt.type = INPUT_EVENT_KIND_REL;
    evt.u.rel.data = &move;
    for (auto _ : state) {
        input_event_send_impl(nullptr, &evt);
    }
}
BENCHMARK(BM_InputEventRouted);

void BM_InputHandlerCalledDirectly(benchmark::State &state)
{
    InputHandlerState *s = registered();
    InputMoveEvent move = {INPUT_AXIS_X, 1};
    InputEvent evt = {};
    evt.type = INPUT_EVENT_KIND_REL;
    evt.u.rel.data = &move;
    for (auto _ : state) {
        s->handler->event(s->dev, nullptr, &evt);
    }
}
BENCHMARK(BM_InputHandlerCalledDirectly);

} // namespace
