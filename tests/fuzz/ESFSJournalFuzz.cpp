// libFuzzer target: an arbitrary journal beside a small byte space, rolled
// back by a writable and by a read-only open. A hostile journal must be
// dropped or applied within the byte space's old size, never crash, hang or
// allocate without bound. When the first byte is odd, the header's body
// length and check value are made to fit, so that the region walk is reached
// without seeds; with its second bit set the journal is made a redo record
// that fits; with its third the byte space commits through redo records.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "storage/ESFSJournal.h"
#include "storage/ETblHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool fitted = (data[0] & 1) != 0;
    auto journal = std::make_shared<std::vector<uint8_t>>(data + 1, data + size);
    if ((data[0] & 2) != 0 && journal->size() >= 48) {
        // A redo record: its body length and check value made to fit.
        std::vector<uint8_t>& j = *journal;
        const char magic[] = "EMSFSRDO";
        for (int i = 0; i < 8; ++i) j[size_t(i)] = uint8_t(magic[i]);
        rtl::PutLE64(j.data() + 16, 0);
        rtl::PutLE64(j.data() + 32, uint64_t(j.size() - 48));
        rtl::PutLE32(j.data() + 44, ember::CRC32(ember::CRC32(0, j.data() + 8, 36), j.data() + 48, j.size() - 48));
    } else if (fitted && journal->size() >= 32) {
        std::vector<uint8_t>& j = *journal;
        const char magic[] = "EMSFSJNL";
        for (int i = 0; i < 8; ++i) j[size_t(i)] = uint8_t(magic[i]);
        rtl::PutLE64(j.data() + 16, uint64_t(j.size() - 32));
        uint32_t crc = ember::CRC32(0, j.data() + 8, 16);
        if (rtl::GetLE32(j.data() + 28) != 0) crc = ember::CRC32(crc, j.data() + 28, 4);  // a state record's size
        crc = ember::CRC32(crc, j.data() + 32, j.size() - 32);
        rtl::PutLE32(j.data() + 24, crc);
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
