// Shut-down frees whatever the program left: sessions with their databases,
// data managers, database managers and stores; components that outlive the
// engine can still be freed safely.

#include "storage/ETblError.h"
#include "storage/ETblFileManage.h"
#include "support/FakeDataset.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ember;
using namespace ember_test;

// Leaves databases, a connected dataset, a session and a data manager alive, shuts the engine down
// beneath them, then starts it again and checks that the global managers begin empty. The checks
// on the leftovers hold between the two calls, while the session list cannot be reached.
TEST(EngineShutdown, FreesEverythingLeftAndStartsAgain) {
    TempFolder tmp;
    std::unique_ptr<TEmberDatabase> folder(rtl::CreateComponent<TEmberDatabase>(nullptr));
    folder->SetDatabaseName("Left");
    folder->SetDirectory(tmp.Path());
    folder->Open();
    std::unique_ptr<TEmberDatabase> file(rtl::CreateComponent<TEmberDatabase>(nullptr));
    file->SetDatabaseName("LeftFile");
    file->SetDatabaseFileName(tmp.Path() + "/left.edb");
    file->Open();
    FakeDataset ds;
    ds.Open(folder.get());

    // The form owns both components, so its count falls from 2 to 1 when shut-down frees the
    // session, while bound stays and loses its session pointer.
    rtl::TComponent form(nullptr);
    TEmberSession* session = rtl::CreateComponent<TEmberSession>(&form);
    session->SetSessionName("LeftSession");
    TEmberDatabase* bound = rtl::CreateComponent<TEmberDatabase>(&form);
    bound->SetSessionName("LeftSession");
    session->OpenDatabase("MEMORY", "", nullptr);
    TemDataManagerRef orders;
    {
        // The factory lives only for this block; orders is declared outside it and keeps its
        // reference through shut-down.
        FakeDataManagerFactory factory;
        orders = emGetDataManager("Orders", folder->Handle());
    }

    // The unique_ptrs still own folder and file, so shut-down may close these components but must
    // not delete them.
    EmberShutdown();
    EXPECT_FALSE(EmberStarted());
    EXPECT_FALSE(folder->Connected());
    EXPECT_FALSE(file->Connected());
    EXPECT_EQ(form.ComponentCount(), 1) << "the session went with the session list";
    EXPECT_EQ(bound->Session(), nullptr);
    EXPECT_THROW(emSessions(), ETblException);

    EmberStartup();
    EXPECT_TRUE(emDatabaseManagers().Empty());
    EXPECT_TRUE(emDataManagers().Empty());
    EXPECT_TRUE(emPFSManager().Stores().empty());
    EXPECT_EQ(emSessions().Count(), 1);
    EXPECT_FALSE(ds.GetActive()) << "closed with its database at shut-down";
    orders.reset();  // freed at shut-down: letting go after it is harmless
}

}  // namespace
