// libFuzzer target for the table engine: the input is the four files of one
// table (see TableFilesFuzz.h), put into the in-memory store. The table is
// opened (with the seeds' password), every record, index and BLOB value is
// read, a few records are inserted, changed and deleted with a BLOB value
// written, the table is closed (which saves it) and opened and read again.
// Damaged files must end in an exception or a refused open, never in a
// crash, a hang or a sanitizer report. Built with EMBER_FUZZ=ON and run by
// scripts/fuzz; seeds in seeds/ETblTableFuzz (tests/fuzz/seedgen).

#include "TableFilesFuzz.h"
#include "dataset/EmberStartup.h"
#include "engine/EmberDataManager.h"
#include "platform/Ticks.h"
#include "storage/ESFSPassword.h"
#include "support/FakeDataset.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace {

using namespace ember;

constexpr const char* kTable = "Fuzzed";
// Larger files only slow the runs down: the formats repeat themselves.
constexpr std::size_t kFileLimit = 64 * 1024;

// Reads everything the table holds; damage in one record or value does not
// stop the others from being read.
void ReadEverything(TEmberDataManager& dm) {
    const TTableDefinition& t = dm.Table();
    const std::int32_t count = t.tableHeader.RecordCount;
    for (std::int32_t r = 0; r < count && r < 2000; ++r) {
        try {
            dm.GetRecord(r);
        } catch (const std::exception&) {
        }
    }
    for (std::int32_t i = 0; i < dm.IndexCount(); ++i) {
        try {
            dm.IndexArray(i);
        } catch (const std::exception&) {
        }
    }
    if (dm.BLOBStore() == nullptr) return;
    for (std::size_t f = 0; f < t.fieldHeaderList.size(); ++f) {
        if (!IsBLOBFieldType(t.fieldHeaderList[f].FieldType)) continue;
        for (std::int32_t r = 0; r < count && r < 200; ++r) {
            try {
                rtl::TMemoryStream s;
                dm.ReadBLOBValue(s, static_cast<std::int32_t>(f), r);
            } catch (const std::exception&) {
            }
        }
    }
}

void Change(TEmberDataManager& dm) {
    const TTableDefinition& t = dm.Table();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(t.recordSize));
    for (int k = 0; k < 3; ++k) {
        try {
            dm.AssignNewRecordId(image.data());
            dm.InsertRecord(image.data(), 0);
            if (dm.BLOBStore() != nullptr) dm.emAddBLOBRecord();
        } catch (const std::exception&) {
        }
    }
    const std::int32_t count = t.tableHeader.RecordCount;
    if (count > 1) {
        try {
            std::vector<std::uint8_t> copy(dm.GetRecord(0), dm.GetRecord(0) + t.recordSize);
            copy[copy.size() / 2] ^= 0x5A;
            dm.UpdateRecord(copy.data(), 0, 0);
        } catch (const std::exception&) {
        }
        try {
            dm.emDeleteRecord(0, count / 2);
        } catch (const std::exception&) {
        }
    }
    if (dm.BLOBStore() == nullptr) return;
    for (std::size_t f = 0; f < t.fieldHeaderList.size(); ++f) {
        if (!IsBLOBFieldType(t.fieldHeaderList[f].FieldType) || t.tableHeader.RecordCount == 0) continue;
        try {
            rtl::TMemoryStream s;
            const std::vector<std::uint8_t> value(3000, 'v');
            s.WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
            dm.WriteBLOBValue(s, static_cast<std::int32_t>(f), t.tableHeader.RecordCount - 1);
        } catch (const std::exception&) {
        }
        break;
    }
}

// Opens, uses and closes the table; false when it did not open.
bool Round(TEmberDatabase& db, bool change) {
    auto dm = std::static_pointer_cast<TEmberDataManager>(emGetDataManager(kTable, db.Handle()));
    ember_test::FakeDataset ds;
    ds.inMemory = true;
    ds.password = fuzz_table::kPassword;
    int status;
    try {
        status = dm->ConnectDataset(&ds);
    } catch (const std::exception&) {
        return false;
    }
    if (status != emOpenOk) return false;
    try {
        ReadEverything(*dm);
        if (change && !dm->ReadOnly()) Change(*dm);
    } catch (const std::exception&) {
    }
    dm->DisconnectDataset(&ds);
    return true;
}

// A clock that runs a second per reading: the deliberate delays of password
// checks pass at once.
std::uint32_t FastClock() {
    static std::uint32_t now = 0;
    return now += 1000;
}

struct Engine {
    Engine() {
        SetPasswordVerifyDelay(0);
        rtl::SetTickSource(&FastClock);
        EmberStartup();
        db = rtl::CreateComponent<TEmberDatabase>(nullptr);
        db->SetDatabaseName("MEMORY");
        db->SetInMemory(true);
        db->Open();
    }
    TEmberDatabase* db;
};

// Failed closes go nowhere: they are expected here.
void Quiet(const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The engine lives for the whole run, as in a program.
    static Engine* engine = new Engine();
    emSetDataManagerNotifier(&Quiet);
    const auto files = fuzz_table::Split(data, size, kFileLimit);
    TAbstractPlainFileSystem* store = engine->db->Handle()->GetFileSystem(fsmMemory);
    for (int i = 0; i < 4; ++i) {
        if (files[static_cast<std::size_t>(i)].empty()) continue;
        TAbstractFile* f = store->OpenFile(std::string(kTable) + fuzz_table::kExtensions[i], true, false, false);
        f->WriteBuffer(files[static_cast<std::size_t>(i)].data(), static_cast<std::int32_t>(files[static_cast<std::size_t>(i)].size()));
        store->CloseFile(f);
    }
    if (Round(*engine->db, true)) Round(*engine->db, false);
    // The next input starts from nothing.
    std::vector<std::string> names;
    for (TAbstractFile* f : store->OpenFiles()) names.push_back(f->FileName());
    for (const std::string& n : names) store->DeleteFile(n);
    return 0;
}
