#include "engine/ETblIndexOrder.h"

#include "platform/DateUtils.h"
#include "platform/Locale.h"
#include "platform/ScopedHook.h"
#include "platform/Ticks.h"
#include "storage/ETblCollation.h"
#include "storage/ETblValueOps.h"

#include "TableFileTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ember {
namespace {

using tabletest::MessageOf;

// Fields: 0 Name String(6), 1 Age Integer, 2 Wide WideString(4), 3 When
// DateTime, 4 Price Float, 5 Flag Boolean, 6 Amount BCD, 7 Day Date, 8 At Time.
TTableDefinition Table() {
    TTableDefinition t;
    t.tableHeader.RecordIdFieldName = "ID";
    t.tableHeader.AutoIncFlag = emAutoIncVisible;
    t.fieldHeaderList = {{"Name", rtl::ftString, 7, false},   {"Age", rtl::ftInteger, 4, false},
                         {"Wide", rtl::ftWideString, 10, false}, {"When", rtl::ftDateTime, 8, false},
                         {"Price", rtl::ftFloat, 8, false},    {"Flag", rtl::ftBoolean, 2, false},
                         {"Amount", rtl::ftBCD, 8, false},     {"Day", rtl::ftDate, 8, false},
                         {"At", rtl::ftTime, 8, false}};
    t.tableHeader.FieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    t.ComputeLayout("CreateTable", "Things");
    return t;
}

enum : std::int32_t { fName, fAge, fWide, fWhen, fPrice, fFlag, fAmount, fDay, fAt };

// A record image built field by field; every field starts NULL.
class Image {
public:
    explicit Image(const TTableDefinition& t) : t_(&t), bytes_(static_cast<std::size_t>(t.recordSize), 0) {
        for (std::int32_t f = 0; f < t.tableHeader.FieldCount; ++f) t.SetFieldNull(bytes_.data(), f, true);
    }
    Image& Id(std::int32_t id) {
        t_->SetRecordId(bytes_.data(), id);
        return *this;
    }
    Image& Null(std::int32_t f) {
        std::memset(At(f), 0, Size(f));
        t_->SetFieldNull(bytes_.data(), f, true);
        return *this;
    }
    Image& Str(std::int32_t f, std::string_view s) { return Raw(f, s.data(), s.size()); }
    Image& Wide(std::int32_t f, std::u16string_view s) { return Raw(f, s.data(), s.size() * 2); }
    Image& Int(std::int32_t f, std::int32_t v) { return Raw(f, &v, 4); }
    Image& Dbl(std::int32_t f, double v) { return Raw(f, &v, 8); }
    Image& Bool(std::int32_t f, std::uint8_t first) { return Raw(f, &first, 1); }
    Image& Bytes(std::int32_t f, std::uint64_t v) { return Raw(f, &v, 8); }
    // The first n bytes of a value, the rest of the field zero.
    Image& Raw(std::int32_t f, const void* p, std::size_t n) {
        std::memset(At(f), 0, Size(f));
        std::memcpy(At(f), p, std::min(n, Size(f)));  // the rest is the terminating zero
        t_->SetFieldNull(bytes_.data(), f, false);
        return *this;
    }
    const std::uint8_t* data() const { return bytes_.data(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::uint8_t* At(std::int32_t f) { return bytes_.data() + t_->fieldOffsets[static_cast<std::size_t>(f)]; }
    std::size_t Size(std::int32_t f) const { return static_cast<std::size_t>(t_->fieldHeaderList[static_cast<std::size_t>(f)].Size); }
    const TTableDefinition* t_;
    std::vector<std::uint8_t> bytes_;
};

IndexHeaderType Index(const TTableDefinition& t, std::string_view fields, rtl::TIndexOptions options = {},
                      std::string_view desc = "", std::string_view caseIns = "") {
    static int n = 0;
    return MakeIndexDefinition(t, {}, "I" + std::to_string(++n), fields, options, desc, caseIns);
}

// Pins the locale the string compares depend on: byte order, ASCII case.
class IndexOrder : public ::testing::Test {
protected:
    void SetUp() override {
        locale_.emplace(&rtl::NeutralLocale());
        BuildCollationTables(rtl::NeutralLocale());
    }
    void TearDown() override {
        DoneCollation();
        locale_.reset();
    }
    std::optional<rtl::ScopedHook<&rtl::SetUserLocale>> locale_;
    const TTableDefinition t_ = Table();
};

// Milliseconds of a date and time as a DateTime field stores them.
double StoredMSecs(int y, int mo, int d, int h, int mi) {
    const rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(rtl::EncodeDate(y, mo, d));
    return static_cast<double>(ts.Date) * rtl::MSecsPerDay + (h * 60 + mi) * 60000.0;
}

TEST_F(IndexOrder, ComparisonTable) {
    using O = rtl::TIndexOptions;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double early = StoredMSecs(1899, 12, 29, 6, 0), late = StoredMSecs(1899, 12, 29, 18, 0);
    struct Case {
        const char* what;
        IndexHeaderType index;
        Image a, b;
        int expected;  // order of a against b
        std::int32_t keyFields = -1;
    };
    auto img = [this] { return Image(t_).Id(1); };
    const Case cases[] = {
        {"integer lower", Index(t_, "Age"), img().Int(fAge, 1), img().Int(fAge, 2), -1},
        {"integer higher", Index(t_, "Age"), img().Int(fAge, -5), img().Int(fAge, -6), 1},
        {"integer descending", Index(t_, "Age", {}, "Age"), img().Int(fAge, 1), img().Int(fAge, 2), 1},
        {"NULL lowest", Index(t_, "Age"), img().Null(fAge), img().Int(fAge, -2147483647 - 1), -1},
        {"NULL last when descending", Index(t_, "Age", O{rtl::ixDescending}), img().Null(fAge), img().Int(fAge, 0), 1},
        {"both NULL go on to the next field", Index(t_, "Age;Name"), img().Null(fAge).Str(fName, "b"),
         img().Null(fAge).Str(fName, "a"), 1},
        {"string by byte order", Index(t_, "Name"), img().Str(fName, "a"), img().Str(fName, "B"), 1},
        {"string case-insensitive field", Index(t_, "Name", {}, "", "Name"), img().Str(fName, "a"),
         img().Str(fName, "B"), -1},
        {"string all case-insensitive", Index(t_, "Name", O{rtl::ixCaseInsensitive}), img().Str(fName, "ABC"),
         img().Str(fName, "abc"), 0},
        {"string prefix first", Index(t_, "Name"), img().Str(fName, "ab"), img().Str(fName, "abc"), -1},
        {"string ends at its zero", Index(t_, "Name"), img().Str(fName, std::string_view("ab\0x", 4)),
         img().Str(fName, std::string_view("ab\0y", 4)), 0},
        {"wide string", Index(t_, "Wide"), img().Wide(fWide, u"b"), img().Wide(fWide, u"a"), 1},
        {"wide string by case", Index(t_, "Wide"), img().Wide(fWide, u"a"), img().Wide(fWide, u"A"), 1},
        {"wide string case-insensitive", Index(t_, "Wide", O{rtl::ixCaseInsensitive}), img().Wide(fWide, u"aB"),
         img().Wide(fWide, u"Ab"), 0},
        {"wide string descending", Index(t_, "Wide", {}, "Wide"), img().Wide(fWide, u"ab"),
         img().Wide(fWide, u"abc"), 1},
        {"equal keys by record id", Index(t_, "Age;ID"), img().Int(fAge, 7).Id(9), img().Int(fAge, 7).Id(3), 1},
        {"record id ascends in a descending index", Index(t_, "Age;ID", O{rtl::ixDescending}),
         img().Int(fAge, 7).Id(3), img().Int(fAge, 7).Id(9), -1},
        {"record id unsigned", Index(t_, "ID"), img().Id(-1), img().Id(1), 1},
        {"no tie-break without the record id", Index(t_, "Age"), img().Int(fAge, 7).Id(9),
         img().Int(fAge, 7).Id(3), 0},
        {"date-time before 1899-12-30 by time", Index(t_, "When"), img().Dbl(fWhen, early),
         img().Dbl(fWhen, late), -1},
        {"date-time nearest millisecond", Index(t_, "When"), img().Dbl(fWhen, late + 0.2),
         img().Dbl(fWhen, late - 0.2), 0},
        {"date-time whole milliseconds apart", Index(t_, "When"), img().Dbl(fWhen, late + 0.6),
         img().Dbl(fWhen, late - 0.2), 1},
        {"float", Index(t_, "Price"), img().Dbl(fPrice, -0.5), img().Dbl(fPrice, 0.25), -1},
        {"float NaN above numbers", Index(t_, "Price"), img().Dbl(fPrice, nan),
         img().Dbl(fPrice, std::numeric_limits<double>::infinity()), 1},
        {"float NaN equals NaN", Index(t_, "Price"), img().Dbl(fPrice, nan), img().Dbl(fPrice, -nan), 0},
        {"boolean false first", Index(t_, "Flag"), img().Bool(fFlag, 0), img().Bool(fFlag, 1), -1},
        {"boolean true bytes equal", Index(t_, "Flag"), img().Bool(fFlag, 1), img().Bool(fFlag, 7), 0},
        {"BCD never orders", Index(t_, "Amount;Age"), img().Bytes(fAmount, 1).Int(fAge, 2),
         img().Bytes(fAmount, 99).Int(fAge, 1), 1},
        {"date day 0 equals day 1", Index(t_, "Day"), img().Int(fDay, 0), img().Int(fDay, 1), 0},
        {"date by day", Index(t_, "Day"), img().Int(fDay, 700000), img().Int(fDay, 2), 1},
        {"date below 1 counts as 1", Index(t_, "Day"), img().Int(fDay, -5), img().Int(fDay, 2), -1},
        {"time by milliseconds", Index(t_, "At"), img().Int(fAt, 3600000), img().Int(fAt, 59000), 1},
        {"leading key fields only", Index(t_, "Age;Name"), img().Int(fAge, 1).Str(fName, "z"),
         img().Int(fAge, 1).Str(fName, "a"), 0, 1},
        {"mixed directions", Index(t_, "Name;Age", {}, "Age"), img().Str(fName, "x").Int(fAge, 1),
         img().Str(fName, "x").Int(fAge, 2), 1},
    };
    for (const Case& c : cases) {
        const TIndexKey key(t_, c.index);
        EXPECT_EQ(key.Compare(c.a.data(), c.b.data(), c.keyFields), c.expected) << c.what;
        EXPECT_EQ(key.Compare(c.b.data(), c.a.data(), c.keyFields), -c.expected) << c.what << " (reversed)";
        EXPECT_EQ(key.Compare(c.a.data(), c.a.data(), c.keyFields), 0) << c.what << " (itself)";
    }
}

TEST_F(IndexOrder, DateTimeOrderIsTimeNotTheDateTimeNumber) {
    // The date-time number runs backwards within a day before 1899-12-30:
    // ordering by it would put 18:00 before 06:00.
    const double early = StoredMSecs(1899, 12, 29, 6, 0), late = StoredMSecs(1899, 12, 29, 18, 0);
    const auto number = [](double ms) { return rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(std::llround(ms))); };
    ASSERT_GT(number(early), number(late));
    const Image a = Image(t_).Dbl(fWhen, early), b = Image(t_).Dbl(fWhen, late);
    const std::int32_t at = t_.fieldOffsets[fWhen];
    EXPECT_EQ(emCompareFieldValues(rtl::ftDateTime, a.data() + at, b.data() + at, 8, false), -1);
    // The same order holds across 1899-12-30.
    const Image c = Image(t_).Dbl(fWhen, StoredMSecs(1899, 12, 30, 1, 0));
    EXPECT_EQ(emCompareFieldValues(rtl::ftDateTime, b.data() + at, c.data() + at, 8, false), -1);
}

TEST_F(IndexOrder, KeyFieldsMustBelongToTheTable) {
    IndexHeaderType bad = Index(t_, "Age");
    bad.FieldNos[0] = t_.tableHeader.FieldCount;
    EXPECT_EQ(MessageOf([&] { TIndexKey(t_, bad); }),
              "TEmberDataManager.CompareKeys - index \"" + bad.Name + "\" has an invalid key field");
    bad.FieldNos = {};
    EXPECT_NE(MessageOf([&] { TIndexKey(t_, bad); }), "<no exception>");
}

// Strings and integers are compared without building values; the results
// must be exactly the value layer's, for random stored bytes (zeros inside,
// bytes above 127, common prefixes, fields narrower than their type) under
// byte order, the system's C locale and a code-point (UTF-8) locale.
TEST(IndexFieldOrder, StringsAndIntegersCompareAsTheValueLayerDoes) {
    std::vector<std::unique_ptr<rtl::TLocaleProvider>> owned;
    std::vector<const rtl::TLocaleProvider*> locales = {&rtl::NeutralLocale()};
    for (const char* name : {"C", "C.UTF-8", "en_US.UTF-8"}) {
        try {
            owned.push_back(rtl::CreateNamedLocale(name));
            locales.push_back(owned.back().get());
        } catch (const rtl::Exception&) {
            // not installed here
        }
    }
    const std::uint8_t alphabet[] = {'a', 'b', 'A', 'B', 'z', ' ', '0', 0, 0x80, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xFF};
    std::mt19937 rng(18);
    auto valueOrder = [](rtl::TFieldType type, std::vector<std::uint8_t> a, std::vector<std::uint8_t> b, bool ci) {
        TETblValue va, vb;
        BorrowValue(va, static_cast<std::uint8_t>(type), a.data(), static_cast<std::int32_t>(a.size()));
        BorrowValue(vb, static_cast<std::uint8_t>(type), b.data(), static_cast<std::int32_t>(b.size()));
        const std::uint8_t c = CompareValues(va, vb, ci, false);
        return c == cmpLess ? -1 : (c == cmpGreater ? 1 : 0);
    };
    for (const rtl::TLocaleProvider* locale : locales) {
        rtl::ScopedHook<&rtl::SetUserLocale> pinned(locale);
        BuildCollationTables(*locale);
        for (int k = 0; k < 6000; ++k) {
            const std::int32_t size = 1 + static_cast<std::int32_t>(rng() % 12);
            std::vector<std::uint8_t> a(static_cast<std::size_t>(size)), b;
            for (auto& c : a) c = rng() % 3 ? alphabet[rng() % 7] : alphabet[rng() % std::size(alphabet)];
            b = a;
            // Mostly a variant of a, so that compares run past the first byte.
            for (unsigned changes = rng() % 3; changes > 0; --changes)
                b[rng() % b.size()] = alphabet[rng() % std::size(alphabet)];
            if (rng() % 4 == 0) b[rng() % b.size()] = 0;
            const bool ci = rng() % 2 == 0;
            for (const rtl::TFieldType type :
                 {rtl::ftString, rtl::ftSmallint, rtl::ftInteger, rtl::ftWord, rtl::ftLargeint}) {
                ASSERT_EQ(emCompareFieldValues(type, a.data(), b.data(), size, ci), valueOrder(type, a, b, ci))
                    << locale->CodeSet() << " type " << static_cast<int>(type) << " size " << size << " ci " << ci << " "
                    << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
            }
        }
        DoneCollation();
    }
}

// --- halving search --------------------------------------------------------------

std::int32_t SearchInts(const std::vector<int>& v, int key, int* probes = nullptr) {
    int count = 0;
    const std::int32_t r = emHalvingSearch(static_cast<std::int32_t>(v.size()), [&](std::int32_t i) {
        ++count;
        EXPECT_GE(i, 0);
        EXPECT_LT(i, static_cast<std::int32_t>(v.size()));
        const int e = v[static_cast<std::size_t>(i)];
        return key < e ? -1 : (key > e ? 1 : 0);
    });
    if (probes) *probes = count;
    return r;
}

TEST(HalvingSearch, Examples) {
    const std::vector<int> v = {10, 20, 30, 40, 50, 60, 70, 80};
    EXPECT_EQ(SearchInts(v, 35), 3);
    EXPECT_EQ(SearchInts(v, 5), 0);
    EXPECT_EQ(SearchInts(v, 95), 8);
    EXPECT_EQ(SearchInts(v, 50), 4);
    EXPECT_EQ(SearchInts({}, 1), 0);
    EXPECT_EQ(SearchInts({7}, 8), 1);
    EXPECT_EQ(SearchInts({7}, 6), 0);
}

// On every sorted array the result is an insertion position: nothing above
// the key before it, nothing below it from there on.
TEST(HalvingSearch, YieldsAnInsertionPositionOnSortedArrays) {
    std::mt19937 rng(7);
    for (int round = 0; round < 8000; ++round) {
        const int n = round < 5000 ? static_cast<int>(rng() % 13) : static_cast<int>(rng() % 3000);
        const int range = 1 + static_cast<int>(rng() % 8) * (round % 3 == 0 ? 1000 : 1);
        std::vector<int> v(static_cast<std::size_t>(n));
        for (int& e : v) e = static_cast<int>(rng() % static_cast<unsigned>(range));
        std::sort(v.begin(), v.end());
        const int key = static_cast<int>(rng() % static_cast<unsigned>(range + 2)) - 1;
        int probes = 0;
        const std::int32_t p = SearchInts(v, key, &probes);
        ASSERT_GE(p, 0);
        ASSERT_LE(p, n);
        for (int i = 0; i < p; ++i) ASSERT_LE(v[static_cast<std::size_t>(i)], key) << "n=" << n << " p=" << p;
        for (int i = p; i < n; ++i) ASSERT_GE(v[static_cast<std::size_t>(i)], key) << "n=" << n << " p=" << p;
        // A halving search, not a scan; the probe bound is never what ends it.
        ASSERT_LE(probes, 3 * (static_cast<int>(std::log2(n + 1)) + 3)) << "n=" << n;
    }
}

// The position search step by step as the record operations define it, kept
// apart from the engine's code. cmp(i) is the order of entry i against the
// key: +1 the entry sorts before the key, -1 after it, 0 equal. (The extra
// probe of the two-strike rule follows two reversals between neighbours, so
// on a sorted array it never meets an equal entry.)
std::int32_t LiteralSearch(std::int32_t n, const std::function<int(std::int32_t)>& cmp) {
    std::int32_t pos = n / 2, step = pos, answer = n, strikes = 0;
    int r = 2;
    if (n == 0) return n;
    for (;;) {
        step = std::max(step / 2, 1);
        const int prev = r;
        r = cmp(pos);
        if (r == 0) {
            answer = pos;
            break;
        }
        pos = r == -1 ? pos - step : pos + step;
        if (pos < 0 && step == 1) {
            answer = 0;
            break;
        }
        if (pos > n - 1 && step == 1) {
            answer = n;
            break;
        }
        pos = std::clamp(pos, 0, n - 1);
        if (step == 1 && strikes >= 2) {
            r = cmp(pos);
            if (r == -1 && prev == 1) {
                answer = pos;
                break;
            }
            if (r == 1 && prev == -1) {
                answer = pos + 1;
                break;
            }
            if (r == prev) continue;
            break;
        }
        if (r != prev && step == 1 && prev != 2) ++strikes;
    }
    return std::max(answer, 0);
}

// Not just some insertion position: the very one the step rules give, so that
// a record lands where the search first meets its equals.
TEST(HalvingSearch, FollowsTheStepRulesExactly) {
    std::mt19937 rng(99);
    for (int round = 0; round < 8000; ++round) {
        const int n = round < 6000 ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 2000);
        const int range = 1 + static_cast<int>(rng() % (round % 2 ? 6u : 400u));
        std::vector<int> v(static_cast<std::size_t>(n));
        for (int& e : v) e = static_cast<int>(rng() % static_cast<unsigned>(range));
        std::sort(v.begin(), v.end());
        const int key = static_cast<int>(rng() % static_cast<unsigned>(range + 2)) - 1;
        const auto entryVsKey = [&](std::int32_t i) {
            const int e = v[static_cast<std::size_t>(i)];
            return e < key ? 1 : (e > key ? -1 : 0);
        };
        ASSERT_EQ(SearchInts(v, key), LiteralSearch(n, entryVsKey)) << "round " << round << " n=" << n << " key=" << key;
    }
}

// Trying the two ends first gives the very position of the step rules on
// every sorted array, keys beyond either end included.
TEST(HalvingSearch, EndProbesGiveTheSamePositionAsTheStepRules) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 10000; ++round) {
        const int n = round < 6000 ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 2000);
        const int range = 1 + static_cast<int>(rng() % (round % 2 ? 6u : 400u));
        std::vector<int> v(static_cast<std::size_t>(n));
        for (int& e : v) e = static_cast<int>(rng() % static_cast<unsigned>(range));
        std::sort(v.begin(), v.end());
        // A third of the keys beyond the ends, the rest anywhere.
        const int spread = static_cast<int>(rng() % 3);
        const int key = spread == 0   ? range + static_cast<int>(rng() % 3)
                        : spread == 1 ? -1 - static_cast<int>(rng() % 3)
                                      : static_cast<int>(rng() % static_cast<unsigned>(range + 2)) - 1;
        const auto entryVsKey = [&](std::int32_t i) {
            const int e = v[static_cast<std::size_t>(i)];
            return e < key ? 1 : (e > key ? -1 : 0);
        };
        int probes = 0;
        const std::int32_t fast = emPositionSearch(n, [&](std::int32_t i) {
            ++probes;
            const int e = v[static_cast<std::size_t>(i)];
            return key < e ? -1 : (key > e ? 1 : 0);
        });
        ASSERT_EQ(fast, LiteralSearch(n, entryVsKey)) << "round " << round << " n=" << n << " key=" << key;
        if (n > 0 && key > v.back()) {
            ASSERT_EQ(probes, 1);
        }
    }
}

