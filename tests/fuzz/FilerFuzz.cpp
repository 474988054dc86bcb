// libFuzzer target for the property stream reader: any bytes read as a
// query's stream properties ("Data" and "ParamData") either load or raise
// EReadError; what loaded writes out and reads back to the same bytes.
// Built by scripts/fuzz.
#include "platform/Filer.h"
#include "sql/ETblQuery.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string Write(ember::TEmberQuery& q) {
    rtl::TMemoryStream m;
    rtl::TPropertyWriter w(m);
    q.DefineProperties(w);
    w.End();
    return std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<std::size_t>(m.Size()));
}

void Read(ember::TEmberQuery& q, const void* data, std::size_t size) {
    rtl::TMemoryStream m;
    if (size > 0) m.WriteBuffer(data, static_cast<std::int64_t>(size));
    m.SetPosition(0);
    rtl::TPropertyReader r(m);
    q.DefineProperties(r);
    r.Read();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ember::TEmberQuery q(nullptr);
    try {
        Read(q, data, size);
    } catch (const rtl::EReadError&) {
        return 0;
    }
    // Values that do not convert to their declared type may refuse to be
    // written; what is written reads back to the same bytes.
    std::string once;
    try {
        once = Write(q);
    } catch (const rtl::Exception&) {
        return 0;
    }
    ember::TEmberQuery back(nullptr);
    Read(back, once.data(), once.size());
    if (Write(back) != once) std::abort();
    return 0;
}
