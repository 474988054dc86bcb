// Writes the fuzz targets' seeds into the folder given (tests/fuzz/seeds):
// small valid inputs from which the fuzzers reach past the first checks.
//   ESFSContainerFuzz/  container images (plain and encrypted, small pages)
//   CompressFuzz/       a compressed block at each level
//   ETblTableFuzz/      a table of each kind: plain with an index, with BLOBs
//                       stored and compressed, encrypted, empty encrypted
// Run: scripts/fuzz-seeds (builds this program in the fuzz tree and runs it).
// The output is the same on every run but for the random salts and keys.

#include "../TableFilesFuzz.h"
#include "dataset/EmberStartup.h"
#include "engine/EmberDataManager.h"
#include "platform/Files.h"
#include "storage/ESFSPassword.h"
#include "storage/ESingleFileSystem.h"
#include "storage/ETblCompress.h"
#include "support/FakeDataset.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ember;
namespace fs = std::filesystem;

// Makes the parent folder on demand, so a caller can name a target's subfolder before it exists.
// Binary mode keeps the bytes as they are, and an earlier seed of the same name is replaced.
void Put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Repeats a 45-byte sentence and cuts it to exactly n bytes: Text(700) takes 16 copies, 720 bytes,
// and drops the last 20. The fixed wording keeps the seeds repeatable.
std::string Text(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. ";
    s.resize(n);
    return s;
}

void Containers(const fs::path& out) {
    for (const char* password : {"", "secret"}) {
        // Shared with the memory storage, so the image is still here when the container that wrote
        // it is gone.
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        {
            // The container lives in an inner scope so that its destructor has run before the
            // image is copied into a seed.
            TESingleFileSystem c(std::make_unique<TESFSMemoryStorage>(bytes), ESFS_OPEN_CREATE, password, "", "", 600, 2);
            const char* names[] = {"T.dat", "T.idx", "dir\\notes.txt"};
            for (std::size_t i = 0; i < 3; ++i) {
                const int32_t h = c.FileOpen(names[i], ESFS_OPEN_CREATE);
                // The three files get 300, 1200 and 2100 bytes.
                const std::string data = Text(300 + 900 * i);
                c.FileWrite(h, data.data(), static_cast<int32_t>(data.size()));
                c.FileClose(h);
            }
            c.Flush();
        }
        Put(out / "ESFSContainerFuzz" / (std::string("container") + (*password ? "-encrypted" : "")),
            std::string(bytes->begin(), bytes->end()));
    }
}

void CompressedBlocks(const fs::path& out) {
    const std::string plain = Text(700);
    for (TCompressionLevel level : {clFastest, clDefault, clMax}) {
        std::vector<uint8_t> packed;
        int n = 0;
        // The compressed length comes back in n; the seed takes that many bytes of packed,
        // whatever the vector's own size.
        emCompressBuffer(plain.data(), static_cast<int>(plain.size()), packed, n, level);
        // Byte 0 picks the level, bytes 1-2 the expected size less one.
        std::string seed;
        // Storing the size less one lets two bytes cover 1 to 65536. For 700 bytes the value is
        // 699, written low byte first as 0xBB, 0x02.
        const std::size_t expected = plain.size() - 1;
        seed.push_back(static_cast<char>(level - 1));
        seed.push_back(static_cast<char>(expected & 0xFF));
        seed.push_back(static_cast<char>((expected >> 8) & 0xFF));
        seed.append(reinterpret_cast<const char*>(packed.data()), static_cast<std::size_t>(n));
        Put(out / "CompressFuzz" / ("level" + std::to_string(level)), seed);
    }
}

// One seed table. The name serves as table name, stem of its files and name of the seed; with
// records at 0 the table is created but not filled.
struct TableKind {
    const char* name;
    bool blobs;
    TCompressionLevel level;
    bool encrypted;
    int records;
};

