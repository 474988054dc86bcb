// The data manager's lifecycle: connecting datasets (status codes, modes,
// passwords, read-only), failures inside the open sequence, closing with a
// flush that fails or a BLOB directory out of step, encrypted tables.

#include "DataManagerTestUtil.h"

#include "engine/ETblByteOrder.h"
#include "platform/ScopedHook.h"
#include "platform/Ticks.h"
#include "storage/ESFSPassword.h"
#include "storage/ETblCompress.h"

#include <optional>

namespace {

using namespace dmtest;

// ---------------------------------------------------------------------------
// A BLOB storage stand-in: counts BLOB records and fails on request.

struct FakeBLOBConfig {
    int startRecords = -1;  // -1: as many as the table has
    // Read at each call, not at construction, so a test can switch a failure on or off while a
    // store is already in use.
    bool failLoad = false;
    bool failSave = false;
    int saves = 0;
    int adds = 0;
};
// Points at the running test's config between SetUp and TearDown and is null otherwise. The fake
// store dereferences it unchecked, so no store may be loaded, saved or extended outside that span.
FakeBLOBConfig* gFake = nullptr;

// Keeps only a record count; values are neither stored nor returned. That is enough for tests that
// compare the table's record count with the BLOB directory's, or that need Load or SaveHeaders to
// throw at a chosen moment.
class FakeBLOBStore : public TemBLOBStore {
public:
    explicit FakeBLOBStore(TEmberDataManager& dm) : dm_(dm) {}
    void CreateEmpty() override { records_ = 0; }
    void Load() override {
        if (gFake->failLoad) throw rtl::Exception("FakeBLOBStore.Load - damaged directory");
        // A non-negative startRecords makes the directory disagree with the table: with 2 set and
        // 4 records in the table, the count starts at 2 and the manager has to add 2. At -1 both
        // counts agree from the start.
        records_ = gFake->startRecords >= 0 ? gFake->startRecords : dm_.Table().tableHeader.RecordCount;
    }
    void SaveHeaders(bool) override {
        // Counted before the throw, so a failed attempt counts as well.
        ++gFake->saves;
        if (gFake->failSave) throw rtl::Exception("FakeBLOBStore.SaveHeaders - disk full");
    }
    std::int32_t RecordCount() const override { return records_; }
    std::int32_t BlockSize() const override { return 512; }
    // The count of calls goes to the shared config, where the test can still read it; records_
    // belongs to this one store.
    void AddRecord() override {
        ++gFake->adds;
        ++records_;
    }
    void DeleteRecord(std::int32_t) override { --records_; }
    void DeleteValue(std::int32_t, std::int32_t) override {}
    void ReadValue(rtl::TStream&, std::int32_t, std::int32_t) override {}
    void WriteValue(rtl::TStream&, std::int32_t, std::int32_t) override {}

private:
    // A reference, not ownership: the manager must outlive its store, since Load reads the record
    // count through it.
    TEmberDataManager& dm_;
    std::int32_t records_ = 0;
};

std::unique_ptr<TemBLOBStore> MakeFake(TEmberDataManager& dm) { return std::make_unique<FakeBLOBStore>(dm); }

std::string* gNotes = nullptr;
// Appends instead of overwriting, because one close may report more than one message; the tests
// search the collected text with find.
void CollectNote(const std::string& message) { *gNotes += message + "\n"; }

// Installs the fake BLOB storage and a collecting notifier for a test.
class WithBLOBs : public ::testing::Test {
protected:
    // The pointers are set before the hooks go in, so that neither MakeFake's stores nor
    // CollectNote can run while gFake or gNotes is null.
    void SetUp() override {
        gFake = &config;
        gNotes = &notes;
        factory_.emplace(&MakeFake);
        notifier_.emplace(&CollectNote);
    }
    // The reverse order of SetUp: hooks out first, then the pointers cleared. A notification
    // arriving in between would otherwise write through a null gNotes.
    void TearDown() override {
        notifier_.reset();
        factory_.reset();
        gFake = nullptr;
        gNotes = nullptr;
    }

