// libFuzzer target for the SQL expression parser: any text is lexed, parsed
// as a condition and as a value expression, and whatever parses is evaluated
// over a small row (also as an aggregate). Every failure must be an
// rtl::Exception; a crash, a hang, a leak or a sanitizer report is a fault.
// Seeds: tests/fuzz/seeds/ETblExprParserFuzz.
#include "platform/Exceptions.h"
#include "sql/ETblExpr.h"
#include "sql/ETblLexer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace ember;

// Fields a (Integer), f (Float), s (String), w (WideString), d (Date),
// n (a NULL Integer) of one row.
class Row : public TETblRowSource {
public:
    Row() {
        values_.resize(6);
        SetIntegerValue(values_[0], 7);
        SetFloatValue(values_[1], -2.5);
        SetStringValue(values_[2], "Abc%_");
        SetWideStringValue(values_[3], u"x\u00e9");
        SetDateValue(values_[4], 40000);
        SetNullValue(values_[5], rtl::ftInteger);
    }
    int FindFields(std::string_view name, std::string_view, bool, std::vector<std::int32_t>& out, bool) override {
        static constexpr std::string_view names[] = {"a", "f", "s", "w", "d", "n"};
        for (std::int32_t i = 0; i < 6; ++i)
            if (name == names[i]) {
                out.push_back(i);
                return 1;
            }
        return 0;
    }
    void GetFieldValue(TETblValue& v, std::int32_t i, bool, bool) override { CopyValue(values_.at(static_cast<std::size_t>(i)), v); }
    std::int32_t GetFieldSize(std::int32_t) override { return 10; }
    std::uint8_t GetFieldDataType(std::int32_t i) override { return values_.at(static_cast<std::size_t>(i)).DataType; }
    std::string GetFieldName(std::int32_t, bool) override { return "x"; }
    void SetFilterExpression(std::unique_ptr<TETblExpression>) override {}

private:
    std::vector<TETblValue> values_;
};

void Use(TETblExpression& e, Row& row) {
    if (e.IsEmpty()) return;
    try {
        e.BindSource(&row);
        e.GetDataType();
        e.GetDataSize();
        std::string text;
        e.Root->Dump(0, text);
        e.ResetAggregates();
        e.Accumulate();
        e.Accumulate();
        e.Evaluate();
        e.GetText(&row, text);
    } catch (const rtl::Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Row row;
    try {
        TEmberLexer lexer(text, nullptr);
        while (lexer.NextCommand()) {
            for (bool condition : {true, false}) {
                TToken first;
                lexer.SetPosition(0, first);
                TETblExpression e(&lexer);
                try {
                    if (condition) e.ParseCondition();
                    else e.ParseValueExpression();
                } catch (const rtl::Exception&) {
                    continue;
                }
                Use(e, row);
            }
        }
    } catch (const rtl::Exception&) {
    }
    return 0;
}
