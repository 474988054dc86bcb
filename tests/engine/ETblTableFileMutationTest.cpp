// Damaged table files of every shape must give an error or a checked
// result, never a read outside the data (run under the sanitizers).
#include "engine/ETblIndexFile.h"

#include "TableFileTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ember {
namespace {

using namespace ember::tabletest;

// A fixed linear congruential sequence keeps the cases the same on every run.
struct Lcg {
    std::uint32_t state;
    std::uint32_t Next() { return state = state * 1664525u + 1013904223u; }
};

// Takes the bytes by value, so the caller's intact file survives for the next round. The damage is
// a cut, one to four overwritten bytes, or one overwritten 32-bit value.
std::string Mutate(std::string bytes, Lcg& rng) {
    switch (rng.Next() % 3) {
        // The + 1 allows a cut at full length, which leaves the file unchanged.
        case 0: bytes.resize(rng.Next() % (bytes.size() + 1)); break;
        case 1:
            for (int i = 0, n = 1 + static_cast<int>(rng.Next() % 4); i < n && !bytes.empty(); ++i)
                bytes[rng.Next() % bytes.size()] = static_cast<char>(rng.Next());
            break;
        default:
            // The size test keeps the divisor at 1 or more and lets the last start position still
            // hold four bytes.
            if (bytes.size() >= 4) Put32(bytes, rng.Next() % (bytes.size() - 3), static_cast<std::int32_t>(rng.Next()));
    }
    return bytes;
}

TEST(TableFileMutationTest, DamagedFilesNeverReadOutOfBounds) {
    TTableDefinition t = ThreeFieldTable();
    t.tableHeader.RecordCount = 3;
    std::string dat = t.EncodeTableHeaders() + std::string(static_cast<std::size_t>(3 * t.recordSize), 'r');
    std::vector<IndexHeaderType> defs = DefaultIndexDefinitions(t, true);
    std::vector<TemIntArray> arrays(defs.size(), NewIndexArray(3));
    for (TemIntArray& a : arrays) a.Items = {2, 0, 1};
    IndexFileHeaderType h{0, static_cast<std::int32_t>(defs.size()), 4.5};
    const std::string idx = EncodeIndexFile(h, defs, arrays, t);

    Lcg rng{12345};
    int opened = 0;
    for (int i = 0; i < 3000; ++i) {
        auto file = MemFile(Mutate(dat, rng));
        TTableDefinition r;
        try {
            r.OpenTable(*file, "People");
            ++opened;
            // Opening may cut surplus bytes, but an accepted table must not claim more data than
            // the file holds.
            EXPECT_LE(r.DataFileSize(), file->GetSize());
        } catch (const rtl::Exception&) {
        }
        // Decoding stands outside the try block because damage is to be reported through State,
        // not by an exception.
        TIndexFileContents c = DecodeIndexFile(Mutate(idx, rng), t);
        if (c.State == TIndexFileContents::ifsValid) {
            for (const TemIntArray& a : c.indexArrays) EXPECT_EQ(a.Count, 3);
        }
        // Checked in every state: a listed definition may refer to the record id (-1) or fields 0
        // to 2.
        for (const IndexHeaderType& d : c.indexList)
            for (std::int32_t no : d.FieldNos) EXPECT_TRUE(no >= -1 && no < 3);
    }
    // Without this the loop could pass by refusing every file.
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace ember
