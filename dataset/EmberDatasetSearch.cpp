// TEmberDataset's searches by condition: value images of constants, one
// record against one condition, all records of a condition (through an index
// when one fits), the Filter text over the visible records list, Locate,
// Lookup and the Find operations.

#include "dataset/EmberDataset.h"
#include "dataset/EmberSession.h"
#include "engine/EmberDataManager.h"
#include "engine/ETblIndexOrder.h"
#include "platform/DateUtils.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "storage/ETblCollation.h"

#include <algorithm>
#include <cstring>

namespace ember {

namespace {

// Marked noreturn so that functions whose switch ends in a default Raise need no return statement
// after it.
[[noreturn]] void Raise(const std::string& message) { throw rtl::Exception(message); }

// Bytes are compared as unsigned, so characters of 0x80 and above count as text. A string of
// spaces, tabs or line ends does not.
bool HasText(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; });
}

// Reads at most size bytes and stops earlier at a zero byte, so a field filled to its last byte
// without a terminator is not overrun. A negative size gives an empty view. The view points into
// the record and must not outlive it.
std::string_view CString(const std::uint8_t* p, std::int32_t size) {
    const auto* s = reinterpret_cast<const char*>(p);
    return std::string_view(s, strnlen(s, static_cast<std::size_t>(std::max(size, 0))));
}

// Here size is in bytes, so it is halved to get the limit in UTF-16 units: 42 bytes allow at most
// 21 units.
std::u16string_view WideString(const std::uint8_t* p, std::int32_t size) {
    std::size_t n = 0;
    const std::size_t max = static_cast<std::size_t>(std::max(size, 0)) / 2;
    std::u16string_view whole(reinterpret_cast<const char16_t*>(p), max);
    while (n < max && whole[n] != 0) ++n;
    return whole.substr(0, n);
}

// Reduces the collation results to -1, 0 or 1, the same values CompareCondition returns for nulls
// and record ids.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

// ---------------------------------------------------------------------------
// The filter language's view of the dataset.

std::int32_t TEmberDataset::SearchFieldNo(const std::string& fieldName) {
    if (dm_ == nullptr) Raise("Error in TEmberDataSet.SearchFieldNo - table is not opened.");
    return dm_->InternalGetFieldNo(fieldName, true);
}

// Gives 0 for a closed table and for a negative header count, so loops and bit arrays sized by it
// need no check of their own.
std::int32_t TEmberDataset::SearchRecordCount() {
    return dm_ != nullptr ? std::max(dm_->Table().tableHeader.RecordCount, 0) : 0;
}