    // Poster follows the three catalog fields, so it is field 3 counted from zero and the header's
    // FieldCount is 4.
    void CreateBLOBTable(const Store& s, const std::string& table) {
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        fields.Add("Poster", rtl::ftBlob);
        auto dm = s.Dm(table);
        dm->CreateTable(fields, rtl::TIndexDefs(), true, 1000);
        dm.reset();
    }

    FakeBLOBConfig config;
    std::string notes;

private:
    // Optional because a ScopedHook is active for as long as it exists: emplace in SetUp and reset
    // in TearDown fix the moments, independent of the fixture's construction and destruction.
    std::optional<rtl::ScopedHook<&emSetBLOBStoreFactory>> factory_;
    std::optional<rtl::ScopedHook<&emSetDataManagerNotifier>> notifier_;
};

// Encryption and password are set before CreateTable, which writes the table with them. The handle
// is released at the end, so that a later Cursor opens the table from its files.
void CreateCatalog(const Store& s, const std::string& table, bool encrypted = false,
                   const std::string& password = std::string()) {
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    rtl::TIndexDefs defs;
    defs.Add("ByName", "Name", {});
    auto dm = s.Dm(table);
    dm->SetEncrypted(encrypted);
    dm->SetPassword(password);
    dm->CreateTable(fields, defs, false, 1000);
    dm.reset();
}

// Adds the table record only. On a table with a BLOB field the caller must also call
// emAddBLOBRecord, or the two counts drift apart.
void Insert(TEmberDataManager& dm, const Row& r) {
    auto img = MakeImage(dm, r);
    dm.InsertRecord(img.data(), 0);
}

// Returns an empty string when f does not throw, so a comparison with an expected message fails in
// that case too. Exceptions of other types pass through and fail the test.
std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const rtl::Exception& e) {
        return e.Message();
    }
    return std::string();
}

// ---------------------------------------------------------------------------

TEST(DataManagerConnect, MissingTableAndModes) {
    Store s(Kind::Folder);
    {
        // A table that does not exist is a status, not an exception, and once the cursor is gone
        // no manager stays registered for the name.
        Cursor missing(s, "Nowhere");
        EXPECT_EQ(missing.status, emOpenNoTable);
    }
    EXPECT_TRUE(emDataManagers().Empty());

    CreateCatalog(s, "T");
    Cursor first(s, "T");
    ASSERT_EQ(first.status, 0);
    FakeDataset other;
    other.inMemory = true;
    // A mode conflict throws instead of returning a status. The refused dataset must not be
    // counted, and the table stays open for the first one.
    EXPECT_EQ(MessageOf([&] { first->ConnectDataset(&other); }),
              "TEmberDataManager.ConnectDataset - Cannot open dataset in both InMemory and other modes.");
    EXPECT_EQ(first->DatasetCount(), 1);
    EXPECT_TRUE(first->IsOpen());
}

TEST(DataManagerConnect, PlainTablePasswordsAndFileSize) {
    Store s(Kind::Folder);
    CreateCatalog(s, "T");
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        for (int i = 1; i <= 3; ++i) Insert(*c.dm, Row{i, "n", i, 0});
    }
    const std::string path = s.Folder() + "/T.dat";
    const std::string dat = ReadAll(path);
    // Appends 100 bytes that belong to no record; the header's record count does not cover them.
    WriteAll(path, dat + std::string(100, 'j'));
    Cursor first(s, "T", "one");
    ASSERT_EQ(first.status, 0);
    // The bytes after the last record are cut at once.
    EXPECT_EQ(ReadAll(path), dat);
    // Passwords of a table that is not encrypted are not compared.
    Cursor second(s, "T", "two");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(first->DatasetCount(), 2);
    second.Close();
    first.Close();
    EXPECT_EQ(ReadAll(path), dat);
    auto dm = s.Dm("T");
    // The store mode is taken from the connected datasets, so a manager without one has nothing to
    // decide by and throws.
    EXPECT_EQ(MessageOf([&] { dm->DetectFileStoreMode(); }),
              "TEmberDataManager.DetectFileStoreMode - there is no datasets, datasetList.count = 0");
    dm.reset();
}