TEST(HalvingSearch, EndsOnUnsortedArrays) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::vector<int> v(static_cast<std::size_t>(rng() % 200));
        for (int& e : v) e = static_cast<int>(rng() % 10);
        const std::int32_t p = SearchInts(v, static_cast<int>(rng() % 10));
        ASSERT_GE(p, 0);
        ASSERT_LE(p, static_cast<std::int32_t>(v.size()));
    }
}

// A hint only warms memory: with it every search gives what it gives
// without, on sorted and on unsorted entries, and it only names entries
// that exist.
TEST(HalvingSearch, HintsChangeNoResult) {
    std::mt19937 rng(515);
    for (int round = 0; round < 4000; ++round) {
        const int n = round < 2000 ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 3000);
        std::vector<int> v(static_cast<std::size_t>(n));
        for (int& e : v) e = static_cast<int>(rng() % 50);
        if (round % 4 != 0) std::sort(v.begin(), v.end());
        const int key = static_cast<int>(rng() % 52) - 1;
        const auto probe = [&](std::int32_t i) {
            const int e = v[static_cast<std::size_t>(i)];
            return key < e ? -1 : (key > e ? 1 : 0);
        };
        long hints = 0;
        const auto hint = [&](std::int32_t i) {
            ++hints;
            ASSERT_GE(i, 0);
            ASSERT_LT(i, n);
        };
        ASSERT_EQ(emHalvingSearchWith(n, probe, hint), emHalvingSearch(n, probe)) << "round " << round;
        ASSERT_EQ(emPositionSearchWith(n, probe, hint), emPositionSearch(n, probe)) << "round " << round;
        if (n > 2) {
            ASSERT_GT(hints, 0);
        }
    }
}