// Builds a record image holding the constant at the field's own offset, so that a condition can
// later be compared image against image. Both op and buffer are changed: null tests are rewritten
// as equal or not equal against a null key, and callers must go on with the rewritten op. Field
// number -1 stands for the record id.
void TEmberDataset::PrepareValueBuffer(std::int32_t fieldNo, std::uint8_t& op, std::vector<std::uint8_t>& buffer,
                                       const std::string& text) {
    if (dm_ == nullptr) Raise("Error in TEmberDataSet.PrepareValueBuffer - table is not opened.");
    const TTableDefinition& t = dm_->Table();
    const std::int32_t fieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    if (fieldNo < -1 || fieldNo >= fieldCount) Raise("Error in TEmberDataSet.PrepareValueBuffer - invalid field number.");
    // A buffer that is already large enough is kept with its old contents; the text branch below
    // clears it before a new value is written.
    if (buffer.size() < static_cast<std::size_t>(t.recordSize)) buffer.assign(static_cast<std::size_t>(t.recordSize), 0);
    std::uint8_t* b = buffer.data();
    const rtl::TFieldType type = fieldNo == -1 ? rtl::ftAutoInc : t.fieldHeaderList[static_cast<std::size_t>(fieldNo)].FieldType;
    if (!text.empty()) {
        // The like operators match patterns over characters, so they are refused for fields whose
        // image is not text.
        if ((op == soLike || op == soNotLike) && type != rtl::ftString && type != rtl::ftWideString)
            Raise("Error in TEmberDataSet.PrepareValueBuffer - 'like / not like' operation call with not string field!");
        std::memset(b, 0, static_cast<std::size_t>(t.recordSize));
        if (fieldNo == -1) t.SetRecordId(b, rtl::StrToInt(text));
    }
    bool isNull = false;
    // Equal with an empty text means "is null", so an empty string constant finds null fields.
    if (op == soIsNull || (op == soEqual && text.empty())) {
        op = soEqual;
        isNull = true;
    } else if (op == soIsNotNull || (op == soNotEqual && text.empty())) {
        op = soNotEqual;
        isNull = true;
    }
    // The whole bitmap is filled, not just this field's bit. With 0xFF each field of the image
    // reads as null and the value bytes no longer matter, which is why the function can return
    // below without writing any.
    std::memset(b + t.nullBitmapOffset, isNull ? 0xFF : 0x00, static_cast<std::size_t>(t.nullBitmapSize));
    if (text.empty() || fieldNo == -1) return;
    const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(fieldNo)];
    std::uint8_t* p = b + t.fieldOffsets[static_cast<std::size_t>(fieldNo)];
    switch (type) {
    case rtl::ftString: {
        // One byte of Size is kept for the terminator: with Size 21, a text of 30 bytes is cut to
        // 20 and the zero goes to p[20].
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(std::max(h.Size - 1, 0)));
        std::memcpy(p, text.data(), n);
        p[n] = 0;
        break;
    }
    case rtl::ftSmallint:
    case rtl::ftWord: {
        // Signed and unsigned 16-bit fields share this path because the stored bits are the same:
        // "-1" is stored as 0xFFFF.
        const auto v = static_cast<std::uint16_t>(rtl::StrToInt(text));
        std::memcpy(p, &v, 2);
        break;
    }
    case rtl::ftInteger: {
        const std::int32_t v = rtl::StrToInt(text);
        std::memcpy(p, &v, 4);
        break;
    }
    case rtl::ftBoolean: {
        // Booleans take two bytes. Any text other than "true", in whatever case, is stored as 0.
        const std::uint16_t v = rtl::SameText(text, "true") ? 1 : 0;
        std::memcpy(p, &v, 2);
        break;
    }
    case rtl::ftFloat:
    case rtl::ftCurrency: {
        const double v = rtl::StrToFloat(text);
        std::memcpy(p, &v, 8);
        break;
    }
    case rtl::ftDate:
    case rtl::ftTime:
    case rtl::ftDateTime: emDateTimeToFieldBuffer(type, p, rtl::StrToDateTime(text)); break;
    case rtl::ftWideString: {
        std::u16string w = rtl::UserLocale().AnsiToWide(text);
        // Size counts bytes and includes a two-byte terminator: with Size 42 at most 20 units are
        // copied, and the terminator follows at byte 40 at the latest.
        w.resize(std::min(w.size(), static_cast<std::size_t>(std::max(h.Size - 2, 0)) / 2));
        std::memcpy(p, w.data(), w.size() * 2);
        std::memset(p + w.size() * 2, 0, 2);
        break;
    }
    case rtl::ftLargeint: {
        const std::int64_t v = rtl::StrToInt64(text);
        std::memcpy(p, &v, 8);
        break;
    }
    default: Raise("Error in TEmberDataSet.PrepareValueBuffer - unsupported field type!");
    }
}