TEST(DataManagerConnect, MissingIndexFileIsRecreatedUnlessReadOnly) {
    Store s(Kind::Folder);
    CreateCatalog(s, "T");
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        // Names run from n12 down to n1 while ids rise, so insertion order is not name order.
        for (int i = 1; i <= 12; ++i) Insert(*c.dm, Row{i, "n" + rtl::IntToStr(13 - i), i, 0});
    }
    const std::string idx = s.Folder() + "/T.idx";
    std::filesystem::remove(idx);
    {
        // Recreating the index file would be a write, so a read-only open is refused, and the
        // check below confirms that no file was created.
        Cursor ro(s, "T", "", true);
        EXPECT_EQ(ro.status, emOpenFailed);
    }
    EXPECT_FALSE(std::filesystem::exists(idx));
    // Calls OpenFiles directly to see the exception behind the status. No ConnectDataset is there
    // to clean up after it, so the test calls CloseFiles itself and then checks that no file is
    // left open.
    auto dm = s.Dm("T");
    dm->SetReadOnly(true);
    EXPECT_EQ(MessageOf([&] { dm->OpenFiles(false); }),
              "TEmberDataManager.OpenFiles - can not open file \"T.idx\", bCreated = 0, ReadOnly = 1");
    dm->CloseFiles();
    dm.reset();
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        // The definition of ByName went with the deleted file; the recreated one holds just the
        // @ID index.
        ASSERT_EQ(c->IndexCount(), 1);
        EXPECT_EQ(c->IndexList()[0].Name, "@ID");
        ExpectIndexesInOrder(*c.dm);
    }
    EXPECT_EQ(byteorder::GetInt32(ReadAll(idx), 0), 12);  // written at once, the table's stamp
}

TEST(DataManagerConnect, WritableDatasetJoiningAReadOnlyTableCanWrite) {
    Store s(Kind::Folder);
    CreateCatalog(s, "T");
    Cursor reader(s, "T", "", true);
    ASSERT_EQ(reader.status, 0);
    EXPECT_TRUE(reader->ReadOnly());
    EXPECT_TRUE(reader->DatFile()->ReadOnly());
    Cursor writer(s, "T");
    ASSERT_EQ(writer.status, 0);
    // Both cursors share one manager, so the writer's arrival has to turn the already open manager
    // and its .dat file from read-only to writable.
    ASSERT_EQ(writer.dm, reader.dm);
    EXPECT_FALSE(writer.ds.readOnly);
    EXPECT_FALSE(writer->ReadOnly());
    EXPECT_FALSE(writer->DatFile()->ReadOnly());
    Insert(*writer.dm, Row{1, "kept", 3, 1.5});
    writer.Close();
    reader.Close();
    // Opened after both cursors closed, so the record must come from the file and not from the
    // shared manager's memory.
    Cursor again(s, "T");
    ASSERT_EQ(again.status, 0);
    ASSERT_EQ(again->Table().tableHeader.RecordCount, 1);
    EXPECT_EQ(ReadRow(*again.dm, again->GetRecord(0)).Name, "kept");
}