// Searches that take turns probe by probe each end where they end alone, on
// sorted and on unsorted entries, whichever ends first.
TEST(HalvingSearch, SearchesTakingTurnsGiveWhatEachGivesAlone) {
    std::mt19937 rng(2718);
    for (int round = 0; round < 3000; ++round) {
        const int n = static_cast<int>(rng() % (round < 1500 ? 40 : 3000));
        std::vector<int> v(static_cast<std::size_t>(n));
        for (int& e : v) e = static_cast<int>(rng() % 50);
        if (round % 4 != 0) std::sort(v.begin(), v.end());
        const int keys[] = {static_cast<int>(rng() % 52) - 1, static_cast<int>(rng() % 52) - 1};
        std::vector<int> order;  // which search probed, in turn
        const auto probeFor = [&](int which) {
            return [&, which](std::int32_t i) {
                order.push_back(which);
                const int e = v[static_cast<std::size_t>(i)];
                return keys[which] < e ? -1 : (keys[which] > e ? 1 : 0);
            };
        };
        const auto probeA = probeFor(0), probeB = probeFor(1);
        TemHalvingSearch a(n), b(n);
        while (!a.Done() || !b.Done()) {
            a.Step(probeA, emNoSearchHint);
            b.Step(probeB, emNoSearchHint);
        }
        const std::vector<int> turns = order;
        ASSERT_EQ(a.Result(), emHalvingSearch(n, probeA)) << "round " << round;
        ASSERT_EQ(b.Result(), emHalvingSearch(n, probeB)) << "round " << round;
        if (n > 0) {
            ASSERT_GE(turns.size(), 2u);
            ASSERT_NE(turns[0], turns[1]);  // they did take turns
        }
    }
}

// The entries an array stands for while changes are gathered, read one by
// one, by blocks and by the block-wise look-up of a record's entry, which
// must find the very entry the walk outward from the search's position
// finds, one entry either side at a time (the lower one first): also where
// an entry is held twice (a damaged array), where it is missing, and with
// removed places that still hold their old records.
TEST(GatheredEntries, ReadAsTheArrayTheyStandFor) {
    std::mt19937 rng(2512);
    for (int round = 0; round < 3000; ++round) {
        const auto baseCount = static_cast<std::int32_t>(rng() % (round % 4 == 0 ? 1500 : 300));
        const auto values = static_cast<std::int32_t>(1 + rng() % (round % 3 == 0 ? 4 : 400));
        std::vector<std::int32_t> items(static_cast<std::size_t>(baseCount));
        for (std::int32_t& e : items) e = static_cast<std::int32_t>(rng() % static_cast<unsigned>(values));
        std::vector<std::int32_t> removed, kept;
        for (std::int32_t q = 0; q < baseCount; ++q) {
            if (round % 2 == 1 && rng() % 8 == 0) removed.push_back(q);
            else kept.push_back(items[static_cast<std::size_t>(q)]);
        }
        // Inserted entries at ascending positions among all of them.
        std::vector<std::int32_t> insertedPos, insertedRecNo, entries;
        const unsigned insertEvery = round % 3 == 2 ? 0 : 2 + rng() % 30;
        for (std::size_t next = 0;;) {
            if (insertEvery != 0 && rng() % insertEvery == 0) {
                insertedPos.push_back(static_cast<std::int32_t>(entries.size()));
                insertedRecNo.push_back(static_cast<std::int32_t>(rng() % static_cast<unsigned>(values)));
                entries.push_back(insertedRecNo.back());
            } else if (next < kept.size()) {
                entries.push_back(kept[next++]);
            } else {
                break;
            }
        }
        const TGatheredEntries gathered{items.data(), baseCount, removed, insertedPos, insertedRecNo};
        const auto count = static_cast<std::int32_t>(entries.size());
        ASSERT_EQ(gathered.Count(), count);
        for (std::int32_t k = 0; k < count; ++k) ASSERT_EQ(gathered.At(k), entries[static_cast<std::size_t>(k)]) << k;
        // Only positions from lo to hi - 1 count.
        const auto walk = [&](std::int32_t p, std::int32_t value, std::int32_t lo, std::int32_t hi) -> std::int32_t {
            const auto holds = [&](std::int32_t k) { return k >= lo && k < hi && entries[static_cast<std::size_t>(k)] == value; };
            if (holds(p)) return p;
            for (std::int32_t d = 1;; ++d) {
                const bool below = p - d >= lo, above = p + d < hi;
                if (!below && !above) return -1;
                if (holds(p - d)) return p - d;
                if (holds(p + d)) return p + d;
            }
        };
        for (int probe = 0; probe < 8; ++probe) {
            const auto p = static_cast<std::int32_t>(rng() % static_cast<unsigned>(count + 1));
            const auto value = static_cast<std::int32_t>(rng() % static_cast<unsigned>(values + 1));
            ASSERT_EQ(emNearestEntry(gathered, p, value), walk(p, value, 0, count))
                << "round " << round << " p " << p << " value " << value << " count " << count;
            const auto lo = static_cast<std::int32_t>(rng() % static_cast<unsigned>(count + 1));
            const auto hi = lo + static_cast<std::int32_t>(rng() % static_cast<unsigned>(count - lo + 1));
            // Within bounds, p among them or beyond them (bounds past the
            // entries count up to the last one).
            const std::int32_t from = lo - static_cast<std::int32_t>(rng() % 3), to = hi + static_cast<std::int32_t>(rng() % 3);
            ASSERT_EQ(emNearestEntry(gathered, p, value, from, to), walk(p, value, std::max(from, 0), std::min(to, count)))
                << "round " << round << " p " << p << " value " << value << " " << from << ".." << to;
            std::int32_t first = -1, last = -1;
            for (std::int32_t k = lo; k < hi; ++k) {
                if (entries[static_cast<std::size_t>(k)] != value) continue;
                if (first < 0) first = k;
                last = k;
            }
            ASSERT_EQ(gathered.First(lo, hi, value), first) << "round " << round << " " << lo << ".." << hi;
            ASSERT_EQ(gathered.Last(lo, hi, value), last) << "round " << round << " " << lo << ".." << hi;
        }
    }
}

// --- records and the index set -----------------------------------------------------

// Records in physical order. Every image handed out lives in a fresh block
// that the next call frees, so a pointer kept too long is caught.
class Records : public TIndexRecordSource {
public:
    const std::uint8_t* IndexRecordImage(std::int32_t recNo) override {
        ++reads;
        if (failAfter >= 0 && reads > failAfter) throw rtl::Exception("read failed");
        if (recNo == damaged) throw rtl::Exception("record damaged");
        const std::vector<std::uint8_t>& r = rows.at(static_cast<std::size_t>(recNo));
        scratch = std::make_unique<std::uint8_t[]>(r.size());
        std::memcpy(scratch.get(), r.data(), r.size());
        return scratch.get();
    }
    // Reads of a record wanted alone, counted among the reads as well.
    const std::uint8_t* SearchRecordImage(std::int32_t recNo) override {
        ++alone;
        return IndexRecordImage(recNo);
    }
    // With resident set, hints see the stored rows themselves.
    const std::uint8_t* ResidentRecordImage(std::int32_t recNo) override {
        ++hints;
        if (!resident || recNo < 0 || static_cast<std::size_t>(recNo) >= rows.size()) return nullptr;
        return rows[static_cast<std::size_t>(recNo)].data();
    }
    // With runSize set, runs of that many records (aligned) are in memory
    // together, copied into a fresh block on every call.
    TResidentRun ResidentRun(std::int32_t recNo) override {
        if (runSize <= 0 || recNo < 0 || static_cast<std::size_t>(recNo) >= rows.size()) return {};
        const std::size_t size = rows.front().size();
        const std::int32_t first = recNo - recNo % runSize;
        const auto count = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(runSize), rows.size() - static_cast<std::size_t>(first)));
        // As the record cache: a run holding a damaged record is not given.
        if (damaged >= first && damaged < first + count) return {};
        run = std::make_unique<std::uint8_t[]>(size * static_cast<std::size_t>(count));
        for (std::int32_t k = 0; k < count; ++k)
            std::memcpy(run.get() + size * static_cast<std::size_t>(k), rows[static_cast<std::size_t>(first + k)].data(), size);
        ++runs;
        return {first, count, run.get(), size};
    }
    std::vector<std::vector<std::uint8_t>> rows;
    std::unique_ptr<std::uint8_t[]> scratch;
    std::unique_ptr<std::uint8_t[]> run;
    long reads = 0;
    long alone = 0;
    long failAfter = -1;
    bool resident = false;
    long hints = 0;
    std::int32_t runSize = 0;
    long runs = 0;
    // A record whose reads fail (-1: none).
    std::int32_t damaged = -1;
};

std::vector<std::int32_t> Entries(const TemIntArray& a) {
    return std::vector<std::int32_t>(a.Items.begin(), a.Items.begin() + a.Count);
}

class IndexSet : public IndexOrder {
protected:
    void Add(const Image& img) {
        records_.rows.push_back(img.bytes());
        table_.tableHeader.RecordCount = static_cast<std::int32_t>(records_.rows.size());
    }
    // n records aged 0, 2, ..., 2n-2 in a shuffled order, indexed by age and
    // read in small runs; returns each record's age halved, in record order.
    std::vector<std::int32_t> ShuffledAges(std::int32_t n, unsigned seed) {
        list_ = {Index(table_, "Age")};
        std::vector<std::int32_t> ages(static_cast<std::size_t>(n));
        for (std::int32_t k = 0; k < n; ++k) ages[static_cast<std::size_t>(k)] = k;
        std::shuffle(ages.begin(), ages.end(), std::mt19937(seed));
        for (std::int32_t k = 0; k < n; ++k) Add(Image(table_).Id(k + 1).Int(fAge, 2 * ages[static_cast<std::size_t>(k)]));
        records_.runSize = 8;
        idx_.BuildAllIndexes();
        return ages;
    }
    TTableDefinition table_ = Table();
    std::vector<IndexHeaderType> list_;
    Records records_;
    TEmberIndexes idx_{table_, list_, records_};
};

TEST_F(IndexSet, BuildsNullsFirstOrLastAndEmptyTables) {
    list_ = {Index(table_, "ID"), Index(table_, "Age"), Index(table_, "Age", rtl::TIndexOptions{rtl::ixDescending})};
    idx_.BuildAllIndexes();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(idx_.indexArrays[i].Count, 0);
    EXPECT_EQ(idx_.indexBuilt, (std::vector<std::uint8_t>{1, 1, 1}));

    const std::int32_t ages[] = {30, -1, 10, 20, -1};  // -1: NULL
    for (std::int32_t k = 0; k < 5; ++k) {
        Image img(table_);
        img.Id(k + 1);
        if (ages[k] >= 0) img.Int(fAge, ages[k]);
        Add(img);
    }
    idx_.RebuildAllIndexes();
    EXPECT_EQ(Entries(idx_.indexArrays[0]), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    std::vector<std::int32_t> asc = Entries(idx_.indexArrays[1]);
    std::sort(asc.begin(), asc.begin() + 2);
    EXPECT_EQ(asc, (std::vector<std::int32_t>{1, 4, 2, 3, 0}));
    std::vector<std::int32_t> desc = Entries(idx_.indexArrays[2]);
    std::sort(desc.begin() + 3, desc.end());
    EXPECT_EQ(desc, (std::vector<std::int32_t>{0, 3, 2, 1, 4}));
}

// With every key equal the order is the one the partitions around the
// middle entry leave: 0 1 2 3 4 -> swaps (0,4) (1,3) (2,2) -> 4 3 2 1 0, then
// the parts 0..1 and 3..4 swap once each.
// A record read for one index's search gives the prefixes of the records
// in memory around it to every index's column: the other index's searches
// then decide by prefixes and read no record.
TEST_F(IndexSet, ARecordReadForOneIndexGivesThePrefixesOfEveryIndex) {
    list_ = {Index(table_, "Name"), Index(table_, "Age")};
    constexpr std::int32_t n = 64;
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t v = (k * 37) % n;  // both keys out of physical order
        Add(Image(table_).Id(k + 1).Str(fName, "n" + std::to_string(100 + v)).Int(fAge, 2 * v));
    }
    idx_.BuildAllIndexes();
    auto search = [&](std::int32_t index, const Image& key) { return idx_.PositionSearch(index, key.data(), n); };
    // Both columns exist, with the prefixes of a few records read one by one.
    search(0, Image(table_).Str(fName, "n100"));
    search(1, Image(table_).Int(fAge, 1));
    // Now all records are in memory together: a name search that reads a
    // record makes every prefix of both columns.
    records_.runSize = n;
    const long before = records_.reads;
    search(0, Image(table_).Str(fName, "n163"));
    ASSERT_GT(records_.reads, before);
    records_.reads = 0;
    for (std::int32_t age = 3; age < 2 * n; age += 10) EXPECT_EQ(search(1, Image(table_).Int(fAge, age)), age / 2 + 1);
    EXPECT_EQ(records_.reads, 0);
}