// Compares the key with the record, in that order: negative means the key is smaller.
// IsRecordMatches and the index search both depend on this direction, so swapping the operands
// would reverse every range condition.
int TEmberDataset::CompareCondition(const TSearchOperation& operation, std::uint8_t flags, const std::uint8_t* record,
                                    bool partial) const {
    const TTableDefinition& t = dm_->Table();
    const std::uint8_t* key = operation.ValueBuffer.data();
    if (operation.FieldNo == -1) {
        // Record ids are ordered as unsigned numbers, so an id with the top bit set comes after
        // the smaller positive ones instead of before them.
        const auto a = static_cast<std::uint32_t>(t.GetRecordId(key)), b = static_cast<std::uint32_t>(t.GetRecordId(record));
        return a == b ? 0 : (a < b ? -1 : 1);
    }
    const bool keyNull = t.IsFieldNull(key, operation.FieldNo), recNull = t.IsFieldNull(record, operation.FieldNo);
    // Two nulls are equal, and a null comes before any value. A null record therefore satisfies
    // "less than 5": the key 5 is the greater side and the result is 1.
    if (keyNull || recNull) return keyNull == recNull ? 0 : (keyNull ? -1 : 1);
    const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(operation.FieldNo)];
    const std::int32_t offset = t.fieldOffsets[static_cast<std::size_t>(operation.FieldNo)];
    const bool ci = (flags & emSearchCaseInsensitive) != 0;
    // A partial comparison looks at no more characters than the key has, so key "Ab" equals record
    // "Abel". An empty key equals each non-null string.
    if (partial && h.FieldType == rtl::ftString) {
        const std::string_view k = CString(key + offset, h.Size), r = CString(record + offset, h.Size);
        return Sign(ci ? CollateStrLIComp(k, r, k.size()) : CollateStrLComp(k, r, k.size()));
    }
    if (partial && h.FieldType == rtl::ftWideString) {
        const std::u16string_view k = WideString(key + offset, h.Size), r = WideString(record + offset, h.Size);
        // The record is cut to the key's length before the comparison. A record shorter than the
        // key stays whole, so key "Ab" against record "A" is still unequal.
        return Sign(CollateWideStrComp(k, r.substr(0, std::min(k.size(), r.size())), ci));
    }
    return emCompareFieldValues(h.FieldType, key + offset, record + offset, h.Size, ci);
}

bool TEmberDataset::IsRecordMatches(const TSearchOperation& operation, std::uint8_t flags, const std::uint8_t* record) {
    const TTableDefinition& t = dm_->Table();
    if (operation.Operator == soLike || operation.Operator == soNotLike) {
        // A null field matches neither like nor not like, so the two operators together do not
        // cover the whole table.
        if (operation.FieldNo < 0 || t.IsFieldNull(record, operation.FieldNo)) return false;
        const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(operation.FieldNo)];
        const std::int32_t offset = t.fieldOffsets[static_cast<std::size_t>(operation.FieldNo)];
        const bool ci = (flags & emSearchCaseInsensitive) != 0;
        const bool m = h.FieldType == rtl::ftWideString
                           ? WideStrLike(WideString(record + offset, h.Size),
                                         WideString(operation.ValueBuffer.data() + offset, h.Size), ci)
                           : StrLike(CString(record + offset, h.Size), CString(operation.ValueBuffer.data() + offset, h.Size), ci);
        return operation.Operator == soLike ? m : !m;
    }
    // The tests below look reversed because c describes the key, while the operator describes the
    // record. For "field < 10" and a record holding 7, c is 1, and soLess accepts c > 0.
    const int c = CompareCondition(operation, flags, record, operation.Partial);
    switch (operation.Operator) {
    case soEqual: return c == 0;
    case soNotEqual: return c != 0;
    case soLessEqual: return c >= 0;
    case soGreaterEqual: return c <= 0;
    case soLess: return c > 0;
    case soGreater: return c < 0;
    default: Raise("TEmberDataSet.IsRecordMatches - Unsupported search operation in TEmberDataSet.IsRecordMatches");
    }
}

