// libFuzzer target: an arbitrary journal beside a small byte space, applied
// by a writable and by a read-only open. A hostile journal must be dropped,
// refused or applied within reach of the byte space, never crash, hang or
// allocate without bound. When the first byte is odd, the first record's
// body length and check value are made to fit, so that the entry walk is
// reached without seeds (an image with the second bit set, else a redo
// record); with its third bit the byte space commits through redo records.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "storage/ESFSJournal.h"
#include "storage/ETblHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto journal = std::make_shared<std::vector<uint8_t>>(data + 1, data + size);
    std::vector<uint8_t>& j = *journal;
    if ((data[0] & 1) != 0 && j.size() >= ember::kJournalHeaderSize) {
        std::memcpy(j.data(), "EmberJr3", 8);
        j[8] = (data[0] & 2) != 0 ? 2 : 1;
        j[9] = j[10] = j[11] = 0;
        rtl::PutLE32(j.data() + 12, uint32_t(j.size() - ember::kJournalHeaderSize));
        rtl::PutLE32(j.data() + 32, ember::CRC32(ember::CRC32(0, j.data() + 8, 24), j.data() + 36,
                                                 j.size() - ember::kJournalHeaderSize));
    }
    for (bool readOnly : {true, false}) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(64 * 1024, uint8_t(0x5A));
        auto copy = std::make_shared<std::vector<uint8_t>>(*journal);
        try {
            ember::TESFSJournaledStorage s(std::make_unique<ember::TESFSMemoryStorage>(bytes),
                                           std::make_unique<ember::TESFSMemoryStorage>(copy), readOnly,
                                           (data[0] & 4) != 0);
            uint8_t buf[512];
            s.ReadAt(4000, buf, sizeof buf);
            s.WriteAt(100, buf, sizeof buf);
            s.Flush();
        } catch (const rtl::Exception&) {
        }
    }
    return 0;
}