// Past the record cache's budget each record a search reads for its prefix
// costs a page read. A few searches in a fresh table read only what they
// probe; once such reads have made an eighth of the prefixes, the rest are
// made in one pass, and later searches read no record.
TEST_F(IndexSet, PrefixReadsPastAnEighthOfTheTableMakeTheRestInOnePass) {
    constexpr std::int32_t n = 1 << 15;
    ShuffledAges(n, 35);
    std::mt19937 rng(8);
    // Keys between the stored ones: the position is the number below.
    const auto search = [&] {
        const auto v = static_cast<std::int32_t>(rng() % n);
        ASSERT_EQ(idx_.PositionSearch(0, Image(table_).Int(fAge, 2 * v + 1).data(), n), v + 1);
    };
    records_.reads = 0;
    for (int k = 0; k < 4; ++k) search();
    EXPECT_LT(records_.reads, 4 * 16);
    for (int k = 0; k < 400; ++k) search();
    records_.reads = 0;
    for (int k = 0; k < 400; ++k) search();
    EXPECT_EQ(records_.reads, 0);
}

// Prefixes taken from one set of indexes serve another over the same
// records (a table opened again) without a record read; over records of
// another count they are dropped and made anew.
TEST_F(IndexSet, TakenPrefixesServeTheSameRecordsOnly) {
    constexpr std::int32_t n = 4096;
    ShuffledAges(n, 37);
    std::mt19937 rng(10);
    const auto search = [&](TEmberIndexes& indexes, std::int32_t count) {
        const auto v = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count));
        EXPECT_EQ(indexes.PositionSearch(0, Image(table_).Int(fAge, 2 * v + 1).data(), count), v + 1);
    };
    for (int k = 0; k < 400; ++k) search(idx_, n);
    std::vector<TEmberIndexes::TPrefixColumn> taken = idx_.TakePrefixes();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(TEmberIndexes::PrefixBytes(taken), taken[0].Prefixes.capacity() * sizeof(std::uint64_t));

    TEmberIndexes again(table_, list_, records_);
    again.BuildAllIndexes();
    again.AdoptPrefixes(std::vector<TEmberIndexes::TPrefixColumn>(taken));
    records_.reads = 0;
    for (int k = 0; k < 100; ++k) search(again, n);
    EXPECT_EQ(records_.reads, 0);

    // One record more: the prefixes are not of these records.
    Add(Image(table_).Id(n + 1).Int(fAge, 2 * n));
    TEmberIndexes grown(table_, list_, records_);
    grown.BuildAllIndexes();
    grown.AdoptPrefixes(std::move(taken));
    records_.reads = 0;
    for (int k = 0; k < 10; ++k) search(grown, n + 1);
    EXPECT_GT(records_.reads, 0);
}

// A record that cannot be read keeps its prefix unknown through that pass:
// searches that do not need the record go on, one that does reports it.
TEST_F(IndexSet, ARecordThePrefixPassCannotReadFailsOnlyTheSearchesThatNeedIt) {
    constexpr std::int32_t n = 4096;
    const std::vector<std::int32_t> ages = ShuffledAges(n, 36);
    // The record of the highest key, which searches for lower keys never probe.
    records_.damaged = static_cast<std::int32_t>(std::find(ages.begin(), ages.end(), n - 1) - ages.begin());
    std::mt19937 rng(9);
    const auto search = [&] {
        const auto v = static_cast<std::int32_t>(rng() % (n - 2));
        ASSERT_EQ(idx_.PositionSearch(0, Image(table_).Int(fAge, 2 * v + 1).data(), n), v + 1);
    };
    for (int k = 0; k < 400; ++k) search();
    // The pass ran: only the damaged record's run is left to read.
    records_.reads = 0;
    for (int k = 0; k < 200; ++k) search();
    EXPECT_LT(records_.reads, 50);
    try {
        idx_.FindRecordPosInIndex(0, records_.damaged);
        ADD_FAILURE() << "the damaged record was not reported";
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "record damaged");
    }
}

TEST_F(IndexSet, EqualKeysStayWhereTheSortLeavesThem) {
    list_ = {Index(table_, "Amount")};
    for (std::int32_t k = 0; k < 5; ++k) Add(Image(table_).Id(k + 1).Bytes(fAmount, 100u - static_cast<unsigned>(k)));
    idx_.BuildIndex(0);
    EXPECT_EQ(Entries(idx_.indexArrays[0]), (std::vector<std::int32_t>{3, 4, 2, 0, 1}));
}

TEST_F(IndexSet, CaseInsensitivePairsStandTogether) {
    list_ = {Index(table_, "Name", rtl::TIndexOptions{rtl::ixCaseInsensitive})};
    for (const char* s : {"b", "A", "B", "a"}) Add(Image(table_).Str(fName, s));
    idx_.BuildIndex(0);
    std::vector<std::string> names;
    for (std::int32_t r : Entries(idx_.indexArrays[0])) {
        names.emplace_back(reinterpret_cast<const char*>(records_.rows[static_cast<std::size_t>(r)].data()));
    }
    std::sort(names.begin(), names.begin() + 2);
    std::sort(names.begin() + 2, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "B", "b"}));
}

TEST_F(IndexSet, RebuildReportsCompletionOnlyWithTwoIndexes) {
    std::vector<std::tuple<bool, bool, double>> events;
    idx_.OnIndexesRebuilt = [&](bool start, bool finish, double percent) { events.emplace_back(start, finish, percent); };
    list_ = {Index(table_, "ID")};
    Add(Image(table_).Id(1));
    idx_.RebuildAllIndexes();
    EXPECT_TRUE(events.empty());
    list_.push_back(Index(table_, "Age"));
    idx_.RebuildAllIndexes();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_tuple(false, true, 100.0));
    idx_.BuildAllIndexes();  // nothing stale: no build, no event
    idx_.BuildIndex(1, true);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(IndexSet, LargeSortsEndAndAreOrdered) {
    list_ = {Index(table_, "Price"), Index(table_, "Age;ID", rtl::TIndexOptions{rtl::ixDescending})};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int32_t n = 6000;
    for (std::int32_t k = 0; k < n; ++k) {
        // Organ-pipe values, runs of equal keys and NaNs.
        Image img(table_);
        img.Id(k + 1).Int(fAge, std::min(k, n - k) / 7);
        if (k % 97 == 0) img.Dbl(fPrice, nan);
        else img.Dbl(fPrice, static_cast<double>(std::min(k, n - k)));
        Add(img);
    }
    idx_.BuildAllIndexes();
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const TIndexKey key(table_, list_[i]);
        const std::vector<std::int32_t> e = Entries(idx_.indexArrays[i]);
        ASSERT_EQ(static_cast<std::int32_t>(e.size()), n);
        for (std::size_t k = 1; k < e.size(); ++k) {
            ASSERT_LE(key.Compare(records_.rows[static_cast<std::size_t>(e[k - 1])].data(),
                                  records_.rows[static_cast<std::size_t>(e[k])].data()), 0);
        }
    }
    // NaNs sort above every number.
    double top;
    std::memcpy(&top, records_.rows[static_cast<std::size_t>(idx_.indexArrays[0].Items[n - 1])].data() + table_.fieldOffsets[fPrice], 8);
    EXPECT_TRUE(std::isnan(top));
}

TEST_F(IndexSet, AFailedBuildLeavesTheIndexStale) {
    list_ = {Index(table_, "Age")};
    for (std::int32_t k = 0; k < 50; ++k) Add(Image(table_).Id(k + 1).Int(fAge, 50 - k));
    records_.failAfter = 20;
    EXPECT_EQ(MessageOf([&] { idx_.BuildIndex(0); }), "read failed");
    EXPECT_EQ(idx_.indexBuilt[0], 0);
    records_.failAfter = -1;
    EXPECT_EQ(idx_.IndexArray(0).Items[0], 49);
    EXPECT_EQ(idx_.indexBuilt[0], 1);
}

// --- record changes ---------------------------------------------------------------

