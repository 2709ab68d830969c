// The offscreen context on EGL: Mesa's surfaceless platform display (no
// window system needed), desktop OpenGL bound as the API, a configless
// 3.3 core-profile context made current without surfaces.  One display
// serves every context of the process.
#include "util/osdep.h"

#include "hw/xbox/nv2a/gl/gloffscreen.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <mutex>

#include "util/error.h"

// Sets up one EGL display on first use and hands out GL contexts on it. glo_context_try_new runs
// the setup through glo_init_once, then creates a context and leaves it current on the calling
// thread; glo_context_new does the same but ends the process on failure. glo_init_error carries
// the outcome of the setup to later creations, so a failed setup is not tried again. A context
// that is current on one thread must be released there with glo_make_current(nullptr) before
// another thread can take it.
struct GloContext {
    EGLContext context;
};

namespace {

// Assigned only after the checks in glo_platform_init have passed, so a value other than
// EGL_NO_DISPLAY means an initialized display.
EGLDisplay glo_display = EGL_NO_DISPLAY;
// Null once the display is ready; else why it is not.
const char *glo_init_error = "Unable to create GL context";
std::once_flag glo_init_once;

constexpr const char *GLO_MSG_CONTEXT = "Unable to create GL context";
constexpr const char *GLO_MSG_EXTENSIONS = "Unable to load the required EGL extensions";

void glo_platform_init()
{
    // These are client extensions, asked for without a display because the platform call below
    // depends on them.
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base") ||
        !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
        glo_init_error = GLO_MSG_EXTENSIONS;
        return;
    }
    EGLDisplay dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY,
                                              nullptr);
    EGLint major = 0, minor = 0;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor)) {
        glo_init_error = GLO_MSG_CONTEXT;
        return;
    }
    // Either extension allows a context to be created with EGL_NO_CONFIG_KHR in place of a config.
    bool configless = epoxy_has_egl_extension(dpy, "EGL_KHR_no_config_context") ||
                      epoxy_has_egl_extension(dpy, "EGL_MESA_configless_context");
    if (!configless || !epoxy_has_egl_extension(dpy, "EGL_KHR_surfaceless_context") ||
        !epoxy_has_egl_extension(dpy, "EGL_KHR_create_context")) {
        eglTerminate(dpy);
        glo_init_error = GLO_MSG_EXTENSIONS;
        return;
    }
    glo_display = dpy;
    glo_init_error = nullptr;
}

} // namespace

GloContext *glo_context_try_new(Error **errp)
{
    std::call_once(glo_init_once, glo_platform_init);
    if (glo_init_error) {
        error_set_generic(errp, "%s", glo_init_error);
        return nullptr;
    }
    // EGL keeps the bound API per thread, so it is set at each creation and not in the once-only
    // setup.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        error_set_generic(errp, "%s", GLO_MSG_CONTEXT);
        return nullptr;
    }
    const EGLint attribs[] = {
        EGL_CONTEXT_MAJOR_VERSION_KHR,
        3,
        EGL_CONTEXT_MINOR_VERSION_KHR,
        3,
        EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT_KHR,
        EGL_NONE,
    };
    EGLContext ctx = eglCreateContext(glo_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
    if (ctx == EGL_NO_CONTEXT) {
        error_set_generic(errp, "%s", GLO_MSG_CONTEXT);
        return nullptr;
    }
    auto *context = g_new0(GloContext, 1);
    context->context = ctx;
    if (!eglMakeCurrent(glo_display, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        eglDestroyContext(glo_display, ctx);
        g_free(context);
        error_set_generic(errp, "%s", GLO_MSG_CONTEXT);
        return nullptr;
    }
    return context;
}

GloContext *glo_context_new()
{
    Error *err = nullptr;
    GloContext *context = glo_context_try_new(&err);
    if (!context) {
        printf("%s\n", error_get_message(err));
        fflush(stdout);
        error_free(err);
        exit(1);
    }
    return context;
}

void glo_make_current(GloContext *context)
{
    if (glo_display == EGL_NO_DISPLAY) {
        return;
    }
    EGLContext ctx = context ? context->context : EGL_NO_CONTEXT;
    eglMakeCurrent(glo_display, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx);
}

void glo_context_free(GloContext *context)
{
    if (!context) {
        return;
    }
    // EGL defers the deletion of a context that is still current, so the calling thread lets go
    // first. This releases whatever context the thread had current, even if it is not the one
    // being freed.
    glo_make_current(nullptr);
    eglDestroyContext(glo_display, context->context);
    g_free(context);
}
