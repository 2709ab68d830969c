// The object types and the migration object for test programs that save
// or load state in-process: registered and created before the first test,
// as the program does at start-up, and dropped after the last.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include "migration/migration.h"
#include "util/module.h"

class MigrationObjectEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_ZOM);
        migration_object_init();
    }
    void TearDown() override { migration_object_finalize(); }
};

inline testing::Environment *const migration_object_environment =
    testing::AddGlobalTestEnvironment(new MigrationObjectEnvironment);
