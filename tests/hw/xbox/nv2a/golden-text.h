// The expected shader texts kept under golden/ (SHADER_GOLDEN_DIR).
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

// A file that cannot be read marks the test as failed but does not stop it; the caller goes on
// with an empty string.
inline std::string golden(const char *name)
{
    std::string path = std::string(SHADER_GOLDEN_DIR) + "/" + name;
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::string r(text, len);
    g_free(text);
    return r;
}
