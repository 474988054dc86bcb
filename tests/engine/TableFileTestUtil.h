#pragma once
// Helpers for the table file tests: memory files with given contents and
// hand-placed little-endian values in byte images.

#include "engine/ETblTableFile.h"
#include "platform/SysUtils.h"
#include "storage/ETblFileManage.h"
#include "support/ErrorCode.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace ember::tabletest {

inline std::unique_ptr<TMemoryFile> MemFile(std::string_view bytes, const char* name = "People.dat") {
    auto f = std::make_unique<TMemoryFile>(nullptr, name, false, false);
    f->Open(true);
    f->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    return f;
}

inline std::string Contents(TAbstractFile& f) {
    std::string s(static_cast<std::size_t>(f.GetSize()), '\0');
    f.SetPosition(0);
    f.ReadBuffer(s.data(), static_cast<std::int32_t>(s.size()));
    return s;
}

inline void Put32(std::string& b, std::size_t at, std::int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
}

inline void PutF64(std::string& b, std::size_t at, double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

inline void PutStr(std::string& b, std::size_t at, std::string_view s) {
    b[at] = static_cast<char>(s.size());
    b.replace(at + 1, s.size(), s);
}

// Sets the process-wide decimal separator for one test.
class DecimalSeparatorGuard {
public:
    explicit DecimalSeparatorGuard(char sep) : saved_(rtl::FormatSettings().DecimalSeparator) {
        rtl::FormatSettings().DecimalSeparator = sep;
    }
    ~DecimalSeparatorGuard() { rtl::FormatSettings().DecimalSeparator = saved_; }
    DecimalSeparatorGuard(const DecimalSeparatorGuard&) = delete;
    DecimalSeparatorGuard& operator=(const DecimalSeparatorGuard&) = delete;

private:
    char saved_;
};

// A new current-layout table: record id "ID" (a visible AutoInc field) and
// Name String(20), Age Integer, Born Date.
inline TTableDefinition ThreeFieldTable() {
    TTableDefinition t;
    t.tableHeader.RecordIdFieldName = "ID";
    t.tableHeader.AutoIncFlag = emAutoIncVisible;
    t.tableHeader.FieldCount = 3;
    t.fieldHeaderList = {{"Name", rtl::ftString, 21, true}, {"Age", rtl::ftInteger, 4, false},
                         {"Born", rtl::ftDate, 8, false}};
    t.ComputeLayout("CreateTable", "People");
    return t;
}

// The message a call raises, "<no exception>" when none.
using ember_test::MessageOf;

}  // namespace ember::tabletest