TEST(DataManagerConnect, RebuildingIndexesReportsCompletion) {
    Store s(Kind::Folder);
    CreateCatalog(s, "T");
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        // i % 7 yields seven names for twenty records, so the rebuilt ByName index also has to
        // place duplicates: n1 to n6 occur three times, n0 twice.
        for (int i = 1; i <= 20; ++i) Insert(*c.dm, Row{i, "n" + rtl::IntToStr(i % 7), i, 0});
    }
    const std::string path = s.Folder() + "/T.idx";
    std::string idx = ReadAll(path);
    idx[0] = static_cast<char>(idx[0] + 1);  // a stamp that is not the table's
    WriteAll(path, idx);
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    // The rebuild reports its progress to the dataset being connected, and the last report must be
    // the full 100.
    EXPECT_EQ(c.ds.lastProgress, 100.0);
    ExpectIndexesInOrder(*c.dm);
}

TEST_F(WithBLOBs, FailureInsideOpenLeavesNothingHalfOpen) {
    Store s(Kind::Folder);
    CreateBLOBTable(s, "B");
    config.failLoad = true;
    auto dm = s.Dm("B");
    FakeDataset ds;
    // The exception comes from deep inside the open sequence, after ConnectDataset has begun its
    // work. The dataset must not stay in the list and the files opened so far must be closed
    // again.
    EXPECT_EQ(MessageOf([&] { dm->ConnectDataset(&ds); }), "FakeBLOBStore.Load - damaged directory");
    EXPECT_EQ(dm->DatasetCount(), 0);
    EXPECT_FALSE(dm->IsOpen());
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
    // The next open starts from the files again.
    config.failLoad = false;
    // The same manager and dataset objects are used again, so state left over from the failed
    // attempt would show here.
    EXPECT_EQ(dm->ConnectDataset(&ds), 0);
    EXPECT_EQ(dm->Table().tableHeader.FieldCount, 4);
    dm->DisconnectDataset(&ds);
    EXPECT_FALSE(dm->IsOpen());
    dm.reset();
    EXPECT_TRUE(emDataManagers().Empty());
}

TEST_F(WithBLOBs, DirectoryOutOfStepIsRepairedOnOpenAndFlushedAtClose) {
    Store s(Kind::Folder);
    CreateBLOBTable(s, "B");
    {
        Cursor c(s, "B");
        ASSERT_EQ(c.status, 0);
        for (int i = 1; i <= 3; ++i) {
            Insert(*c.dm, Row{i, "n", i, 0});
            c->emAddBLOBRecord();
        }
        // One more record without its BLOB record: reported at close, and
        // the records are written all the same.
        Insert(*c.dm, Row{4, "late", 4, 0});
    }
    EXPECT_NE(notes.find("TEmberDataManager.CloseTable - tableHeader.RecordCount <> blobFileHeader.RecordCount"),
              std::string::npos);
    // The reloaded directory claims 2 records against the table's 4, so opening must call
    // AddRecord twice. adds is cleared because the first half of the test already counted three
    // calls.
    config.startRecords = 2;
    config.adds = 0;
    Cursor c(s, "B");
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c->Table().tableHeader.RecordCount, 4);
    EXPECT_EQ(config.adds, 2);
    EXPECT_EQ(c->BLOBStore()->RecordCount(), 4);
    // Four inserts brought the stamp to 4; the repair counts as one change, not one for each of
    // the two BLOB records added.
    EXPECT_EQ(c->Table().tableHeader.ChangeStamp, 5);
    EXPECT_EQ(ReadRow(*c.dm, c->GetRecord(3)).Name, "late");
}

TEST_F(WithBLOBs, FailedFlushAtCloseGoesToTheNotifier) {
    Store s(Kind::Folder);
    CreateBLOBTable(s, "B");
    {
        Cursor c(s, "B");
        ASSERT_EQ(c.status, 0);
        Insert(*c.dm, Row{1, "n", 1, 0});
        c->emAddBLOBRecord();
        // Switched on last, so the insert and the BLOB record succeed and the flush at the end of
        // this scope is what fails. The cursor's end must not throw, and the manager and files
        // must still be released.
        config.failSave = true;
    }
    EXPECT_NE(notes.find(emCloseFlushFailedMessage), std::string::npos);
    EXPECT_TRUE(emDataManagers().Empty());
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
}