// Creates the table, asks for its data manager again and connects a stand-alone dataset to it,
// inserts the records, then closes it and joins its files into one seed.
void MakeTable(TEmberDatabase& db, const fs::path& folder, const TableKind& k, const fs::path& out) {
    rtl::TFieldDefs fields;
    fields.Add("ID", rtl::ftAutoInc);
    fields.Add("Name", rtl::ftString, 20);
    fields.Add("Year", rtl::ftInteger);
    if (k.blobs) {
        fields.Add("Poster", rtl::ftBlob);
        fields.Add("Notes", rtl::ftMemo);
    }
    rtl::TIndexDefs indexes;
    indexes.Add("ByName", "Name", {});
    {
        // The settings come before CreateTable so that the new files are made with them. The scope
        // drops this reference before the table is opened below.
        auto dm = std::static_pointer_cast<TEmberDataManager>(emGetDataManager(k.name, db.Handle()));
        dm->SetBLOBCompression(k.level);
        dm->SetEncrypted(k.encrypted);
        dm->SetPassword(k.encrypted ? fuzz_table::kPassword : "");
        dm->SetBLOBBlockSize(0);
        dm->CreateTable(fields, indexes, false, 1000);
    }
    auto dm = std::static_pointer_cast<TEmberDataManager>(emGetDataManager(k.name, db.Handle()));
    ember_test::FakeDataset ds;
    ds.password = k.encrypted ? fuzz_table::kPassword : "";
    if (dm->ConnectDataset(&ds) != emOpenOk) throw rtl::Exception(std::string("cannot open ") + k.name);
    const TTableDefinition& t = dm->Table();
    for (int r = 0; r < k.records; ++r) {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(t.recordSize));
        // Names run against the insertion order: five records give Movie 5 down to Movie 1, so the
        // order by name differs from the record order. The zeroed image supplies the terminator.
        const std::string name = "Movie " + std::to_string(k.records - r);
        // The offsets leave out the ID field: entry 0 is Name and entry 1 is Year. By the same
        // count Poster and Notes are fields 2 and 3 below.
        std::memcpy(image.data() + t.fieldOffsets[0], name.data(), name.size());
        const std::int32_t year = 1990 + r;
        std::memcpy(image.data() + t.fieldOffsets[1], &year, 4);
        dm->AssignNewRecordId(image.data());
        dm->InsertRecord(image.data(), 0);
        if (!k.blobs) continue;
        dm->emAddBLOBRecord();
        for (std::int32_t f : {2, 3}) {
            rtl::TMemoryStream s;
            // Poster has 1500 bytes in every record, while Notes grows with the record number:
            // 200, 300, 400.
            const std::string value = Text(f == 2 ? 1500 : 200 + 100 * r);
            s.WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
            dm->WriteBLOBValue(s, f, r);
        }
    }
    // Dataset and manager let go before the files are read, so that anything they still hold back
    // can reach the disk first.
    dm->DisconnectDataset(&ds);
    dm.reset();
    std::array<std::string, 4> files;
    for (int i = 0; i < 4; ++i) {
        const fs::path p = folder / (std::string(k.name) + fuzz_table::kExtensions[i]);
        // A file the table does not have stays an empty string, which Join writes as a zero
        // length.
        if (fs::exists(p)) files[static_cast<std::size_t>(i)] = Get(p);
    }
    Put(out / "ETblTableFuzz" / k.name, fuzz_table::Join(files));
}

void Tables(const fs::path& out) {
    // The process id in the name keeps two runs at the same time out of each other's tables.
    const fs::path folder = fs::temp_directory_path() / ("ember-seeds-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    EmberStartup();
    {
        // The database is destroyed at the end of this scope, ahead of EmberShutdown; the folder
        // goes last, when the files are no longer needed.
        std::unique_ptr<TEmberDatabase> db(rtl::CreateComponent<TEmberDatabase>(nullptr));
        db->SetDatabaseName("Seeds");
        db->SetDirectory(folder.string());
        db->Open();
        // The slower coder levels (a model of megabytes per value) would
        // take the table target down to a run a second: the compression
        // target covers them.
        const TableKind kinds[] = {
            {"plain", false, clNone, false, 5},
            {"blobs-none", true, clNone, false, 3},
            {"blobs-fastest", true, clFastest, false, 3},
            {"encrypted", true, clFastest, true, 3},
            {"encrypted-empty", false, clNone, true, 0},
        };
        for (const TableKind& k : kinds) MakeTable(*db, folder, k, out);
    }
    EmberShutdown();
    fs::remove_all(folder);
}

}  // namespace

// The exit code tells the causes apart: 2 for a wrong argument count, 1 for an exception while
// making seeds, 0 when done.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seeds folder>\n", argv[0]);
        return 2;
    }
    try {
        SetPasswordVerifyDelay(0);
        const fs::path out(argv[1]);
        Containers(out);
        CompressedBlocks(out);
        Tables(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