TEST_F(IndexSet, PositionsOfTheThreeChanges) {
    list_ = {Index(table_, "ID"), Index(table_, "Age")};
    auto insert = [&](std::int32_t id, std::int32_t age) {
        idx_.PrepareChange(1);
        const auto recNo = static_cast<std::int32_t>(records_.rows.size());
        const Image img = Image(table_).Id(id).Int(fAge, age);
        Add(img);
        return idx_.InsertRecord(img.data(), recNo, 1);
    };
    EXPECT_EQ(insert(1, 50), 0);  // empty table
    EXPECT_EQ(insert(2, 70), 1);  // after every key: the new last position
    EXPECT_EQ(insert(3, 60), 1);
    EXPECT_EQ(insert(4, 10), 0);
    // Age order: 10 (3), 50 (0), 60 (2), 70 (1).
    EXPECT_EQ(Entries(idx_.indexArrays[1]), (std::vector<std::int32_t>{3, 0, 2, 1}));

    auto update = [&](std::int32_t recNo, std::int32_t age) {
        idx_.PrepareChange(1);
        const Image img = Image(table_).Id(table_.GetRecordId(records_.rows[static_cast<std::size_t>(recNo)].data())).Int(fAge, age);
        const std::int32_t p = idx_.UpdateRecord(img.data(), recNo, 1);
        records_.rows[static_cast<std::size_t>(recNo)] = img.bytes();
        return p;
    };
    EXPECT_EQ(update(0, 50), 1);   // key unchanged: its position
    EXPECT_EQ(update(0, 55), 2);   // still between 10 and 60: oldPos + 1, nothing moves
    EXPECT_EQ(Entries(idx_.indexArrays[1]), (std::vector<std::int32_t>{3, 0, 2, 1}));
    EXPECT_EQ(update(0, 65), 3);   // past 60: ends at 3 - 1
    EXPECT_EQ(Entries(idx_.indexArrays[1]), (std::vector<std::int32_t>{3, 2, 0, 1}));
    EXPECT_EQ(update(1, 5), 0);    // to the front
    EXPECT_EQ(Entries(idx_.indexArrays[1]), (std::vector<std::int32_t>{1, 3, 2, 0}));

    auto erase = [&](std::int32_t recNo) {
        idx_.PrepareChange(1);
        const std::int32_t p = idx_.DeleteRecord(recNo, 1);
        records_.rows[static_cast<std::size_t>(recNo)] = records_.rows.back();
        records_.rows.pop_back();
        table_.tableHeader.RecordCount -= 1;
        return p;
    };
    EXPECT_EQ(erase(3), 0);  // the last record: nothing moves
    EXPECT_EQ(Entries(idx_.indexArrays[1]), (std::vector<std::int32_t>{1, 2, 0}));
    EXPECT_EQ(erase(0), 1);  // record 2 moves into 0; it stood at 1
    EXPECT_EQ(Entries(idx_.indexArrays[1]), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(Entries(idx_.indexArrays[0]), (std::vector<std::int32_t>{1, 0}));
}

TEST_F(IndexSet, FindsItsOwnEntryAmongEqualKeys) {
    list_ = {Index(table_, "Age")};
    for (std::int32_t k = 0; k < 200; ++k) Add(Image(table_).Id(k + 1).Int(fAge, k % 3 == 0 ? 1 : 2));
    idx_.BuildIndex(0);
    for (std::int32_t r = 0; r < 200; ++r) {
        const std::int32_t p = idx_.FindRecordPosInIndex(0, r);
        ASSERT_GE(p, 0);
        EXPECT_EQ(idx_.indexArrays[0].Items[static_cast<std::size_t>(p)], r);
    }
    EXPECT_EQ(idx_.FindRecordPosInIndex(0, 200), -1);
    EXPECT_EQ(idx_.FindRecordPosInIndex(0, 5, 0), -1);
}

// An index led by the record id finds a record from its id; whatever the
// ids look like, it finds the very entry a plain scan finds.
TEST_F(IndexSet, RecordIdIndexFindsEveryRecordWhateverItsIds) {
    list_ = {Index(table_, "ID"), Index(table_, "ID;Age")};
    ASSERT_TRUE(TIndexKey(table_, list_[0]).LeadsWithRecordId());
    ASSERT_FALSE(TIndexKey(table_, Index(table_, "Age;ID")).LeadsWithRecordId());
    std::mt19937 rng(4711);
    const auto dense = [](std::int32_t k) { return k + 1; };
    const auto gaps = [](std::int32_t k) { return 1 + k * 7 + (k % 5 == 0 ? 3 : 0); };
    const auto skewed = [](std::int32_t k) { return k < 300 ? k + 1 : 1000000000 + k; };
    const auto highBit = [](std::int32_t k) { return k < 200 ? k + 1 : static_cast<std::int32_t>(0x80000000u + static_cast<std::uint32_t>(k)); };
    const auto twice = [](std::int32_t k) { return k / 2 + 1; };  // equal ids: a damaged table
    const std::vector<std::function<std::int32_t(std::int32_t)>> layouts = {dense, gaps, skewed, highBit, twice};
    for (std::size_t l = 0; l < layouts.size(); ++l) {
        SCOPED_TRACE("layout " + std::to_string(l));
        records_.rows.clear();
        for (const std::int32_t n : {1, 2, 3, 700, 3000}) {
            records_.rows.clear();
            std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
            for (std::int32_t k = 0; k < n; ++k) ids[static_cast<std::size_t>(k)] = layouts[l](k);
            // Records not in id order, as deletes leave them.
            std::shuffle(ids.begin(), ids.end(), rng);
            for (const std::int32_t id : ids) Add(Image(table_).Id(id).Int(fAge, id % 3));
            idx_.RebuildAllIndexes();
            for (std::size_t i = 0; i < list_.size(); ++i) {
                const std::vector<std::int32_t> e = Entries(idx_.indexArrays[i]);
                // Past the window read around a likely place, a sample.
                for (std::int32_t r = 0; r < n; r += n > 1000 ? 7 : 1) {
                    const auto at = static_cast<std::int32_t>(std::find(e.begin(), e.end(), r) - e.begin());
                    ASSERT_EQ(idx_.FindRecordPosInIndex(static_cast<std::int32_t>(i), r), at) << "n=" << n << " r=" << r;
                    // Among the first entries only.
                    const std::int32_t firstHalf = n / 2;
                    ASSERT_EQ(idx_.FindRecordPosInIndex(static_cast<std::int32_t>(i), r, firstHalf), at < firstHalf ? at : -1);
                }
                ASSERT_EQ(idx_.FindRecordPosInIndex(static_cast<std::int32_t>(i), n), -1);
            }
        }
    }
}

// Deletes find the entries of the deleted and of the moved record in the
// record-id index by reading the array around where they likely stand: in
// a table deleted from the top down (records never moved stand at their
// physical number), no record is read beyond the two images a delete
// copies. Whatever the order of deletes, gathered or not, every array ends
// as a fresh build of the records left.
TEST_F(IndexSet, DeletesFindRecordIdEntriesFromTheArray) {
    struct Case {
        const char* name;
        bool topDown;
        bool gather;
        bool twoIndexes;
    };
    const Case cases[] = {{"top down, gathered", true, true, false}, {"top down, eager", true, false, false},
                          {"random, gathered", false, true, true}, {"random, eager", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list_ = c.twoIndexes ? std::vector<IndexHeaderType>{Index(table_, "ID"), Index(table_, "Age")}
                             : std::vector<IndexHeaderType>{Index(table_, "ID")};
        records_.rows.clear();
        constexpr std::int32_t n = 3000;  // several windows of the near look-up
        for (std::int32_t k = 0; k < n; ++k) Add(Image(table_).Id(k + 1).Int(fAge, k % 17));
        TEmberIndexes idx(table_, list_, records_);
        idx.GatherChanges(c.gather);
        idx.BuildAllIndexes();
        std::mt19937 rng(77);
        std::vector<std::int32_t> ids;
        for (std::int32_t id = n; id >= 1; --id)
            if (id % 10 == 3 || id % 10 == 8) ids.push_back(id);
        if (!c.topDown) std::shuffle(ids.begin(), ids.end(), rng);
        for (const std::int32_t id : ids) {
            std::int32_t recNo = -1;
            for (std::size_t r = 0; r < records_.rows.size(); ++r)
                if (table_.GetRecordId(records_.rows[r].data()) == id) recNo = static_cast<std::int32_t>(r);
            ASSERT_GE(recNo, 0);
            idx.PrepareChange(0);
            const long before = records_.reads;
            idx.DeleteRecord(recNo, 0);
            if (c.topDown) {
                ASSERT_LE(records_.reads - before, 2) << "id " << id;
            }
            records_.rows[static_cast<std::size_t>(recNo)] = records_.rows.back();
            records_.rows.pop_back();
            table_.tableHeader.RecordCount -= 1;
        }
        TEmberIndexes fresh(table_, list_, records_);
        fresh.BuildAllIndexes();
        EXPECT_EQ(Entries(idx.IndexArray(0)), Entries(fresh.IndexArray(0)));
        if (!c.twoIndexes) continue;
        // Equal ages stand in no one order: every record once, keys in order.
        std::vector<std::int32_t> e = Entries(idx.IndexArray(1));
        const TIndexKey key(table_, list_[1]);
        for (std::size_t k = 1; k < e.size(); ++k)
            ASSERT_LE(key.Compare(records_.rows[static_cast<std::size_t>(e[k - 1])].data(),
                                  records_.rows[static_cast<std::size_t>(e[k])].data()), 0) << k;
        std::sort(e.begin(), e.end());
        for (std::size_t k = 0; k < e.size(); ++k) ASSERT_EQ(e[k], static_cast<std::int32_t>(k));
    }
}

// KeyBound gives the bounds a scan of the entries gives, by any number of
// leading key fields, over any part of the array, whatever the key leads
// with; a key led by the record id is found from the id in a few reads.
TEST_F(IndexSet, KeyBoundsAreThoseOfAScan) {
    using O = rtl::TIndexOptions;
    list_ = {Index(table_, "ID"),         Index(table_, "Name"), Index(table_, "Age"), Index(table_, "Age;Name"),
             Index(table_, "Name", O{rtl::ixDescending}), Index(table_, "Name", O{rtl::ixCaseInsensitive}),
             Index(table_, "ID;Age")};
    std::mt19937 rng(515);
    const char* const names[] = {"abcdex", "abcdey", "abcdEy", "abc", "b", "Bz", "zzzzzz"};
    std::vector<std::int32_t> ids;
    for (std::int32_t k = 0; k < 2000; ++k)
        if (k % 10 != 3) ids.push_back(k + 1);  // gaps, as deletes leave them
    std::shuffle(ids.begin(), ids.end(), rng);
    const auto image = [&](std::int32_t id) {
        Image img(table_);
        img.Id(id);
        if (rng() % 8 != 0) img.Str(fName, names[rng() % std::size(names)]);
        if (rng() % 8 != 0) img.Int(fAge, static_cast<std::int32_t>(rng() % 20));
        return img;
    };
    for (const std::int32_t id : ids) Add(image(id));
    idx_.RebuildAllIndexes();
    const auto n = static_cast<std::int32_t>(ids.size());
    for (std::size_t i = 0; i < list_.size(); ++i) {
        SCOPED_TRACE("index " + std::to_string(i));
        const TIndexKey order(table_, list_[i]);
        const std::vector<std::int32_t> e = Entries(idx_.indexArrays[i]);
        for (int probe = 0; probe < 400; ++probe) {
            // Keys of stored records and keys between them.
            const Image key = probe % 2 == 0 ? Image(table_).Id(ids[rng() % ids.size()]) : image(static_cast<std::int32_t>(rng() % 2100));
            Image stored(table_);
            std::memcpy(const_cast<std::uint8_t*>(stored.data()),
                        records_.rows[static_cast<std::size_t>(rng() % ids.size())].data(), stored.bytes().size());
            const Image& k = probe % 4 == 0 ? stored : key;
            const auto fields = static_cast<std::int32_t>(1 + rng() % static_cast<unsigned>(order.FieldCount()));
            std::int32_t from = 0, to = n;
            if (probe % 3 == 1) {
                from = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n));
                to = from + static_cast<std::int32_t>(rng() % static_cast<unsigned>(n - from + 1));
            }
            for (const bool strict : {false, true}) {
                std::int32_t want = to;
                for (std::int32_t p = from; p < to; ++p) {
                    const int c = order.Compare(k.data(), records_.rows[static_cast<std::size_t>(e[static_cast<std::size_t>(p)])].data(), fields);
                    if (strict ? c < 0 : c <= 0) {
                        want = p;
                        break;
                    }
                }
                for (const bool nearFrom : {false, true})
                    ASSERT_EQ(idx_.KeyBound(static_cast<std::int32_t>(i), k.data(), fields, from, to, strict, nearFrom), want)
                        << "probe " << probe << " fields " << fields << " from " << from << " to " << to << " strict " << strict
                        << " near " << nearFrom;
            }
        }
    }
    // Past the end and an empty range.
    EXPECT_EQ(idx_.KeyBound(0, Image(table_).Id(5).data(), 1, 10, n + 50, false, false), 10);
    EXPECT_EQ(idx_.KeyBound(0, Image(table_).Id(5).data(), 1, 7, 7, false, false), 7);
    // The record id guides the search: a few records are read, not log2(n).
    for (const std::int32_t id : {1, 2, 777, 1500, 1999, 2000}) {
        const long before = records_.reads;
        const std::int32_t p = idx_.KeyBound(0, Image(table_).Id(id).data(), 1, 0, n, false, false);
        EXPECT_LE(records_.reads - before, 6) << id;
        const std::int32_t end = idx_.KeyBound(0, Image(table_).Id(id).data(), 1, p, n, true, true);
        EXPECT_EQ(end - p, id % 10 == 4 ? 0 : 1) << id;
    }
}

// Past a few thousand entries the searches hint at the records they may
// probe next; with hints or without, every change leaves the same arrays
// and gives the same positions.
TEST_F(IndexSet, HintedSearchesChangeNothing) {
    list_ = {Index(table_, "ID"), Index(table_, "Name"), Index(table_, "Age;Name", rtl::TIndexOptions{rtl::ixDescending})};
    std::mt19937 rng(99);
    auto image = [&](std::int32_t id) {
        Image img(table_);
        img.Id(id).Str(fName, std::string(1 + rng() % 5, static_cast<char>('a' + rng() % 6)));
        if (rng() % 9 != 0) img.Int(fAge, static_cast<std::int32_t>(rng() % 40));
        return img;
    };
    constexpr std::int32_t n = 5000;
    for (std::int32_t k = 0; k < n; ++k) Add(image(k + 1));
    Records plain;
    plain.rows = records_.rows;
    TEmberIndexes reference(table_, list_, plain);
    records_.resident = true;
    // Key prefixes would decide most probes without the records hinted at.
    idx_.UseKeyPrefixes(false);
    idx_.BuildAllIndexes();
    reference.BuildAllIndexes();
    std::int32_t lastId = n;
    for (int step = 0; step < 300; ++step) {
        const auto count = static_cast<std::int32_t>(records_.rows.size());
        const std::int32_t cur = static_cast<std::int32_t>(rng() % 3);
        const std::int32_t recNo = static_cast<std::int32_t>(rng() % static_cast<unsigned>(count));
        idx_.PrepareChange(cur);
        reference.PrepareChange(cur);
        switch (step % 3) {
        case 0: {
            const Image img = image(++lastId);
            Add(img);
            plain.rows.push_back(img.bytes());
            ASSERT_EQ(idx_.InsertRecord(img.data(), count, cur), reference.InsertRecord(img.data(), count, cur));
            break;
        }
        case 1: {
            const Image img = image(table_.GetRecordId(records_.rows[static_cast<std::size_t>(recNo)].data()));
            ASSERT_EQ(idx_.UpdateRecord(img.data(), recNo, cur), reference.UpdateRecord(img.data(), recNo, cur));
            records_.rows[static_cast<std::size_t>(recNo)] = img.bytes();
            plain.rows[static_cast<std::size_t>(recNo)] = img.bytes();
            break;
        }
        default:
            ASSERT_EQ(idx_.DeleteRecord(recNo, cur), reference.DeleteRecord(recNo, cur));
            records_.rows[static_cast<std::size_t>(recNo)] = records_.rows.back();
            records_.rows.pop_back();
            plain.rows = records_.rows;
            table_.tableHeader.RecordCount -= 1;
        }
        for (std::size_t i = 0; i < list_.size(); ++i)
            ASSERT_EQ(Entries(idx_.indexArrays[i]), Entries(reference.indexArrays[i])) << "step " << step << " index " << i;
    }
    EXPECT_GT(records_.hints, 0);
}

