// Damaged table files through the data manager: bytes of the .dat, .idx,
// .bif or .bdf file of a small BLOB table flipped, overwritten or cut. Every
// open, read, change and close must end in a status, a checked result or the
// engine's own exception, never a crash (the suite runs under the sanitizers).

#include "DataManagerTestUtil.h"

#include "platform/ScopedHook.h"
#include "storage/ETblCompress.h"

#include <cstdint>
#include <optional>

namespace {

using namespace dmtest;

// A fixed sequence: the same damaged files on every run. The low bits of a
// power-of-two congruential generator repeat quickly, so only the high ones
// are used.
struct Lcg {
    std::uint32_t state;
    std::uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

std::string Damage(std::string bytes, Lcg& rng) {
    if (bytes.empty()) return std::string(1 + rng.Next() % 40, static_cast<char>(rng.Next()));
    switch (rng.Next() % 4) {
    case 0:
        bytes.resize(rng.Next() % bytes.size());
        break;
    case 1:
        for (int i = 0, n = 1 + static_cast<int>(rng.Next() % 3); i < n; ++i)
            bytes[rng.Next() % bytes.size()] ^= static_cast<char>(1u << (rng.Next() % 8));
        break;
    case 2:
        // A 32-bit count or offset replaced by a hostile value.
        if (bytes.size() >= 4) {
            const std::uint32_t hostile[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00010000u, rng.Next() * 509u};
            const std::uint32_t v = hostile[rng.Next() % 5];
            const std::size_t at = rng.Next() % (bytes.size() - 3);
            for (int k = 0; k < 4; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
        }
        break;
    default:
        bytes += std::string(1 + rng.Next() % 700, static_cast<char>(rng.Next()));
        break;
    }
    return bytes;
}

std::string BlobValue(int i) { return std::string(static_cast<std::size_t>(200 * i + 1), static_cast<char>('a' + i)); }

// Runs f; the engine's exceptions are expected results, anything else fails.
template <class F>
void Guarded(const char* what, F&& f) {
    try {
        f();
    } catch (const rtl::Exception&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << e.what();
    }
}

TEST(DataManagerDamage, DamagedTableFilesFailCleanly) {
    const char* exts[] = {".dat", ".idx", ".bif", ".bdf"};
    std::map<std::string, std::string> pristine;
    {
        Store s(Kind::Folder);
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        fields.Add("Poster", rtl::ftBlob);
        rtl::TIndexDefs defs;
        defs.Add("ByName", "Name", rtl::ixCaseInsensitive);
        auto dm = s.Dm("D");
        dm->SetBLOBCompression(clFastest);
        dm->SetBLOBBlockSize(64);
        dm->CreateTable(fields, defs, false, 1000);
        dm.reset();
        Cursor c(s, "D");
        ASSERT_EQ(c.status, 0);
        for (int i = 1; i <= 6; ++i) {
            auto img = MakeImage(*c.dm, Row{i, "n" + rtl::IntToStr(7 - i), i, i * 0.5});
            c->emAddBLOBRecord();
            c->InsertRecord(img.data(), 1);
            rtl::TMemoryStream m;
            const std::string v = BlobValue(i);
            m.Write(v.data(), static_cast<std::int64_t>(v.size()));
            c->WriteBLOBValue(m, 3, i - 1);
        }
        c.Close();
        for (const char* ext : exts) pristine[ext] = ReadAll(s.Folder() + "/D" + ext);
    }

    // Failed flushes at close are expected here: keep them quiet.
    const rtl::ScopedHook<&emSetDataManagerNotifier> quiet([](const std::string&) {});
    Store s(Kind::Folder);
    Lcg rng{20261212};
    int opened = 0, refused = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const char* victim = exts[rng.Next() % 4];
        for (const char* ext : exts) {
            const std::string& bytes = pristine[ext];
            WriteAll(s.Folder() + "/D" + ext, ext == victim ? Damage(bytes, rng) : bytes);
        }
        for (int pass = 0; pass < 2; ++pass) {
            std::optional<Cursor> c;
            Guarded("open", [&] { c.emplace(s, "D"); });
            if (!c || c->status != 0) {
                if (pass == 0) ++refused;
                break;
            }
            if (pass == 0) ++opened;
            TEmberDataManager& dm = *c->dm;
            const std::int32_t n = dm.Table().tableHeader.RecordCount;
            EXPECT_LE(dm.Table().DataFileSize(), std::int64_t{dm.Table().headerSize} + std::int64_t{n} * dm.Table().recordSize);
            for (std::int32_t r = 0; r < n; ++r) {
                Guarded("read", [&] { dm.GetRecord(r); });
                Guarded("read BLOB", [&] {
                    rtl::TMemoryStream m;
                    dm.ReadBLOBValue(m, 3, r);
                });
            }
            if (pass == 1) break;
            Guarded("index", [&] { dm.IndexArray(1); });
            Guarded("insert", [&] {
                auto img = MakeImage(dm, Row{0, "new", 1, 0});
                dm.AssignNewRecordId(img.data());
                dm.emAddBLOBRecord();
                dm.InsertRecord(img.data(), 1);
                rtl::TMemoryStream m;
                m.Write("value", 5);
                dm.WriteBLOBValue(m, 3, dm.Table().tableHeader.RecordCount - 1);
            });
            if (dm.Table().tableHeader.RecordCount > 1) {
                Guarded("update", [&] {
                    std::vector<std::uint8_t> img(dm.GetRecord(0), dm.GetRecord(0) + dm.Table().recordSize);
                    img[static_cast<std::size_t>(dm.Table().fieldOffsets[0])] = 'z';
                    dm.UpdateRecord(img.data(), 1, 0);
                });
                Guarded("delete", [&] {
                    dm.DeleteBLOBRecord(0);
                    dm.emDeleteRecord(1, 0);
                });
            }
            // Closing flushes; a failure goes to the notifier, never out.
        }
    }
    // The damage was varied enough to reach both outcomes.
    EXPECT_GT(opened, 20);
    EXPECT_GT(refused, 5);
    EXPECT_TRUE(emDataManagers().Empty());
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
}

}  // namespace
