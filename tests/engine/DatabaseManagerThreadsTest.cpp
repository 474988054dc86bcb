// Database managers made and freed on several threads at once: sessions of
// their own open and close databases of one folder, so that the registry
// hands one manager to some threads while another thread's close frees it.
// Also run under ThreadSanitizer.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"
#include "engine/EmberDatabaseManager.h"
#include "support/FakeDataset.h"
#include "support/SessionDatabases.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace ember;
using namespace ember_test;

TEST(DatabaseManagerThreads, ManagersOfOneFolderAreSharedAndFreedByTheLastUser) {
    TempFolder folder;
    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    std::vector<std::unique_ptr<TEmberSession>> sessions;
    std::vector<TEmberDatabase*> databases;  // owned by their sessions
    for (int i = 0; i < kThreads; ++i) {
        sessions.push_back(NewSession("ManagerThread" + rtl::IntToStr(i)));
        TEmberDatabase* db = rtl::CreateComponent<TEmberDatabase>(sessions.back().get());
        db->SetDatabaseName("ManagerDb" + rtl::IntToStr(i));
        db->SetDirectory(folder.Path());
        databases.push_back(db);
    }
    std::atomic<int> failures{0};
    auto worker = [&](int i) {
        TEmberDatabase* db = databases[static_cast<std::size_t>(i)];
        try {
            for (int round = 0; round < kRounds; ++round) {
                db->Open();
                // A dataset attached and detached while others come and go.
                FakeDataset ds;
                ds.Open(db);
                {
                    TemLockGuard guard(emDatabaseManagersLock());
                    if (db->Handle() == nullptr || db->Handle()->DatasetList().IndexOf(&ds) < 0) ++failures;
                }
                ds.Close();
                db->Close();
            }
        } catch (...) {
            ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The last close of every round freed what it left unused.
    TemLockGuard guard(emDatabaseManagersLock());
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

}  // namespace
