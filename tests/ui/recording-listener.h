// A display listener that records what the display core tells it, and a
// device whose graphic hardware operations record their calls.
#pragma once

#include "util/osdep.h"

#include <string>
#include <vector>

#include "ui/console.h"

struct RecordingListener {
    DisplayChangeListener dcl = {};
    DisplayChangeListenerOps ops = {};
    std::vector<std::string> log;
    DisplaySurface *surface = nullptr;
    int refreshes = 0;

    // gfx: update, switch and refresh; text: the three text operations.
    explicit RecordingListener(ZyvaConsole *con = nullptr, bool gfx = true, bool text = false)
    {
        ops.dpy_name = "recorder";
        if (gfx) {
            ops.dpy_refresh = [](DisplayChangeListener *d) { of(d)->refreshes++; };
            ops.dpy_gfx_update = [](DisplayChangeListener *d, int x, int y, int w, int h) {
                of(d)->log.push_back("update " + std::to_string(x) + " " + std::to_string(y) +
                                     " " + std::to_string(w) + " " + std::to_string(h));
            };
            ops.dpy_gfx_switch = [](DisplayChangeListener *d, DisplaySurface *s) {
                of(d)->surface = s;
                of(d)->log.push_back(s ? "switch " + std::to_string(surface_width(s)) + "x" +
                                             std::to_string(surface_height(s))
                                       : "switch none");
            };
        }
        if (text) {
            ops.dpy_text_cursor = [](DisplayChangeListener *d, int x, int y) {
                of(d)->log.push_back("cursor " + std::to_string(x) + " " + std::to_string(y));
            };
            ops.dpy_text_resize = [](DisplayChangeListener *d, int w, int h) {
                of(d)->log.push_back("resize " + std::to_string(w) + " " + std::to_string(h));
            };
            ops.dpy_text_update = [](DisplayChangeListener *d, int x, int y, int w, int h) {
                of(d)->log.push_back("text " + std::to_string(x) + " " + std::to_string(y) + " " +
                                     std::to_string(w) + " " + std::to_string(h));
            };
        }
        dcl.ops = &ops;
        dcl.con = con;
    }
    ~RecordingListener()
    {
        if (dcl.ds) {
            display_listener_unregister(&dcl);
        }
    }
    void attach() { display_listener_register(&dcl); }
    static RecordingListener *of(DisplayChangeListener *d)
    {
        return reinterpret_cast<RecordingListener *>(d);
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
};
static_assert(offsetof(RecordingListener, dcl) == 0);

struct RecordingDevice {
    GraphicHwOps ops = {};
    std::vector<uint64_t> intervals;
    std::vector<ZyvaUIInfo> infos;
    int updates = 0;

    explicit RecordingDevice(bool ui_info = true)
    {
        ops.gfx_update = [](void *o) { static_cast<RecordingDevice *>(o)->updates++; };
        ops.update_interval = [](void *o, uint64_t i) {
            static_cast<RecordingDevice *>(o)->intervals.push_back(i);
        };
        if (ui_info) {
            ops.ui_info = [](void *o, uint32_t head, ZyvaUIInfo *info) {
                static_cast<RecordingDevice *>(o)->infos.push_back(*info);
                return 0;
            };
        }
    }
};