// Gathered changes stand for the arrays eager changes build: after runs of
// inserts with many equal keys (where the place among equals depends on
// every probe of the search), runs of deletes, and all changes and reads
// mixed, each position and each array equals the eager one.
TEST_F(IndexSet, GatheredChangesGiveTheArraysOfEagerChanges) {
    list_ = {Index(table_, "ID"), Index(table_, "Name"), Index(table_, "Age;Name", rtl::TIndexOptions{rtl::ixDescending}),
             Index(table_, "Age")};
    std::mt19937 rng(4711);
    auto image = [&](std::int32_t id) {
        Image img(table_);
        img.Id(id);
        if (rng() % 7 != 0) img.Str(fName, std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4)) + static_cast<char>('a' + rng() % 26));
        if (rng() % 9 != 0) img.Int(fAge, static_cast<std::int32_t>(rng() % 30));
        return img;
    };
    constexpr std::int32_t initial = 4200;  // past the size where searches hint
    for (std::int32_t k = 0; k < initial; ++k) Add(image(k + 1));
    Records plain;
    plain.rows = records_.rows;
    records_.resident = true;
    // Runs in memory that straddle the blocks of prefixes made at once.
    records_.runSize = 300;
    TEmberIndexes eager(table_, list_, plain);
    idx_.GatherChanges(true);
    // Most updates move their entries farther than this, and are gathered.
    idx_.SetUpdateMoveLimit(64);
    idx_.BuildAllIndexes();
    eager.BuildAllIndexes();
    std::int32_t lastId = initial;
    auto same = [&](const char* what, int step) {
        for (std::size_t i = 0; i < list_.size(); ++i) {
            const auto ii = static_cast<std::int32_t>(i);
            ASSERT_EQ(Entries(idx_.IndexArray(ii)), Entries(eager.IndexArray(ii))) << what << " step " << step << " index " << i;
        }
    };
    for (int step = 0; step < 2000; ++step) {
        const auto count = static_cast<std::int32_t>(records_.rows.size());
        const std::int32_t cur = static_cast<std::int32_t>(rng() % list_.size());
        const std::int32_t recNo = static_cast<std::int32_t>(rng() % static_cast<unsigned>(count));
        idx_.PrepareChange(cur);
        eager.PrepareChange(cur);
        // Runs of inserts, of deletes and of updates past the gathering
        // limit, then all mixed.
        const unsigned op = step < 600 ? 0 : (step < 1200 ? 2 : (step < 1600 ? 1 : rng() % 6));
        switch (op) {
        case 0: {
            const Image img = image(++lastId);
            Add(img);
            plain.rows.push_back(img.bytes());
            ASSERT_EQ(idx_.InsertRecord(img.data(), count, cur), eager.InsertRecord(img.data(), count, cur)) << step;
            break;
        }
        case 1: {
            const Image img = image(table_.GetRecordId(records_.rows[static_cast<std::size_t>(recNo)].data()));
            ASSERT_EQ(idx_.UpdateRecord(img.data(), recNo, cur), eager.UpdateRecord(img.data(), recNo, cur)) << step;
            records_.rows[static_cast<std::size_t>(recNo)] = img.bytes();
            plain.rows[static_cast<std::size_t>(recNo)] = img.bytes();
            break;
        }
        case 2:
            ASSERT_EQ(idx_.DeleteRecord(recNo, cur), eager.DeleteRecord(recNo, cur)) << step;
            records_.rows[static_cast<std::size_t>(recNo)] = records_.rows.back();
            records_.rows.pop_back();
            plain.rows = records_.rows;
            table_.tableHeader.RecordCount -= 1;
            break;
        case 3:
            ASSERT_EQ(idx_.FindRecordPosInIndex(cur, recNo), eager.FindRecordPosInIndex(cur, recNo)) << step;
            break;
        case 4: {
            const Image key = image(0);
            ASSERT_EQ(idx_.PositionSearch(cur, key.data(), count), eager.PositionSearch(cur, key.data(), count)) << step;
            break;
        }
        default:
            same("read", step);
        }
        if (step == 599 || step == 1199 || step == 1599) same("run", step);
    }
    same("end", 0);
    // Switching gathering off settles what is left, of either kind.
    for (const bool deletes : {false, true}) {
        idx_.GatherChanges(true);
        for (int k = 0; k < 40; ++k) {
            const auto count = static_cast<std::int32_t>(records_.rows.size());
            idx_.PrepareChange(1);
            eager.PrepareChange(1);
            if (deletes) {
                const std::int32_t recNo = static_cast<std::int32_t>(rng() % static_cast<unsigned>(count));
                ASSERT_EQ(idx_.DeleteRecord(recNo, 1), eager.DeleteRecord(recNo, 1));
                records_.rows[static_cast<std::size_t>(recNo)] = records_.rows.back();
                records_.rows.pop_back();
                plain.rows = records_.rows;
                table_.tableHeader.RecordCount -= 1;
                continue;
            }
            const Image img = image(++lastId);
            Add(img);
            plain.rows.push_back(img.bytes());
            ASSERT_EQ(idx_.InsertRecord(img.data(), count, 1), eager.InsertRecord(img.data(), count, 1));
        }
        idx_.GatherChanges(false);
        for (std::size_t i = 0; i < list_.size(); ++i)
            EXPECT_EQ(Entries(idx_.indexArrays[i]), Entries(eager.indexArrays[i])) << deletes << " index " << i;
    }
}

TEST_F(IndexSet, AnIndexLackingTheRecordRefusesTheDeleteAndChangesNothing) {
    list_ = {Index(table_, "ID"), Index(table_, "Age")};
    for (std::int32_t k = 0; k < 20; ++k) Add(Image(table_).Id(k + 1).Int(fAge, k));
    idx_.BuildAllIndexes();
    idx_.indexArrays[1].Items[3] = 4;  // record 3 missing, 4 twice
    const std::vector<std::int32_t> before0 = Entries(idx_.indexArrays[0]), before1 = Entries(idx_.indexArrays[1]);
    idx_.PrepareChange(0);
    EXPECT_EQ(MessageOf([&] { idx_.DeleteRecord(3, 0); }),
              "TEmberDataManager.emDeleteRecord - invalid record Number, recPos = 3");
    idx_.indexArrays[1].Items[3] = 3;
    idx_.indexArrays[1].Items[19] = 18;  // the last record missing
    EXPECT_EQ(MessageOf([&] { idx_.DeleteRecord(3, 0); }),
              "TEmberDataManager.emDeleteRecord - invalid record Number, last = 19");
    EXPECT_EQ(Entries(idx_.indexArrays[0]), before0);
    EXPECT_EQ(MessageOf([&] { idx_.DeleteRecord(20, 0); }),
              "TEmberDataManager.emDeleteRecord - invalid record Number, recPos = 20");
}

TEST_F(IndexSet, AFailedReadDuringAnInsertLeavesEveryArray) {
    list_ = {Index(table_, "ID"), Index(table_, "Age"), Index(table_, "Name")};
    for (std::int32_t k = 0; k < 30; ++k) Add(Image(table_).Id(k + 1).Int(fAge, k).Str(fName, "n"));
    idx_.BuildAllIndexes();
    idx_.PrepareChange(0);
    const Image img = Image(table_).Id(31).Int(fAge, 3);
    Add(img);
    records_.reads = 0;
    records_.failAfter = 8;  // fails inside the second index's search
    EXPECT_EQ(MessageOf([&] { idx_.InsertRecord(img.data(), 30, 0); }), "read failed");
    for (const TemIntArray& a : idx_.indexArrays) EXPECT_EQ(a.Count, 30);
}

// --- the throttle -----------------------------------------------------------------

std::uint32_t gNow = 0;
std::uint32_t FakeClock() { return gNow; }

TEST_F(IndexSet, ThrottleVerdicts) {
    const rtl::ScopedHook<&rtl::SetTickSource> clock(&FakeClock);
    list_ = {Index(table_, "ID")};
    for (int k = 0; k < 10; ++k) Add(Image(table_).Id(k + 1));
    gNow = 0xFFFFFE00u;  // the count wraps during the burst
    EXPECT_TRUE(idx_.ShouldMaintainIndexes());  // a second since tick 0
    for (int k = 1; k <= emChangeLimit; ++k) {
        gNow += 999;
        ASSERT_TRUE(idx_.ShouldMaintainIndexes()) << k;
    }
    gNow += 5;
    EXPECT_FALSE(idx_.ShouldMaintainIndexes());  // the 101st change within a second of the last
    gNow += 999;
    EXPECT_FALSE(idx_.ShouldMaintainIndexes());
    gNow += 1000;
    EXPECT_TRUE(idx_.ShouldMaintainIndexes());  // after a pause of a second
    EXPECT_EQ(idx_.changeCount, 0);
    for (int k = 0; k < 300; ++k) idx_.ShouldMaintainIndexes();
    Add(Image(table_).Id(11));  // more than 10 records: always, and the clock is not read
    const std::uint32_t last = idx_.lastChangeTick;
    gNow += 1;
    EXPECT_TRUE(idx_.ShouldMaintainIndexes());
    EXPECT_EQ(idx_.lastChangeTick, last);
}

TEST_F(IndexSet, BurstsOnSmallTablesLeaveOnlyPlainIndexesStale) {
    const rtl::ScopedHook<&rtl::SetTickSource> clock(&FakeClock);
    gNow = 5000;
    // 0 record id, 1 Name (plain), 2 Age (unique), 3 Wide (plain, the current one).
    list_ = {Index(table_, "ID"), Index(table_, "Name"), Index(table_, "Age", rtl::TIndexOptions{rtl::ixUnique}),
             Index(table_, "Wide")};
    for (std::int32_t k = 0; k < 5; ++k) Add(Image(table_).Id(k + 1).Str(fName, "n").Int(fAge, k).Wide(fWide, u"w"));
    idx_.BuildAllIndexes();
    std::int32_t nextAge = 100;
    auto update = [&](std::int32_t recNo) {
        gNow += 3;
        idx_.PrepareChange(3);
        const Image img = Image(table_).Id(recNo + 1).Str(fName, std::string(1, static_cast<char>('a' + nextAge % 26)))
                              .Int(fAge, nextAge).Wide(fWide, nextAge % 2 ? u"x" : u"y");
        ++nextAge;
        idx_.UpdateRecord(img.data(), recNo, 3);
        records_.rows[static_cast<std::size_t>(recNo)] = img.bytes();
    };
    for (int k = 0; k < 150; ++k) update(k % 5);
    EXPECT_EQ(idx_.indexBuilt, (std::vector<std::uint8_t>{1, 0, 1, 1}));
    // The unique index is in order, so a key check finds an existing key.
    const TIndexKey ageKey(table_, list_[2]);
    const std::vector<std::int32_t> ages = Entries(idx_.indexArrays[2]);
    for (std::size_t k = 1; k < ages.size(); ++k) {
        ASSERT_LT(ageKey.Compare(records_.rows[static_cast<std::size_t>(ages[k - 1])].data(),
                                 records_.rows[static_cast<std::size_t>(ages[k])].data()), 0);
    }
    const Image probe = Image(table_).Int(fAge, nextAge - 2);
    const std::int32_t p = idx_.PositionSearch(2, probe.data(), 5);
    ASSERT_LT(p, 5);
    EXPECT_EQ(ageKey.Compare(probe.data(), records_.rows[static_cast<std::size_t>(ages[static_cast<std::size_t>(p)])].data()), 0);

    // A reader builds the stale index first.
    EXPECT_EQ(idx_.IndexArray(1).Count, 5);
    EXPECT_EQ(idx_.indexBuilt[1], 1);
    // A stale index stays stale through a pause until read or until the
    // table grows past 10 records.
    idx_.indexBuilt[1] = 0;
    gNow += 2000;
    update(0);
    EXPECT_EQ(idx_.indexBuilt[1], 0);
    for (std::int32_t k = 5; k < 11; ++k) Add(Image(table_).Id(k + 1).Int(fAge, 1000 + k));
    idx_.indexBuilt[0] = idx_.indexBuilt[2] = idx_.indexBuilt[3] = 0;
    idx_.PrepareChange(3);
    EXPECT_EQ(idx_.indexBuilt, (std::vector<std::uint8_t>{1, 1, 1, 1}));
}

