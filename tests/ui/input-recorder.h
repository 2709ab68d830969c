// An input handler that records the events it receives, one text each.
#pragma once

#include "util/osdep.h"

#include <string>
#include <vector>

#include "ui/input.h"

struct InputRecorder {
    InputHandler handler = {};
    InputHandlerState *state = nullptr;
    std::vector<std::string> log;

    InputRecorder(const char *name, uint32_t mask)
    {
        handler.name = name;
        handler.mask = mask;
        handler.event = [](Object *dev, ZyvaConsole *src, InputEvent *evt) {
            reinterpret_cast<InputRecorder *>(dev)->log.push_back(describe(evt));
        };
        handler.sync = [](Object *dev) { reinterpret_cast<InputRecorder *>(dev)->log.push_back("sync"); };
        state = input_handler_register(reinterpret_cast<Object *>(this), &handler);
    }
    ~InputRecorder() { input_handler_unregister(state); }
    InputRecorder(const InputRecorder &) = delete;
    InputRecorder &operator=(const InputRecorder &) = delete;

    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }

    static std::string describe(const InputEvent *evt)
    {
        switch (evt->type) {
        case INPUT_EVENT_KIND_KEY: {
            const InputKeyEvent *k = evt->u.key.data;
            std::string key = k->key->type == KEY_VALUE_KIND_ZCODE
                                  ? zapi_enum_lookup(&ZKeyCode_lookup, k->key->u.zcode.data)
                                  : "#" + std::to_string(k->key->u.number.data);
            return "key " + key + (k->down ? " down" : " up");
        }
        case INPUT_EVENT_KIND_BTN:
            return std::string("btn ") + zapi_enum_lookup(&InputButton_lookup, evt->u.btn.data->button) +
                   (evt->u.btn.data->down ? " down" : " up");
        case INPUT_EVENT_KIND_REL:
            return std::string("rel ") + zapi_enum_lookup(&InputAxis_lookup, evt->u.rel.data->axis) +
                   " " + std::to_string(evt->u.rel.data->value);
        case INPUT_EVENT_KIND_ABS:
            return std::string("abs ") + zapi_enum_lookup(&InputAxis_lookup, evt->u.abs.data->axis) +
                   " " + std::to_string(evt->u.abs.data->value);
        default:
            return "?";
        }
    }
};
