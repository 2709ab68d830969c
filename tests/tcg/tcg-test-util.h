// A small harness for code-generator tests: the translator started once
// per test program, an env record with globals in it, and a way to turn the
// current op list into host code and run it.
#pragma once

#include "util/osdep.h"

#include <string>

#include "exec/exec-all.h"
#include "tcg/tcg.h"

namespace tcgtest {

inline constexpr int NUM_G = 8;

// The vCPU state of the tests.  Every global lives here; mem is the host
// memory that the ld/st ops reach through env.
struct TestEnv {
    uint64_t g64[NUM_G];
    uint32_t g32[NUM_G];
    uint8_t mem[128];
    // Where test blocks leave the values of their temps.
    uint64_t out[64];
};

// Globals on env, created once by init().
extern TCGHandleI64 g64[NUM_G];
extern TCGHandleI32 g32[NUM_G];

// Starts the translator once per program (code buffer, prologue, globals).
void init();

// A fresh translation on the initial context, which becomes the current
// context.
TCGContext *start();

// Host code for the current op list at the context's code_gen_ptr; the
// result of tcg_gen_code.  The context's code_gen_data then marks where
// the block's constants start, null when it has none.
int gen(TranslationBlock *tb);

// Enters the block's host code through the prologue with env.
uintptr_t run(const TranslationBlock &tb, TestEnv *env);

// What tcg_log_ops writes for the context's op list.
std::string logged_ops(TCGContext *s);

// Saves the whole initial context and puts it back when destroyed, for
// tests that add globals or change it otherwise.
class InitCtxSnapshot {
  public:
    InitCtxSnapshot();
    ~InitCtxSnapshot();
    InitCtxSnapshot(const InitCtxSnapshot &) = delete;
    InitCtxSnapshot &operator=(const InitCtxSnapshot &) = delete;

  private:
    TCGContext *saved_;
};

}  // namespace tcgtest