// ---------------------------------------------------------------------------
// Encrypted tables.

TEST(DataManagerEncrypted, PasswordFieldDataAndCrc) {
    Store s(Kind::Folder);
    CreateCatalog(s, "E", true, "secret");
    std::int32_t recordSize = 0, fieldDataSize = 0, headerSize = 0, crcOffset = 0;
    {
        Cursor c(s, "E", "secret");
        ASSERT_EQ(c.status, 0);
        EXPECT_TRUE(c->Table().tableHeader.Encrypted);
        // Age is left null here so that the null bitmap of record 0 has a known value to check in
        // the file.
        Insert(*c.dm, Row{1, "Alice in plain", std::nullopt, 2.5});
        Insert(*c.dm, Row{2, "Bob in plain", 40, 3.5});
        Insert(*c.dm, Row{3, "Carol in plain", 41, 4.5});
        recordSize = c->Table().recordSize;
        fieldDataSize = c->Table().fieldDataSize;
        headerSize = c->Table().headerSize;
        crcOffset = c->Table().crcOffset;
        // A second dataset must bring the table's password, whatever it
        // knows of the encryption.
        FakeDataset other;
        other.password = "guess";
        // Joining an open table with a wrong password throws, whereas opening a closed one returns
        // emOpenBadPassword. The refused dataset can join later with the right password.
        EXPECT_EQ(MessageOf([&] { c->ConnectDataset(&other); }),
                  "TEmberDataManager.ConnectDataset - Inavlid password for table \"E\"");
        EXPECT_EQ(c->DatasetCount(), 1);
        other.password = "secret";
        EXPECT_EQ(c->ConnectDataset(&other), 0);
        c->DisconnectDataset(&other);
    }
    const std::string path = s.Folder() + "/E.dat";
    std::string dat = ReadAll(path);
    // The file is exactly the header and three records, so the offsets computed below land on
    // record boundaries.
    ASSERT_EQ(dat.size(), static_cast<std::size_t>(headerSize + 3 * recordSize));
    const std::string rec0 = dat.substr(static_cast<std::size_t>(headerSize), static_cast<std::size_t>(recordSize));
    // Field data enciphered; record id, null bitmap and CRC text plain.
    EXPECT_EQ(rec0.find("Alice"), std::string::npos);
    // The record id follows the field data, then the null bitmap. Bit 1 stands for the second
    // field, which makes the bitmap byte 2 when only Age is null.
    EXPECT_EQ(byteorder::GetInt32(rec0, static_cast<std::size_t>(fieldDataSize)), 1);
    EXPECT_EQ(rec0[static_cast<std::size_t>(fieldDataSize + 4)], '\x02');  // Age is NULL
    EXPECT_EQ(rec0[static_cast<std::size_t>(crcOffset)], '\x08');

    // Neither an empty password nor one differing only in case may pass, and each refusal must
    // release the manager and its files.
    for (const char* wrong : {"", "Secret"}) {
        Cursor c(s, "E", wrong);
        EXPECT_EQ(c.status, emOpenBadPassword) << wrong;
    }
    EXPECT_TRUE(emDataManagers().Empty());
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
    // One flipped byte of record 1's field data fails its check.
    dat[static_cast<std::size_t>(headerSize + recordSize + 3)] ^= 0x01;
    WriteAll(path, dat);
    // A cache of one record per page, so that records 0 and 2 (the append
    // page) read on their own.
    struct OneRecordPages : FakeDataset {
        bool GetCacheDisabled() const override { return true; }
    } ds;
    ds.password = "secret";
    auto dm = s.Dm("E");
    // Connecting succeeds although record 1 is damaged: the check runs when a record is read and
    // deciphered, so the damage shows only at GetRecord(1).
    ASSERT_EQ(dm->ConnectDataset(&ds), 0);
    EXPECT_EQ(ReadRow(*dm, dm->GetRecord(0)).Name, "Alice in plain");
    EXPECT_EQ(ReadRow(*dm, dm->GetRecord(2)).Name, "Carol in plain");
    EXPECT_EQ(MessageOf([&] { dm->GetRecord(1); }),
              "Error in TEmberDataManager.ChangeBufferEncryption - crc calc error, decoding 2");
    dm->DisconnectDataset(&ds);
}