// Returns the first index whose order agrees with CompareCondition for this field, or -1. The
// halving search needs that agreement; an index sorted in another way would make it miss records.
std::int32_t TEmberDataset::FindConditionIndex(const TSearchOperation& operation, std::uint8_t flags) {
    const TTableDefinition& t = dm_->Table();
    const bool stringField = operation.FieldNo >= 0 &&
                             (t.fieldHeaderList[static_cast<std::size_t>(operation.FieldNo)].FieldType == rtl::ftString ||
                              t.fieldHeaderList[static_cast<std::size_t>(operation.FieldNo)].FieldType == rtl::ftWideString);
    for (std::int32_t i = 0; i < dm_->IndexCount(); ++i) {
        const IndexHeaderType& d = dm_->IndexList()[static_cast<std::size_t>(i)];
        // The condition's field has to be the leading column, since the values of a later column
        // are sorted only within equal leading ones.
        if (d.FieldCount < 1 || d.FieldNos[0] != operation.FieldNo || d.AllDescending) continue;
        bool anyDescending = false;
        // A descending column rules the index out even behind the leading one. Record id columns
        // (-1) are exempt from this test.
        for (std::int32_t j = 0; j < d.FieldCount; ++j)
            if (!d.IsAscending(j) && d.FieldNos[static_cast<std::size_t>(j)] != -1) anyDescending = true;
        if (anyDescending) continue;
        // For text, the case rule of the index must equal that of the search: "a" and "B" may be
        // ordered differently with and without case. Other field types have no case, so the flag
        // is ignored for them.
        if (stringField && (d.AllCaseInsensitive || d.IsCaseInsensitive(0)) != ((flags & emSearchCaseInsensitive) != 0))
            continue;
        return i;
    }
    return -1;
}