// --- model-based random changes -----------------------------------------------------

// The test's own picture of a record and of the key order, independent of
// the engine's comparison: byte order, ASCII case folding, NULL lowest.
struct Row {
    std::int32_t id = 0;
    std::optional<std::string> name;
    std::optional<std::int32_t> age;
    std::optional<std::u16string> wide;
};

struct KeyPart {
    int field;  // 0 name, 1 age, 2 wide, -1 id
    bool descending;
    bool caseInsensitive;
};

template <class S>
S Folded(S s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<typename S::value_type>(c - 'a' + 'A');
    }
    return s;
}

template <class T>
int Cmp(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int ModelCompare(const std::vector<KeyPart>& key, const Row& a, const Row& b) {
    for (const KeyPart& k : key) {
        int r = 0;
        if (k.field == -1) {
            r = Cmp(static_cast<std::uint32_t>(a.id), static_cast<std::uint32_t>(b.id));
            if (r != 0) return r;
            continue;
        }
        auto present = [&](const Row& x) {
            return k.field == 0 ? x.name.has_value() : (k.field == 1 ? x.age.has_value() : x.wide.has_value());
        };
        if (!present(a) || !present(b)) {
            r = Cmp(present(a), present(b));
        } else if (k.field == 0) {
            r = k.caseInsensitive ? Cmp(Folded(*a.name), Folded(*b.name)) : Cmp(*a.name, *b.name);
        } else if (k.field == 1) {
            r = Cmp(*a.age, *b.age);
        } else {
            r = k.caseInsensitive ? Cmp(Folded(*a.wide), Folded(*b.wide)) : Cmp(*a.wide, *b.wide);
        }
        if (r != 0) return k.descending ? -r : r;
    }
    return 0;
}

TEST_F(IndexSet, RandomChangesKeepEveryMaintainedIndexInBuildOrder) {
    const rtl::ScopedHook<&rtl::SetTickSource> clock(&FakeClock);
    gNow = 1;
    using O = rtl::TIndexOptions;
    list_ = {Index(table_, "ID", O{rtl::ixUnique}),
             Index(table_, "Name", O{rtl::ixCaseInsensitive}),
             Index(table_, "Age;Name", {}, "Age"),
             Index(table_, "Wide;ID", O{rtl::ixDescending}),
             Index(table_, "Age"),
             Index(table_, "Wide;Name", {}, "", "Wide")};
    const std::vector<std::vector<KeyPart>> model = {
        {{-1, false, false}},
        {{0, false, true}},
        {{1, true, false}, {0, false, false}},
        {{2, true, false}, {-1, false, false}},
        {{1, false, false}},
        {{2, false, true}, {0, false, false}},
    };
    std::vector<Row> rows;
    std::int32_t lastId = 0;
    std::mt19937 rng(20261212);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto randomRow = [&](std::int32_t id) {
        Row r;
        r.id = id;
        static const char* const names[] = {"a", "A", "b", "B", "ab", "aB", "_", "ba"};
        static const char16_t* const wides[] = {u"a", u"A", u"b", u"Ab", u"aB", u"z"};
        if (pick(6)) r.name = names[pick(8)];
        if (pick(5)) r.age = pick(6) - 2;
        if (pick(5)) r.wide = wides[pick(6)];
        return r;
    };
    auto imageOf = [&](const Row& r) {
        Image img(table_);
        img.Id(r.id);
        if (r.name) img.Str(fName, *r.name);
        if (r.age) img.Int(fAge, *r.age);
        if (r.wide) img.Wide(fWide, *r.wide);
        return img;
    };
    auto positionOf = [](const TemIntArray& a, std::int32_t recNo) {
        const std::vector<std::int32_t> e = Entries(a);
        return static_cast<std::int32_t>(std::find(e.begin(), e.end(), recNo) - e.begin());
    };
    long stale = 0;
    for (int step = 0; step < 4000; ++step) {
        // Mostly bursts of quick changes, sometimes a pause of a second.
        gNow += pick(10) == 0 ? 1000u + static_cast<std::uint32_t>(pick(3000)) : static_cast<std::uint32_t>(pick(20));
        const auto n = static_cast<std::int32_t>(rows.size());
        const std::int32_t current = pick(static_cast<int>(list_.size()));
        const int target = (step / 500) % 2 == 0 ? 8 : 30;  // small tables, then larger ones
        const int op = n == 0 ? 0 : (n < target ? pick(3) : 1 + pick(3));
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " n " + std::to_string(n));
        idx_.PrepareChange(current);
        const bool currentBuilt = idx_.indexBuilt[static_cast<std::size_t>(current)] != 0;
        ASSERT_TRUE(currentBuilt);
        ASSERT_EQ(idx_.indexBuilt[0], 1);
        // Where the step rules of the position search put a key among the
        // current index's n entries as they stand now.
        const TIndexKey currentKey(table_, list_[static_cast<std::size_t>(current)]);
        const std::vector<std::int32_t> before = Entries(idx_.indexArrays[static_cast<std::size_t>(current)]);
        auto ruledPosition = [&](const Image& key) {
            return LiteralSearch(n, [&](std::int32_t i) {
                return -currentKey.Compare(records_.rows[static_cast<std::size_t>(before[static_cast<std::size_t>(i)])].data(),
                                           key.data());
            });
        };
        if (op == 0) {
            const Row r = randomRow(++lastId);
            const Image img = imageOf(r);
            const std::int32_t expected = ruledPosition(img);
            rows.push_back(r);
            Add(img);
            const std::int32_t p = idx_.InsertRecord(img.data(), n, current);
            ASSERT_EQ(p, expected);
            ASSERT_EQ(idx_.indexArrays[static_cast<std::size_t>(current)].Items[static_cast<std::size_t>(p)], n);
        } else if (op == 1 || op == 3) {
            const std::int32_t recNo = pick(n);
            Row r = randomRow(rows[static_cast<std::size_t>(recNo)].id);
            const Image img = imageOf(r);
            const std::int32_t old = positionOf(idx_.indexArrays[static_cast<std::size_t>(current)], recNo);
            const bool sameKey = currentKey.Compare(img.data(), records_.rows[static_cast<std::size_t>(recNo)].data()) == 0;
            const std::int32_t expected = sameKey ? old : ruledPosition(img);
            const std::int32_t p = idx_.UpdateRecord(img.data(), recNo, current);
            ASSERT_EQ(p, expected);
            rows[static_cast<std::size_t>(recNo)] = r;
            records_.rows[static_cast<std::size_t>(recNo)] = img.bytes();
            // The dataset's reading of the result: p - 1 past the old place.
            const std::int32_t now = p > old ? p - 1 : p;
            ASSERT_EQ(positionOf(idx_.indexArrays[static_cast<std::size_t>(current)], recNo), now);
        } else {
            const std::int32_t recNo = pick(n), last = n - 1;
            const std::int32_t lastBefore = positionOf(idx_.indexArrays[static_cast<std::size_t>(current)], last);
            const std::int32_t p = idx_.DeleteRecord(recNo, current);
            ASSERT_EQ(p, recNo < last ? lastBefore : 0);
            rows[static_cast<std::size_t>(recNo)] = rows.back();
            rows.pop_back();
            records_.rows[static_cast<std::size_t>(recNo)] = records_.rows.back();
            records_.rows.pop_back();
            table_.tableHeader.RecordCount -= 1;
        }
        // Every maintained index: a permutation in the model's order, key for
        // key what a fresh build gives.
        const auto count = static_cast<std::int32_t>(rows.size());
        Records freshRecords;
        freshRecords.rows = records_.rows;
        TEmberIndexes fresh(table_, list_, freshRecords);
        fresh.BuildAllIndexes();
        for (std::size_t i = 0; i < list_.size(); ++i) {
            if (idx_.indexBuilt[i] == 0) {
                ++stale;
                continue;
            }
            std::vector<std::int32_t> e = Entries(idx_.indexArrays[i]);
            ASSERT_EQ(static_cast<std::int32_t>(e.size()), count) << "index " << i;
            for (std::size_t k = 1; k < e.size(); ++k) {
                ASSERT_LE(ModelCompare(model[i], rows[static_cast<std::size_t>(e[k - 1])], rows[static_cast<std::size_t>(e[k])]), 0)
                    << "index " << i << " at " << k;
            }
            const TIndexKey key(table_, list_[i]);
            for (std::size_t k = 0; k < e.size(); ++k) {
                ASSERT_EQ(key.Compare(records_.rows[static_cast<std::size_t>(e[k])].data(),
                                      records_.rows[static_cast<std::size_t>(fresh.indexArrays[i].Items[k])].data()), 0);
            }
            std::sort(e.begin(), e.end());
            for (std::int32_t k = 0; k < count; ++k) ASSERT_EQ(e[static_cast<std::size_t>(k)], k);
        }
        // Now and then a reader asks for a stale index.
        if (pick(50) == 0) {
            for (std::size_t i = 0; i < list_.size(); ++i) idx_.IndexArray(static_cast<std::int32_t>(i));
        }
    }
    EXPECT_GT(stale, 0);  // the throttle did defer indexes
}

// A locale that answers as another one, under a language or a kind of code
// page of its own choosing: the Turkish weights and case pairs, or a code
// page that leaves every compare to the locale.
class DressedLocale : public rtl::TLocaleProvider {
public:
    DressedLocale(const rtl::TLocaleProvider& base, std::string language, bool singleByte)
        : base_(base), language_(std::move(language)), singleByte_(singleByte) {}
    std::string CodeSet() const override { return base_.CodeSet(); }
    bool SingleByte() const override { return singleByte_; }
    bool Utf8() const override { return singleByte_ && base_.Utf8(); }
    std::string Language() const override { return language_; }
    unsigned char UpperChar(unsigned char c) const override { return base_.UpperChar(c); }
    unsigned char LowerChar(unsigned char c) const override { return base_.LowerChar(c); }
    int CompareAnsi(std::string_view a, std::string_view b, bool ci) const override { return base_.CompareAnsi(a, b, ci); }
    int CompareWide(std::u16string_view a, std::u16string_view b, bool ci) const override {
        return base_.CompareWide(a, b, ci);
    }
    std::u16string AnsiToWide(std::string_view s) const override { return base_.AnsiToWide(s); }
    std::string WideToAnsi(std::u16string_view s) const override { return base_.WideToAnsi(s); }

private:
    const rtl::TLocaleProvider& base_;
    std::string language_;
    bool singleByte_;
};