// The table's password check takes the engine's password check delay on
// purpose, right password or wrong: a clock that runs 1 ms per reading is
// read at least as many times as the delay has milliseconds. With the delay
// at zero, as the test programs set it, the check waits for nothing.
std::uint32_t clockReadings = 0;
std::uint32_t CountingClock() { return ++clockReadings; }

TEST(DataManagerEncrypted, ThePasswordCheckTakesTheDelay) {
    Store s(Kind::Folder);
    CreateCatalog(s, "E", true, "secret");
    // Replaces the tick source for the whole test; both hooks undo their setting when their scope
    // ends, so other tests keep the real clock and their own delay.
    const rtl::ScopedHook<&rtl::SetTickSource> clock(&CountingClock);
    for (const int delay : {256, 0}) {
        const rtl::ScopedHook<&SetPasswordVerifyDelay> setting(delay);
        for (const char* password : {"secret", "wrong"}) {
            // Cleared right before each open, so only the readings of that open are counted.
            clockReadings = 0;
            Cursor c(s, "E", password);
            EXPECT_EQ(c.status, std::string(password) == "secret" ? 0 : emOpenBadPassword);
            // At 1 ms per reading, a wait of 256 ms needs at least 256 readings. With no delay the
            // count must stay below that, which shows that the readings come from the wait.
            if (delay > 0) EXPECT_GE(clockReadings, 256u) << password;
            else EXPECT_LT(clockReadings, 256u) << password;
        }
    }
}

// An empty encrypted table has no record to try a password on: the check
// kept in the header decides. A table written before there was a check
// (its slot zeroed here) still opens with any password while empty, and
// gets a check once a record confirmed its password.
TEST(DataManagerEncrypted, EmptyTableRefusesAWrongPassword) {
    Store s(Kind::Folder);
    CreateCatalog(s, "E", true, "secret");
    struct Case {
        const char* Password;
        int Status;
    };
    for (const Case& c : {Case{"secret", 0}, Case{"anything", emOpenBadPassword}, Case{"Secret", emOpenBadPassword},
                          Case{"", emOpenBadPassword}}) {
        Cursor cur(s, "E", c.Password);
        EXPECT_EQ(cur.status, c.Status) << c.Password;
    }
    const std::string path = s.Folder() + "/E.dat";
    std::string dat = ReadAll(path);
    // The slot begins after the first 4 bytes and is 256 long, so it ends at byte 260; the check
    // fills its last emPasswordCheckSize bytes.
    const std::size_t slotEnd = 4 + 256;
    ASSERT_EQ(dat.substr(slotEnd - emPasswordCheckSize, 2), "PC");
    // Replaces the bytes by the same number of zeros, so the file size and the offsets after the
    // slot stay as they were.
    dat.replace(slotEnd - emPasswordCheckSize, emPasswordCheckSize, emPasswordCheckSize, '\0');
    WriteAll(path, dat);
    {
        // Opening with an unconfirmed password must not store a check for it, or the owner's open
        // below would be refused.
        Cursor old(s, "E", "anything");
        EXPECT_EQ(old.status, 0);
    }
    {
        // The table is still empty while this cursor opens, so the password is not confirmed by a
        // record yet.
        Cursor owner(s, "E", "secret");
        ASSERT_EQ(owner.status, 0);
        Insert(*owner.dm, Row{1, "Alice", 30, 1});
    }
    {
        // This open finds a record that deciphers with the password, which is when the table gets
        // its check. Deleting the record makes the table empty again, so the refusal below can
        // come only from the check.
        Cursor owner(s, "E", "secret");
        ASSERT_EQ(owner.status, 0);
        owner->emDeleteRecord(0, 0);
    }
    Cursor wrong(s, "E", "anything");
    EXPECT_EQ(wrong.status, emOpenBadPassword);
    Cursor right(s, "E", "secret");
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(right->Table().tableHeader.RecordCount, 0);
}

}  // namespace

