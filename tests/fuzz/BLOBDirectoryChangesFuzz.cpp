// libFuzzer target for the BLOB directory's change entries that statement
// commits append after the .bif's stream. With the first byte odd, the rest
// is framed as an entry (magic, length, check), so that the payload's walk
// is reached without seeds, its second bit choosing the form whose lists
// keep runs; the first byte's upper bits give the fields per record. An
// entry that decodes must hold records in order and in range, and encoding
// what was decoded must give its bytes back. Never a crash, a hang or a
// sanitizer report. Built with EMBER_FUZZ=ON and run by scripts/fuzz.

#include "engine/ETblBLOBStorage.h"
#include "platform/ByteOrder.h"
#include "storage/ETblHash.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ember;
    if (size < 1) return 0;
    const std::int32_t fields = 1 + (data[0] >> 5);
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        std::vector<std::uint8_t> framed(12);
        std::memcpy(framed.data(), (data[0] & 2) != 0 ? "EmBK" : "EmBL", 4);
        rtl::PutLE32(framed.data() + 4, static_cast<std::uint32_t>(bytes.size()));
        rtl::PutLE32(framed.data() + 8, CRC32(0, bytes.data(), bytes.size()));
        framed.insert(framed.end(), bytes.begin(), bytes.end());
        bytes.swap(framed);
    }
    constexpr std::int64_t kMaxBlocks = 1 << 20;
    TemDirectoryChanges c;
    std::size_t used = 0;
    if (!DecodeDirectoryChanges(bytes.data(), bytes.size(), fields, kMaxBlocks, c, used)) return 0;
    if (used > bytes.size() || c.NextBlock > kMaxBlocks) __builtin_trap();
    std::int32_t after = -1;
    for (const TemDirectoryChanges::TRecord& r : c.Records) {
        if (r.RecNo <= after || r.RecNo >= c.RecordCount || r.Headers.size() != static_cast<std::size_t>(fields))
            __builtin_trap();
        after = r.RecNo;
        for (std::size_t f = 0; f < r.Runs.size(); ++f)
            if (static_cast<std::size_t>(r.Headers[f].PartCount) != r.Runs[f].size()) __builtin_trap();
    }
    // What was decoded encodes to the same bytes but for the headers' run
    // offsets, which mean nothing in an entry (and are written as zero).
    const std::string again = EncodeDirectoryChanges(c);
    TemDirectoryChanges back;
    std::size_t usedAgain = 0;
    if (again.size() != used ||
        !DecodeDirectoryChanges(reinterpret_cast<const std::uint8_t*>(again.data()), again.size(), fields, kMaxBlocks,
                                back, usedAgain) ||
        usedAgain != used || EncodeDirectoryChanges(back) != again)
        __builtin_trap();
    return 0;
}