// Collects the physical numbers of the matching records, or with countOnly just their count,
// leaving the result empty. The order depends on the path taken: record number order after a scan,
// index order after an index search. The visible list is not consulted; callers do that
// themselves.
std::vector<std::int32_t> TEmberDataset::GetMatchedRecordsArray(const TSearchOperation& operation, std::uint8_t flags,
                                                                bool countOnly, std::int32_t& count) {
    std::vector<std::int32_t> records;
    count = 0;
    const std::int32_t n = SearchRecordCount();
    const std::int32_t indexNo = FindConditionIndex(operation, flags);
    if (indexNo < 0) {
        for (std::int32_t r = 0; r < n; ++r) {
            if (!IsRecordMatches(operation, flags, dm_->GetRecord(r))) continue;
            ++count;
            if (!countOnly) records.push_back(r);
        }
        return records;
    }
    if (operation.Operator == soLike || operation.Operator == soNotLike)
        Raise("TEmberDataSet.GetMatchedRecordsArray - Like operator is not supported in GetMatchedRecordsArray procedure.");
    const TemIntArray& index = dm_->IndexArray(indexNo);
    // Bounded by both the index length and the record count, so that neither a longer index nor a
    // longer table is read past its end.
    const std::int32_t size = std::min(index.Count, n);
    const bool partial = operation.Partial || (flags & emSearchWholeValue) == 0;
    auto probe = [&](std::int32_t i) {
        return CompareCondition(operation, flags, dm_->GetRecord(index.Items[static_cast<std::size_t>(i)]), partial);
    };
    // The run of equal keys [lo, hi) and the positions below and above it.
    const std::int32_t p = emHalvingSearch(size, probe);
    // If nothing equals the key, lo and hi both stay at p and the equal run is empty. Otherwise
    // the run is widened one step at a time on both sides, because the search may land anywhere
    // among duplicates.
    std::int32_t lo = p, hi = p;
    if (p < size && probe(p) == 0) {
        while (lo > 0 && probe(lo - 1) == 0) --lo;
        hi = p + 1;
        while (hi < size && probe(hi) == 0) ++hi;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    // Each operator becomes one or two stretches of the index. With keys 10, 20, 20, 30 and the
    // constant 20, lo is 1 and hi is 3: equal takes [1, 3), less or equal [0, 3), greater [3, 4),
    // and not equal [0, 1) and [3, 4).
    switch (operation.Operator) {
    case soEqual: ranges = {{lo, hi}}; break;
    case soLess: ranges = {{0, lo}}; break;
    case soLessEqual: ranges = {{0, hi}}; break;
    case soGreater: ranges = {{hi, size}}; break;
    case soGreaterEqual: ranges = {{lo, size}}; break;
    case soNotEqual: ranges = {{0, lo}, {hi, size}}; break;
    default: Raise("TEmberDataSet.IsRecordMatches - Unsupported search operation in TEmberDataSet.IsRecordMatches");
    }
    for (const auto& [from, to] : ranges) {
        count += std::max(to - from, 0);
        if (!countOnly)
            for (std::int32_t i = from; i < to; ++i) records.push_back(index.Items[static_cast<std::size_t>(i)]);
    }
    return records;
}

// Sets the bits of matching records and clears none, so bits already set in the array survive.
void TEmberDataset::ApplySearchCondition(const TSearchOperation& operation, std::uint8_t flags, TBitsArray& bits) {
    const TemSessionLock lock(GetSession());
    const std::int32_t n = std::min(SearchRecordCount(), bits.Count);
    if (n == 0) return;
    // Like conditions are tested record by record here because GetMatchedRecordsArray raises an
    // error for them as soon as an index fits the field.
    if (operation.Operator == soLike || operation.Operator == soNotLike) {
        for (std::int32_t r = 0; r < n; ++r)
            if (IsRecordMatches(operation, flags, dm_->GetRecord(r))) bits.SetBit(r, 1);
        return;
    }
    std::int32_t count = 0;
    for (std::int32_t r : GetMatchedRecordsArray(operation, flags, false, count))
        if (r >= 0 && r < n) bits.SetBit(r, 1);
}

// ---------------------------------------------------------------------------
// The Filter text over the visible records list.

bool TEmberDataset::IsFilterActive() const { return Filtered() && HasText(Filter()); }

// One parser is kept for the dataset and shared by the set-wise path (ApplyRecordConditions) and
// the single-record path (IsRecordVisible), so both evaluate the same expression.
TSearchParser& TEmberDataset::FilterParser() {
    if (!filterParser_) filterParser_ = std::make_unique<TSearchParser>(static_cast<TemSearchTarget&>(*this));
    // Parsed again only when the text changed.
    if (filterParser_->Expression() != Filter()) {
        filterParser_->FilterOptions = static_cast<std::uint8_t>(FilterOptions().Bits());
        filterParser_->SetExpression(Filter());
    }
    return *filterParser_;
}

// Narrows flags by master link, filter text and SQL condition, and returns whether at least one of
// them applied. IsRecordVisible tests the same three for a single record; a new condition has to
// be added to both.
bool TEmberDataset::ApplyRecordConditions(TBitsArray& flags) {
    bool applied = ApplyMasterCondition(flags);
    if (IsFilterActive()) {
        flags.AndBits(FilterParser().Parse());
        applied = true;
    }
    // The call stands alone in the test so that it runs even when applied is already true; joined
    // to applied by ||, it would be skipped and its records left in.
    if (ApplySQLCondition(flags)) applied = true;
    return applied;
}

bool TEmberDataset::IsRecordVisible(const std::uint8_t* image) {
    if (!MasterConditionAccepts(image)) return false;
    if (IsFilterActive() && !FilterParser().MatchRecord(image)) return false;
    return SQLConditionAccepts(image);
}

// Adds the OnFilterRecord handler to the stored conditions. It comes last, so the handler is
// called just for records that passed the others.
bool TEmberDataset::IsRecordAccepted(const std::uint8_t* image) {
    if (!IsRecordVisible(image)) return false;
    if (!Filtered() || !OnFilterRecord) return true;
    // The handler reads the record through a buffer of its own, never
    // through the active buffer, which may hold an unposted edit.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize_));
    // Only the stored part of the record is copied; the rest of the larger buffer stays zero.
    std::memcpy(buffer.data(), image, static_cast<std::size_t>(dm_->Table().recordSize));
    return FilterRecordAccepted(buffer.data());
}

// ---------------------------------------------------------------------------
// Locate and Lookup.

std::int32_t TEmberDataset::PrepareAndLocate(const std::string& keyFields, const rtl::Variant& keyValues, std::uint8_t op,
                                             std::uint8_t flags) {
    // Turns each field name and its key value into one condition, all of which must hold, and
    // hands them to LocateRecord. The result is a physical record number, or -1 when nothing is
    // found.
    rtl::TStringList names;
    emSplitFieldNames(keyFields, names);
    std::vector<TSearchOperation> conditions;
    for (int i = 0; i < names.Count(); ++i) {
        // A key that is not an array is used for each of the named fields.
        const rtl::Variant& v = keyValues.IsArray() ? keyValues[i] : keyValues;
        std::string text;
        bool binary = false;
        switch (v.VType()) {
        // One null key value ends the whole search as not found, whatever the other keys are.
        case rtl::varNull: return -1;
        case rtl::varSmallint:
        case rtl::varInteger:
        case rtl::varByte:
        case rtl::varWord: text = rtl::IntToStr(v.AsInteger()); break;
        case rtl::varSingle:
        case rtl::varDouble:
        case rtl::varCurrency:
        case rtl::varDate:
            // The text is made as well, because a float or date key may be aimed at a field of
            // another type, such as a string, and then takes the ordinary path through
            // PrepareValueBuffer.
            binary = true;
            text = v.VType() == rtl::varDate ? rtl::DateTimeToStr(v.AsDateTime()) : rtl::FloatToStr(v.AsFloat());
            break;
        case rtl::varOleStr:
        case rtl::varString:
        case rtl::varInt64:
        case rtl::varLongWord: text = rtl::VarToStr(v); break;
        case rtl::varBoolean: text = v.AsBoolean() ? "true" : "false"; break;
        default: Raise("TEmberDataset.PrepareAndLocate - Unsupported variant type " + rtl::IntToStr(v.VType()));
        }
        TSearchOperation c;
        c.FieldNo = dm_->InternalGetFieldNo(names[i], true);
        c.FieldName = names[i];
        c.Operator = op;
        c.Partial = (flags & emSearchWholeValue) == 0;
        // A float or date key on a float or date field goes into the value
        // image as it is: a text of 15 digits or without milliseconds would
        // miss keys that differ from it in the last places.
        const rtl::TFieldType type = c.FieldNo >= 0 ? dm_->GetFieldType(c.FieldNo) : rtl::ftAutoInc;
        const bool floatField = type == rtl::ftFloat || type == rtl::ftCurrency;
        const bool dateField = type == rtl::ftDate || type == rtl::ftTime || type == rtl::ftDateTime;
        if (binary && (floatField || dateField)) {
            const TTableDefinition& t = dm_->Table();
            // Zero filling also clears the null bitmap, so the key counts as a real value, just as
            // PrepareValueBuffer marks it.
            c.ValueBuffer.assign(static_cast<std::size_t>(t.recordSize), 0);
            std::uint8_t* p = c.ValueBuffer.data() + t.fieldOffsets[static_cast<std::size_t>(c.FieldNo)];
            const double x = v.VType() == rtl::varDate ? v.AsDateTime() : v.AsFloat();
            if (floatField) std::memcpy(p, &x, 8);
            else emDateTimeToFieldBuffer(type, p, x);
        } else {
            // The operator is passed by reference: an empty string key is turned into a search for
            // null fields here.
            PrepareValueBuffer(c.FieldNo, c.Operator, c.ValueBuffer, text);
        }
        conditions.push_back(std::move(c));
    }
    return LocateRecord(conditions, flags);
}

// Finds the record that comes first in the visible list among those meeting all conditions, and
// returns its physical number, not its list position. The list is synchronized first because both
// the scan and the position lookups rely on it.
std::int32_t TEmberDataset::LocateRecord(const std::vector<TSearchOperation>& conditions, std::uint8_t flags) {
    const TemSessionLock lock(GetSession());
    list_.SyncRecordList();
    if (list_.Count() == 0 || conditions.empty()) return -1;
    // With one condition and no index the list itself is walked, so the first hit is already the
    // first in display order and the search can stop there.
    if (conditions.size() == 1 && FindConditionIndex(conditions[0], flags) < 0) {
        for (std::int32_t i = 0; i < list_.Count(); ++i)
            if (IsRecordMatches(conditions[0], flags, dm_->GetRecord(list_.Item(i)))) return list_.Item(i);
        return -1;
    }
    // The most selective condition drives; a twentieth of the table is enough.
    std::size_t driving = 0;
    // The counting pass builds no record arrays. With 1000 records and counts of 400 and 30, the
    // second condition drives, since 30 is within 1000 / 20 = 50, and later conditions are not
    // counted. If no count is below the total, the first condition drives.
    if (conditions.size() > 1) {
        const std::int32_t total = SearchRecordCount();
        std::int32_t best = total;
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            std::int32_t count = 0;
            GetMatchedRecordsArray(conditions[i], flags, true, count);
            if (count <= total / 20) {
                driving = i;
                break;
            }
            if (count < best) {
                best = count;
                driving = i;
            }
        }
    }
    std::int32_t count = 0;
    std::vector<std::int32_t> candidates;
    for (std::int32_t r : GetMatchedRecordsArray(conditions[driving], flags, false, count)) {
        // The conditions and the filter handler work on a copy, so they do not depend on the
        // storage pointer while other code runs.
        const std::vector<std::uint8_t> image(dm_->GetRecord(r), dm_->GetRecord(r) + dm_->Table().recordSize);
        bool ok = true;
        for (std::size_t i = 0; i < conditions.size() && ok; ++i)
            if (i != driving) ok = IsRecordMatches(conditions[i], flags, image.data());
        if (ok && IsRecordAccepted(image.data())) candidates.push_back(r);
    }
    if (candidates.empty()) return -1;
    // Both branches choose by list order and differ in cost: a few candidates are looked up one by
    // one, while ten or more are marked in a bitmap and found in a single pass over the list.
    if (candidates.size() < 10) {
        // The first by the current index among those the list shows.
        std::int32_t best = -1, bestPos = -1;
        for (std::int32_t r : candidates) {
            const std::int32_t pos = list_.FindPositionByPhysRecNo(r);
            // A negative position means the list does not hold the record, so it cannot be the
            // result.
            if (pos >= 0 && (bestPos < 0 || pos < bestPos)) {
                bestPos = pos;
                best = r;
            }
        }
        return best;
    }
    TBitsArray marks(SearchRecordCount());
    for (std::int32_t r : candidates) marks.SetBit(r, 1);
    for (std::int32_t i = 0; i < list_.Count(); ++i)
        if (marks.GetBit(list_.Item(i)) != 0) return list_.Item(i);
    return -1;
}

