// libFuzzer target for the journals' record codec. The input is taken as a
// journal; with the first byte odd, its first record's body length and check
// are made to fit, so that the entry walk is reached without seeds. A
// record that decodes must be in order and in range, and encoding what was
// decoded must give its bytes back; the chain read from the journal must be
// the records that follow each other from its start; applying it to a small
// byte space must end in its state or an exception. Never a crash, a hang or
// a sanitizer report. Built with EMBER_FUZZ=ON and run by scripts/fuzz.

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "platform/LargePages.h"
#include "storage/ESFSEngine.h"
#include "storage/ETblHash.h"
#include "storage/ETblJournalRecord.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace ember;

// Decoded, then encoded again: the same bytes.
void CheckRecord(const std::uint8_t* bytes, std::size_t size) {
    TJournalHeader header;
    std::vector<TJournalEntry> entries;
    if (!DecodeJournalRecord(bytes, size, header, entries)) return;
    rtl::TLargeBuffer out;
    TJournalRecordBuilder record(out, header.Kind, header.Generation, header.Number);
    for (const TJournalEntry& e : entries) {
        record.Entry(e.File, e.Cut, e.Size);
        std::int64_t after = 0;
        for (const TJournalRange& r : e.Ranges) {
            if (r.Offset < after || r.Count < 1 || r.Offset + r.Count > e.Size) __builtin_trap();
            after = r.Offset + r.Count;
            std::memcpy(record.Range(r.Offset, r.Count), r.Bytes, static_cast<std::size_t>(r.Count));
        }
    }
    if (record.Finish() != size || std::memcmp(out.Data(), bytes, size) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto journal = std::make_shared<std::vector<std::uint8_t>>(data + 1, data + size);
    std::vector<std::uint8_t>& j = *journal;
    if ((data[0] & 1) != 0 && j.size() >= kJournalHeaderSize) {
        std::memcpy(j.data(), "EmberJr3", 8);
        j[8] = (data[0] & 2) != 0 ? 2 : 1;
        j[9] = j[10] = j[11] = 0;
        rtl::PutLE32(j.data() + 12, static_cast<std::uint32_t>(j.size() - kJournalHeaderSize));
        rtl::PutLE32(j.data() + 32, CRC32(CRC32(0, j.data() + 8, 24), j.data() + 36, j.size() - kJournalHeaderSize));
    }
    CheckRecord(j.data(), j.size());
    ClassifyJournalStart(j.data(), j.size());
    try {
        TESFSMemoryStorage file(journal);
        std::int64_t end = 0;
        const std::vector<TJournalRecord> chain = ReadJournalChain(file, &end);
        std::size_t at = 0;
        for (std::size_t k = 0; k < chain.size(); ++k) {
            const TJournalRecord& r = chain[k];
            if (r.Header.Number != k || r.Header.Generation != chain[0].Header.Generation ||
                std::memcmp(r.Bytes.data(), j.data() + at, r.Bytes.size()) != 0)
                __builtin_trap();
            CheckRecord(r.Bytes.data(), r.Bytes.size());
            at += r.Bytes.size();
            for (const TJournalEntry& e : r.Entries)
                if (e.Size > (1 << 20)) return 0;  // a byte space that large is not made here
        }
        if (static_cast<std::int64_t>(at) != end) __builtin_trap();
        TESFSMemoryStorage space(std::make_shared<std::vector<std::uint8_t>>(4096, std::uint8_t(0x5A)));
        ApplyJournalChain(chain, [&space](std::uint8_t) -> TESFSStorage& { return space; });
    } catch (const rtl::Exception&) {
    }
    return 0;
}
