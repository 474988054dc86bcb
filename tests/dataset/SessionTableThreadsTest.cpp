// Two threads on one table through separate sessions: each works inside its
// own session's lock, and the table ends with every record of both, each
// record id once, every index in order.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"
#include "engine/DataManagerTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace dmtest;

// Creates an indexed table, lets two threads fill it through their own sessions and databases,
// then reopens it to check records and indexes. Setup and checks run on the main thread, before
// the workers start and after both are joined.
TEST(SessionTableThreads, TwoSessionsInsertIntoOneTable) {
    TempFolder folder;
    {
        // The block closes the creating store before the sessions open their databases on the
        // folder.
        Store s(Kind::Folder, folder.Path());
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        rtl::TIndexDefs defs;
        defs.Add("ByName", "Name", {});
        auto dm = s.Dm("Shared");
        dm->CreateTable(fields, defs, false, 1000);
    }
    constexpr int kPerThread = 100;
    std::atomic<int> failures{0};
    // Sessions and databases are made here; each thread uses its own.
    struct Side {
        std::unique_ptr<TEmberSession> session;
        TEmberDatabase* database = nullptr;  // owned by the session
    };
    Side sides[2];
    for (int i = 0; i < 2; ++i) {
        sides[i].session.reset(rtl::CreateComponent<TEmberSession>(nullptr));
        sides[i].session->SetSessionName("ThreadSession" + rtl::IntToStr(i));
        sides[i].database = rtl::CreateComponent<TEmberDatabase>(sides[i].session.get());
        sides[i].database->SetDatabaseName("ThreadDb" + rtl::IntToStr(i));
        sides[i].database->SetDirectory(folder.Path());
        sides[i].database->Open();
    }
    auto worker = [&](int side) {
        TEmberSession* session = sides[side].session.get();
        std::shared_ptr<TEmberDataManager> dm;
        FakeDataset ds;
        try {
            {
                // This lock covers fetching and connecting, and ends before the loop so that the
                // other thread can get in.
                TemSessionLock lock(session);
                dm = std::static_pointer_cast<TEmberDataManager>(
                    emGetDataManager("Shared", sides[side].database->Handle()));
                if (dm->ConnectDataset(&ds) != emOpenOk) {
                    ++failures;
                    return;
                }
            }
            for (int k = 0; k < kPerThread; ++k) {
                // Locking per record lets the threads interleave, while assigning the id and
                // inserting stay one step. The 0 in the row is replaced by the assigned id; side 1
                // at k = 42 writes the name "s1-42".
                TemSessionLock lock(session);
                Row row{0, "s" + rtl::IntToStr(side) + "-" + rtl::IntToStr(k), k, 0};
                std::vector<std::uint8_t> image = MakeImage(*dm, row);
                dm->AssignNewRecordId(image.data());
                dm->InsertRecord(image.data(), 1);
            }
            TemSessionLock lock(session);
            dm->DisconnectDataset(&ds);
            // dm outlives the lock's scope, so without this reset the handle would be let go only
            // after unlocking.
            dm.reset();
        } catch (...) {
            // An exception leaving a thread function would end the whole process, so it is counted
            // instead.
            ++failures;
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    {
        Store s(Kind::Folder, folder.Path());
        Cursor c(s, "Shared");
        ASSERT_EQ(c.status, 0);
        const std::map<std::int32_t, Row> rows = ReadTable(*c.dm);
        // The map is keyed by record id, so a repeated id would leave fewer than 200 rows.
        EXPECT_EQ(rows.size(), 2u * kPerThread);
        ExpectIndexesInOrder(*c.dm);
    }
    for (Side& side : sides) side.session.reset();
}

}  // namespace
