#pragma once
// The test programs of the engine and dataset layers start the engine once
// for the whole run, as a program does, and check after every test that no
// data manager or database manager was left behind. Leftovers are reported
// as a failure of that test and then freed, so later tests start clean.

#include "engine/EmberDatabaseManager.h"
#include "engine/EmberTable.h"

#include <gtest/gtest.h>

#include <string>

namespace ember_test {

using namespace ember;

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { EmberStartup(); }
    void TearDown() override { EmberShutdown(); }
};

class RegistryLeakCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!EmberStarted()) return;
        std::string leaked;
        {
            TemLockGuard guard(emDataManagersLock());
            for (TEmberDataManagerBase* dm : emDataManagers())
                leaked += " data manager '" + dm->TableName() + "';";
        }
        {
            TemLockGuard guard(emDatabaseManagersLock());
            for (TEmberDatabaseManager* m : emDatabaseManagers())
                leaked += " database manager '" + m->path + "';";
        }
        if (leaked.empty()) return;
        ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left behind:" << leaked;
        while (!emDataManagers().Empty()) delete emDataManagers().First();
        while (!emDatabaseManagers().Empty()) delete emDatabaseManagers().First();
    }
};

// Registers the environment and the check; called once per test program.
inline bool RegisterEngineEnvironment() {
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new RegistryLeakCheck);
    return true;
}

}  // namespace ember_test