namespace {

using namespace dmtest;

// ---------------------------------------------------------------------------
// BLOB values through the engine's own BLOB storage.

class DataManagerBLOBs : public ::testing::TestWithParam<Kind> {};

// Lengths and contents both depend on i: value 1 has 300 bytes and starts with "bi", value 6 has
// 1800 and starts with "gn". A value returned for the wrong record therefore cannot compare equal.
std::string Value(int i) {
    std::string v;
    for (int k = 0; k < 300 * i; ++k) v += static_cast<char>('a' + (k * 7 + i) % 26);
    return v;
}

TEST_P(DataManagerBLOBs, ValuesSurviveCloseAndReopen) {
    Store s(GetParam());
    // Each kind gets a table name of its own.
    const std::string table = std::string("Blob") + KindName(GetParam());
    {
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        fields.Add("Poster", rtl::ftBlob);
        auto dm = s.Dm(table);
        // Encryption and compression are both on, so a value has to pass through both ways and
        // back.
        dm->SetEncrypted(true);
        dm->SetPassword("pw");
        dm->SetBLOBCompression(clFastest);
        dm->CreateTable(fields, rtl::TIndexDefs(), false, 1000);
        dm.reset();
    }
    {
        Cursor c(s, table, "pw");
        ASSERT_EQ(c.status, 0);
        for (int i = 1; i <= 6; ++i) {
            // The order matters: the table record, then its BLOB record, then the value, which is
            // addressed by field 3 and the record number i - 1 just added.
            Insert(*c.dm, Row{i, "n" + rtl::IntToStr(i), i, 0});
            c->emAddBLOBRecord();
            rtl::TMemoryStream m;
            const std::string v = Value(i);
            m.Write(v.data(), static_cast<std::int64_t>(v.size()));
            c->WriteBLOBValue(m, 3, i - 1);
        }
        // Deleting record 1 moves the last record (and its BLOB record) there.
        c->DeleteBLOBRecord(1);
        // The BLOB record goes first and the table record after it, both at number 1, so the two
        // sides make the same move. The ids are then 1, 6, 3, 4, 5.
        c->emDeleteRecord(0, 1);
    }
    Cursor c(s, table, "pw");
    ASSERT_EQ(c.status, 0);
    ASSERT_EQ(c->Table().tableHeader.RecordCount, 5);
    EXPECT_EQ(c->BLOBStore()->RecordCount(), 5);
    for (std::int32_t n = 0; n < 5; ++n) {
        // The expected value is found by id, not by position: record 1 now holds id 6 and must
        // return the 1800 bytes of Value(6).
        const std::int32_t id = ReadRow(*c.dm, c->GetRecord(n)).Id;
        rtl::TMemoryStream m;
        c->ReadBLOBValue(m, 3, n);
        std::string got(static_cast<std::size_t>(m.Size()), '\0');
        // The stream is rewound before reading, since its position after ReadBLOBValue is not the
        // start of the value.
        m.SetPosition(0);
        m.Read(got.data(), m.Size());
        EXPECT_EQ(got, Value(id)) << "record id " << id;
    }
    c.Close();
    // A memory table outlives its last cursor, as the reopening above relies on, so the test
    // deletes it explicitly.
    if (GetParam() == Kind::Memory) {
        auto dm = s.Dm(table);
        dm->DeleteTable();
        dm.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DataManagerBLOBs, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