bool TEmberDataset::Locate(const std::string& keyFields, const rtl::Variant& keyValues, rtl::TLocateOptions options) {
    const TemSessionLock lock(GetSession());
    CheckBrowseMode();
    std::uint8_t flags = 0;
    if (options.Contains(rtl::loCaseInsensitive)) flags |= emSearchCaseInsensitive;
    // Whole-value comparison is the default; loPartialKey turns it off.
    if (!options.Contains(rtl::loPartialKey)) flags |= emSearchWholeValue;
    const std::int32_t r = PrepareAndLocate(keyFields, keyValues, soEqual, flags);
    if (r < 0) return false;
    DoBeforeScroll();
    // The position has to be set before Resync, which reloads the buffers around it. A failed
    // search returns earlier, leaving the cursor alone and firing no scroll events.
    SetTablePositionByPhysRecNo(r);
    // The framework's cursor buffer must not pull the position back.
    CursorPosChanged();
    Resync({rtl::rmExact, rtl::rmCenter});
    DoAfterScroll();
    return true;
}

// The search compares whole values with case. The result is Null when no record is found, a plain
// value for one result field, and otherwise an array in the order of the names.
rtl::Variant TEmberDataset::Lookup(const std::string& keyFields, const rtl::Variant& keyValues,
                                   const std::string& resultFields) {
    const TemSessionLock lock(GetSession());
    // An unposted edit stays unposted: Lookup only reads stored records.
    CheckActive();
    const std::int32_t r = PrepareAndLocate(keyFields, keyValues, soEqual, emSearchWholeValue);
    if (r < 0) return rtl::Variant::Null();
    // The values are read from a buffer of the found record; the cursor and
    // the record buffers stay as they are.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize_));
    std::memcpy(buffer.data(), dm_->GetRecord(r), static_cast<std::size_t>(dm_->Table().recordSize));
    // Calculated fields are not part of the stored record, so they are computed into this buffer
    // before any result field is read.
    ClearCalcFields(buffer.data());
    GetCalcFields(buffer.data());
    rtl::TStringList names;
    emSplitFieldNames(resultFields, names);
    std::vector<rtl::Variant> values;
    {
        // The fields read from the local buffer while scope lives, so every value must be fetched
        // inside this block.
        const TemFilterBuffer scope(*this, buffer.data());
        for (int i = 0; i < names.Count(); ++i) values.push_back(FieldByName(names[i])->AsVariant());
    }
    if (values.size() == 1) return values[0];
    return rtl::Variant::Array(std::move(values));
}