// Key prefixes decide most probes of a search without reading the record;
// they must give exactly the positions and arrays of the full compare. Two
// index sets, with prefixes and without, take the same random inserts,
// updates and deletes over keys of every type an index orders, led by each
// type, ascending and descending, with and without case, under every kind
// of collation: many equal keys, NULLs, strings equal in their first bytes
// and differing beyond, non-ASCII bytes, numbers equal in their highest
// bytes, -0 and 0, NaNs, fractions of a millisecond.
TEST(KeyPrefixes, GiveThePositionsAndArraysOfTheFullCompare) {
    TTableDefinition t;
    t.tableHeader.RecordIdFieldName = "ID";
    t.tableHeader.AutoIncFlag = emAutoIncVisible;
    t.fieldHeaderList = {{"S", rtl::ftString, 12, false},  {"Sm", rtl::ftSmallint, 2, false}, {"W", rtl::ftWord, 2, false},
                         {"I", rtl::ftInteger, 4, false},  {"L", rtl::ftLargeint, 8, false},  {"F", rtl::ftFloat, 8, false},
                         {"C", rtl::ftCurrency, 8, false}, {"DT", rtl::ftDateTime, 8, false}, {"D", rtl::ftDate, 8, false},
                         {"T", rtl::ftTime, 8, false},     {"B", rtl::ftBoolean, 2, false},   {"WS", rtl::ftWideString, 10, false}};
    t.tableHeader.FieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    t.ComputeLayout("CreateTable", "Keys");
    using O = rtl::TIndexOptions;
    std::vector<IndexHeaderType> list = {
        Index(t, "ID"),          Index(t, "S"),       Index(t, "S", O{rtl::ixCaseInsensitive}), Index(t, "S;I", {}, "S"),
        Index(t, "Sm;S"),        Index(t, "W"),       Index(t, "I", O{rtl::ixDescending}),      Index(t, "L"),
        Index(t, "F;ID"),        Index(t, "C", {}, "C"), Index(t, "DT"),                        Index(t, "D;T"),
        Index(t, "T", {}, "T"),  Index(t, "B;I"),     Index(t, "WS"),                           Index(t, "S;L", {}, "", "S"),
        // Keys whose prefix is the whole key.
        Index(t, "B"),           Index(t, "D"),       Index(t, "Sm", O{rtl::ixDescending})};

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<std::string> heads = {"", "a", "A", "abcdef", "ABCDEF", "abcdeF", "abcdefgh", "\xC3\xA9"};
    const std::vector<std::string> tails = {"", "a", "B", "z", "\xC3\xA9", "\x80", "\xC4\xB1", "i", "I"};
    const std::vector<std::int64_t> larges = {INT64_MIN, -65536, -1, 0, 1, 0x100000000LL, 0x100000001LL, 0x1000000000001LL,
                                              0x1000000000002LL, INT64_MAX};
    const std::vector<double> doubles = {-inf, -1.5, -0.0, 0.0, 4e-320, 0.4, 0.5, 0.6, 1.0, std::nextafter(1.0, 2.0),
                                         std::nextafter(std::nextafter(1.0, 2.0), 2.0), 1.5, 2.5, 1e300, inf, nan, -nan};
    const std::vector<std::int32_t> ints = {INT32_MIN, -70000, -1, 0, 1, 255, 256, 65535, 65536, INT32_MAX};

    const std::unique_ptr<rtl::TLocaleProvider> utf8 = [] {
        try {
            return rtl::CreateNamedLocale("C.UTF-8");
        } catch (const rtl::Exception&) {
            return std::unique_ptr<rtl::TLocaleProvider>();
        }
    }();
    const DressedLocale turkish(rtl::NeutralLocale(), "tr", true), ownCompare(rtl::NeutralLocale(), "", false);
    std::vector<std::pair<const char*, const rtl::TLocaleProvider*>> locales = {
        {"byte order", &rtl::NeutralLocale()}, {"turkish weights", &turkish}, {"locale's compare", &ownCompare}};
    if (utf8) locales.push_back({"code points", utf8.get()});

    for (const auto& [name, locale] : locales) {
        SCOPED_TRACE(name);
        const rtl::ScopedHook<&rtl::SetUserLocale> user(locale);
        BuildCollationTables(*locale);
        std::mt19937 rng(20261213);
        auto pick = [&rng](const auto& v) { return v[rng() % v.size()]; };
        auto image = [&](std::int32_t id) {
            Image img(t);
            img.Id(id);
            auto present = [&] { return rng() % 6 != 0; };
            if (present()) img.Str(0, pick(heads) + pick(tails));
            const std::int64_t large = pick(larges);
            if (present()) img.Raw(1, &large, 2);
            if (present()) img.Raw(2, &large, 2);
            if (present()) img.Int(3, pick(ints));
            if (present()) img.Raw(4, &large, 8);
            if (present()) img.Dbl(5, pick(doubles));
            if (present()) img.Dbl(6, pick(doubles));
            if (present()) img.Dbl(7, pick(doubles) * 86400000.0);
            if (present()) img.Int(8, pick(ints) % 800000);
            if (present()) img.Int(9, pick(ints) % 86400000);
            if (present()) img.Bool(10, static_cast<std::uint8_t>(pick(std::vector<int>{0, 1, 2, 255})));
            if (present()) img.Wide(11, pick(std::vector<std::u16string>{u"", u"a", u"B", u"ab"}));
            return img;
        };
        TTableDefinition table = t;
        Records records;
        std::int32_t lastId = 0;
        for (; lastId < 300; ++lastId) records.rows.push_back(image(lastId + 1).bytes());
        table.tableHeader.RecordCount = static_cast<std::int32_t>(records.rows.size());
        // A third set makes its prefixes from the runs of records in memory
        // around each record it reads.
        Records lazy, inRuns;
        lazy.rows = inRuns.rows = records.rows;
        inRuns.runSize = 7;
        Records* const sources[] = {&records, &lazy, &inRuns};
        TEmberIndexes with(table, list, lazy), without(table, list, records), runs(table, list, inRuns);
        without.UseKeyPrefixes(false);
        for (TEmberIndexes* x : {&with, &without, &runs}) {
            x->GatherChanges(true);
            x->BuildAllIndexes();
        }
        for (int step = 0; step < 500; ++step) {
            const auto count = static_cast<std::int32_t>(records.rows.size());
            const auto cur = static_cast<std::int32_t>(rng() % list.size());
            const auto recNo = static_cast<std::int32_t>(rng() % static_cast<unsigned>(count));
            with.PrepareChange(cur);
            without.PrepareChange(cur);
            runs.PrepareChange(cur);
            switch (rng() % 5) {
            case 0:
            case 1: {
                const Image img = image(++lastId);
                for (Records* r : sources) r->rows.push_back(img.bytes());
                table.tableHeader.RecordCount += 1;
                const std::int32_t p = without.InsertRecord(img.data(), count, cur);
                ASSERT_EQ(with.InsertRecord(img.data(), count, cur), p) << step;
                ASSERT_EQ(runs.InsertRecord(img.data(), count, cur), p) << step;
                break;
            }
            case 2: {
                // The searches see the stored image until the update is done.
                const Image img = image(table.GetRecordId(records.rows[static_cast<std::size_t>(recNo)].data()));
                const std::int32_t p = without.UpdateRecord(img.data(), recNo, cur);
                ASSERT_EQ(with.UpdateRecord(img.data(), recNo, cur), p) << step;
                ASSERT_EQ(runs.UpdateRecord(img.data(), recNo, cur), p) << step;
                for (Records* r : sources) r->rows[static_cast<std::size_t>(recNo)] = img.bytes();
                break;
            }
            case 3: {
                const std::int32_t p = without.DeleteRecord(recNo, cur);
                ASSERT_EQ(with.DeleteRecord(recNo, cur), p) << step;
                ASSERT_EQ(runs.DeleteRecord(recNo, cur), p) << step;
                for (Records* r : sources) {
                    r->rows[static_cast<std::size_t>(recNo)] = r->rows.back();
                    r->rows.pop_back();
                }
                table.tableHeader.RecordCount -= 1;
                break;
            }
            default: {
                const Image key = image(0);
                const std::int32_t p = without.PositionSearch(cur, key.data(), count);
                ASSERT_EQ(with.PositionSearch(cur, key.data(), count), p) << step;
                ASSERT_EQ(runs.PositionSearch(cur, key.data(), count), p) << step;
                const std::int32_t q = without.FindRecordPosInIndex(cur, recNo);
                ASSERT_EQ(with.FindRecordPosInIndex(cur, recNo), q) << step;
                ASSERT_EQ(runs.FindRecordPosInIndex(cur, recNo), q) << step;
                for (const bool strict : {false, true}) {
                    const std::int32_t b = without.KeyBound(cur, key.data(), 1, 0, count, strict, false);
                    ASSERT_EQ(with.KeyBound(cur, key.data(), 1, 0, count, strict, false), b) << step;
                    ASSERT_EQ(runs.KeyBound(cur, key.data(), 1, 0, count, strict, true), b) << step;
                }
            }
            }
            if (step % 100 == 99) {
                for (std::size_t i = 0; i < list.size(); ++i) {
                    const auto ii = static_cast<std::int32_t>(i);
                    const std::vector<std::int32_t> e = Entries(without.IndexArray(ii));
                    ASSERT_EQ(Entries(with.IndexArray(ii)), e) << "step " << step << " index " << i;
                    ASSERT_EQ(Entries(runs.IndexArray(ii)), e) << "step " << step << " index " << i;
                }
            }
        }
        // The runs made prefixes, so that fewer records were read one by one.
        EXPECT_GT(inRuns.runs, 0);
        EXPECT_LT(inRuns.reads, lazy.reads);
        DoneCollation();
    }
}

// Keys alike in their first bytes (titles that begin with the same word)
// are told apart by the tails kept beside their prefixes: once a search has
// met them, searches for them read only the records that compare equal, and
// read them alone (their neighbours are of no use to the search).
TEST(KeyPrefixes, TailsTellKeysAlikeInTheirFirstBytesApartWithoutReadingThem) {
    TTableDefinition t;
    t.tableHeader.RecordIdFieldName = "ID";
    t.tableHeader.AutoIncFlag = emAutoIncVisible;
    t.fieldHeaderList = {{"S", rtl::ftString, 24, false}};
    t.tableHeader.FieldCount = 1;
    t.ComputeLayout("CreateTable", "Titles");
    const std::vector<IndexHeaderType> list = {Index(t, "S")};
    const rtl::ScopedHook<&rtl::SetUserLocale> user(&rtl::NeutralLocale());
    BuildCollationTables(rtl::NeutralLocale());
    constexpr std::int32_t n = 256;
    std::vector<std::int32_t> order(n);
    for (std::int32_t k = 0; k < n; ++k) order[static_cast<std::size_t>(k)] = k;
    std::shuffle(order.begin(), order.end(), std::mt19937(35));
    // Equal in their first eight bytes, and within the tails' seven after.
    const auto title = [](std::int32_t k) { return "shared w" + std::to_string(1000 + k); };
    Records records;
    for (std::int32_t k = 0; k < n; ++k) {
        Image img(t);
        img.Id(k + 1).Str(0, title(order[static_cast<std::size_t>(k)]));
        records.rows.push_back(img.bytes());
    }
    t.tableHeader.RecordCount = n;
    TEmberIndexes idx(t, list, records);
    idx.BuildAllIndexes();
    for (int pass = 0; pass < 2; ++pass) {
        records.reads = 0;
        records.alone = 0;
        for (std::int32_t k = 0; k < n; ++k) {
            Image key(t);
            key.Str(0, title(k));
            const std::int32_t p = idx.KeyBound(0, key.data(), 1, 0, n, false, false);
            ASSERT_EQ(p, k);
            ASSERT_EQ(idx.KeyBound(0, key.data(), 1, p, n, true, true), k + 1);
        }
        // Each bound reads the equal record at most once or twice.
        if (pass == 1) {
            EXPECT_LE(records.reads, 4 * n);
            EXPECT_GE(records.alone, n);
            EXPECT_EQ(records.alone, records.reads);
        }
    }
    DoneCollation();
}

}  // namespace
}  // namespace ember
