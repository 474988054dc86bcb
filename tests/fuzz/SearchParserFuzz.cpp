// libFuzzer target for the filter language: any text either parses or is
// refused with an rtl::Exception, and a parsed text evaluates over a small
// table and for each of its records with the same answers.
#include "engine/ETblSearchParser.h"
#include "platform/Exceptions.h"

#include <cstdlib>
#include <string>

namespace {

using namespace ember;

// Three fields (A, B, C) and four records whose "image" is just the record
// number; a condition matches by a fixed rule of its field, operator and
// constant, which is all the parser's structure needs.
class Target : public TemSearchTarget {
public:
    std::int32_t SearchFieldNo(const std::string& name) override {
        if (name == "A" || name == "a") return 0;
        if (name == "B" || name == "b") return 1;
        if (name == "C" || name == "c") return -1;
        throw rtl::Exception("no field");
    }
    std::int32_t SearchRecordCount() override { return 4; }
    void PrepareValueBuffer(std::int32_t, std::uint8_t& op, std::vector<std::uint8_t>& buffer,
                            const std::string& text) override {
        if (op > soNotLike) op = op == soIsNull ? soEqual : soNotEqual;
        buffer.assign(text.begin(), text.end());
        buffer.push_back(0);
    }
    void ApplySearchCondition(const TSearchOperation& op, std::uint8_t, TBitsArray& bits) override {
        for (std::int32_t r = 0; r < 4; ++r)
            if (Match(op, r)) bits.SetBit(r, 1);
    }
    bool IsRecordMatches(const TSearchOperation& op, std::uint8_t, const std::uint8_t* record) override {
        return Match(op, *record);
    }

private:
    static bool Match(const TSearchOperation& op, int r) {
        const unsigned h = static_cast<unsigned>(op.FieldNo + 7) * 31u + op.Operator * 7u + op.ValueBuffer.size();
        return ((h >> r) & 1u) != 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Target target;
    TSearchParser parser(target, '.');
    parser.FilterOptions = size > 0 ? static_cast<std::uint8_t>(data[0] & 3) : 0;
    try {
        parser.SetExpression(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const rtl::Exception&) {
        if (!parser.Empty()) std::abort();
        return 0;
    }
    if (parser.Empty()) return 0;
    const TBitsArray bits = parser.Parse();
    for (std::uint8_t r = 0; r < 4; ++r)
        if ((bits.GetBit(r) != 0) != parser.MatchRecord(&r)) std::abort();
    return 0;
}