// ---------------------------------------------------------------------------
// FindFirst, FindNext, FindPrior and FindLast by the Filter text.

void TEmberDataset::SelectFoundRecords() {
    // The parser marks records by physical number; walking the list puts the hits into display
    // order and drops records the list does not show. FindByFilterText steps through this order.
    const TBitsArray& match = findParser_->Parse();
    foundRecords_.clear();
    for (std::int32_t i = 0; i < list_.Count(); ++i) {
        const std::int32_t r = list_.Item(i);
        if (r < match.Count && match.GetBit(r) != 0) foundRecords_.push_back(r);
    }
}

// A restart parses the filter text and goes to the first or last hit; other calls step from
// foundPos_ through the hits already collected. Stepping needs an earlier restart and returns
// false without one.
bool TEmberDataset::FindByFilterText(bool restart, bool goForward) {
    if (restart) {
        list_.Changed = false;
        if (!findParser_) findParser_ = std::make_unique<TSearchParser>(static_cast<TemSearchTarget&>(*this));
        // For the text Name = 'Ab*' the last character but one is the star, so the whole-value
        // flag stays off and "Abel" can match.
        std::uint8_t options = static_cast<std::uint8_t>(FilterOptions().Bits());
        const std::string& text = Filter();
        // A pattern ending in "*" (before the closing quote) compares prefixes.
        if (text.size() < 2 || text[text.size() - 2] != '*') options |= emSearchWholeValue;
        findParser_->FilterOptions = options;
        findParser_->SetExpression(text);
        SelectFoundRecords();
    } else if (!findParser_ || findParser_->Empty()) {
        return false;
    } else if (list_.Changed) {
        // The list has changed since the hits were collected, so they are selected again with the
        // same expression, while foundPos_ keeps its place.
        list_.Changed = false;
        SelectFoundRecords();
    }
    const auto count = static_cast<std::int32_t>(foundRecords_.size());
    // The new selection may be shorter. The limit is count, one past the last hit: with foundPos_
    // 7 and 3 hits it becomes 3, and a step back then lands on hit 2, the last one.
    foundPos_ = std::min(foundPos_, count);
    std::int32_t target = -1;
    if (restart) {
        if (count >= 1) {
            foundPos_ = goForward ? 0 : count - 1;
            target = list_.FindPositionByPhysRecNo(foundRecords_[static_cast<std::size_t>(foundPos_)]);
        }
    } else if (goForward) {
        // Hits without a position in the list are stepped over until one is found or the hits run
        // out.
        while (target < 0 && foundPos_ < count - 1)
            target = list_.FindPositionByPhysRecNo(foundRecords_[static_cast<std::size_t>(++foundPos_)]);
    } else {
        while (target < 0 && foundPos_ >= 1)
            target = list_.FindPositionByPhysRecNo(foundRecords_[static_cast<std::size_t>(--foundPos_)]);
    }
    if (target < 0) return false;
    // The current position moves only on success; a failed search leaves CurrentRec as it was.
    list_.CurrentRec = target;
    return true;
}

}  // namespace ember
