// The keyboard LED state as the input layer's LED listeners hear it: a
// listener registered when the program loads keeps the last state.
#pragma once

#include "util/osdep.h"

#include "ui/input.h"

inline int recorded_leds = -1;

inline LegacyLedEntry *const led_recorder =
    input_legacy_add_led_handler([](void *, int ledstate) { recorded_leds = ledstate; }, nullptr);
