#pragma once
// The test programs of the engine and dataset layers start the engine once
// for the whole run, as a program does (with the password check's deliberate
// delay set to zero), and check after every test that no data manager,
// database manager, session or database of the default session was left
// behind. Leftovers are reported as a failure of that test; data
// managers and database managers are then freed, so later tests start clean.

#include "engine/EmberDatabaseManager.h"
#include "engine/EmberTable.h"
#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"
#include "platform/SysUtils.h"
#include "storage/ESFSPassword.h"

#include <gtest/gtest.h>

#include <string>

namespace ember_test {

using namespace ember;

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Opening an encrypted database waits the password check's
        // deliberate delay; only the storage test of that delay needs it.
        delay_ = SetPasswordVerifyDelay(0);
        EmberStartup();
    }
    void TearDown() override {
        EmberShutdown();
        SetPasswordVerifyDelay(delay_);
    }

private:
    int delay_ = 0;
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
        // Sessions and databases of the default session that a test made and
        // did not free are reported once (they may belong to an owner).
        const int sessions = emSessions().Count();
        TEmberSession* def = emGetDefaultSession();
        const int databases = def != nullptr ? def->DatabaseCount() : 0;
        if (sessions > knownSessions_) leaked += " " + rtl::IntToStr(sessions - knownSessions_) + " session(s);";
        if (databases > knownDatabases_)
            leaked += " " + rtl::IntToStr(databases - knownDatabases_) + " database(s) of the default session;";
        knownSessions_ = sessions;
        knownDatabases_ = databases;
        if (leaked.empty()) return;
        ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left behind:" << leaked;
        // Databases still connected would keep pointers to the managers
        // freed below: close them first.
        for (int i = 0; i < emSessions().Count(); ++i) {
            TEmberSession* session = emSessions().Sessions(i);
            for (int j = session->DatabaseCount() - 1; j >= 0; --j) {
                try {
                    session->Databases(j)->Close();
                } catch (...) {
                }
            }
        }
        while (!emDataManagers().Empty()) delete emDataManagers().First();
        while (!emDatabaseManagers().Empty()) delete emDatabaseManagers().First();
    }

private:
    // The session "Default" alone, with no database.
    int knownSessions_ = 1;
    int knownDatabases_ = 0;
};

// Registers the environment and the check; called once per test program.
inline bool RegisterEngineEnvironment() {
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new RegistryLeakCheck);
    return true;
}

}  // namespace ember_test
