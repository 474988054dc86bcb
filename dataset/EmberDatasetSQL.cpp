// TEmberDataset's operations for the SQL engine: the column projection,
// typed field values, the SQL insert buffer, the row condition, DISTINCT and
// the row limits of the visible records list, the last record id and work
// tables.

#include "dataset/EmberDataset.h"
#include "dataset/EmberSession.h"
#include "engine/EmberDataManager.h"
#include "engine/ETblIndexOrder.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace ember {

namespace {

// Value becomes an owned copy of size bytes at p, in a block padded with
// zero bytes so that texts stay terminated; DataSize stays size.
void SetOwnedBytes(TETblValue& value, std::uint8_t type, const std::uint8_t* p, std::int32_t size,
                   std::int32_t padding) {
    // One block, made once: every row a condition reads passes here.
    const auto total = static_cast<std::size_t>(std::max(size, 0) + std::max(padding, 0));
    std::uint8_t* block = total > 0 ? new std::uint8_t[total] : nullptr;
    if (size > 0) std::memcpy(block, p, static_cast<std::size_t>(size));
    if (total > static_cast<std::size_t>(std::max(size, 0)))
        std::memset(block + std::max(size, 0), 0, total - static_cast<std::size_t>(std::max(size, 0)));
    ClearValue(value);
    value.DataType = type;
    value.DataSize = block != nullptr ? size : 0;
    value.IsNull = false;
    value.Data = block;
    value.DataNotOwned = false;
}

// The bytes a value of a stored field may fill: texts keep their
// terminating zero.
std::int32_t FieldWidth(const FieldHeaderType& h) {
    if (h.FieldType == rtl::ftString) return h.Size - 1;
    if (h.FieldType == rtl::ftWideString) return h.Size - 2;
    return h.Size;
}

bool IsEmptyText(const TETblValue& v, bool wide) {
    if (v.Data == nullptr || v.DataSize <= 0) return true;
    if (!wide) return v.Data[0] == 0;
    return v.DataSize < 2 || (v.Data[0] == 0 && v.Data[1] == 0);
}

// A Date of day 0 and a DateTime of date part 0 are NULL in a record.
bool IsZeroDateValue(std::uint8_t type, const std::uint8_t* p, std::int32_t size) {
    if (p == nullptr) return false;
    if (type == rtl::ftDate && size >= 4) {
        std::int32_t day;
        std::memcpy(&day, p, 4);
        return day == 0;
    }
    if (type == rtl::ftDateTime && size >= 8) {
        double ms;
        std::memcpy(&ms, p, 8);
        return ms > -86400000.0 && ms < 86400000.0;
    }
    return false;
}

// Sets a flag for a scope and restores its former value on every path.
template <typename T>
class TemScopedValue {
public:
    TemScopedValue(T& target, T value) : target_(target), saved_(target) { target_ = value; }
    ~TemScopedValue() { target_ = saved_; }
    TemScopedValue(const TemScopedValue&) = delete;
    TemScopedValue& operator=(const TemScopedValue&) = delete;

private:
    T& target_;
    T saved_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The column projection.

void TEmberDataset::SetFieldList(const rtl::TStrings& names, const rtl::TStrings& aliases, bool keepOnly) {
    const TemSessionLock lock(GetSession());
    if (&names != &fieldNames_) fieldNames_.Assign(names);
    if (&aliases != &fieldAliases_) fieldAliases_.Assign(aliases);
    if (keepOnly) return;
    FieldDefs().Clear();
    storedFieldDefs_.Clear();
    fieldMap_.clear();
    // The database stays attached while the cursor is closed and reopened.
    SetDBFlag(emDBFlagReopen, true);
    const bool wasConnected = dm_ != nullptr;
    try {
        if (!wasConnected) OpenTable();
        const TTableDefinition& t = dm_->Table();
        auto uniqueName = [this](const std::string& alias) {
            std::string name = alias;
            for (int k = 1; FieldDefs().IndexOf(name) >= 0; ++k) name = alias + "_" + rtl::IntToStr(k);
            return name;
        };
        for (int i = 0; i < fieldNames_.Count(); ++i) {
            const std::string& name = fieldNames_[i];
            const std::string alias = i < fieldAliases_.Count() ? fieldAliases_[i] : std::string();
            if (rtl::SameText(name, t.tableHeader.RecordIdFieldName)) {
                FieldDefs().Add(uniqueName(alias.empty() ? t.tableHeader.RecordIdFieldName : alias), rtl::ftAutoInc, 0,
                                false);
                fieldMap_.push_back(-1);
                continue;
            }
            const auto found = std::find_if(t.fieldHeaderList.begin(), t.fieldHeaderList.end(),
                                            [&](const FieldHeaderType& f) { return rtl::SameText(f.Name, name); });
            if (found == t.fieldHeaderList.end()) throw ETblException(13, {tableName_, name}, Name());
            const FieldHeaderType& h = *found;
            int size = 0;
            if (h.FieldType == rtl::ftString) size = h.Size - 1;
            else if (h.FieldType == rtl::ftWideString) size = h.Size - 2;
            else if (h.FieldType == rtl::ftBytes) size = h.Size;
            FieldDefs().Add(uniqueName(alias.empty() ? name : alias), h.FieldType, size, h.Required);
            fieldMap_.push_back(static_cast<std::int32_t>(found - t.fieldHeaderList.begin()));
        }
        {
            const TemScopedValue<bool> reopening(reopening_, true);
            CloseForFieldList();
            fieldListApplied_ = true;
            OpenForFieldList();
        }
    } catch (...) {
        // A table connected only for this call lets go again.
        if (!Active()) {
            fieldListApplied_ = false;
            if (tableOpen_ && !wasConnected) {
                try {
                    CloseTable();
                } catch (...) {
                }
            }
        }
        SetDBFlag(emDBFlagReopen, false);
        throw;
    }
    SetDBFlag(emDBFlagReopen, false);
}

void TEmberDataset::ReapplyFieldList() {
    if (fieldNames_.Count() > 0) SetFieldList(fieldNames_, fieldAliases_, false);
}

// ---------------------------------------------------------------------------
// DISTINCT and the row limits.

void TEmberDataset::SetDistinctFields(const std::string& fields) {
    const TemSessionLock lock(GetSession());
    // One spelling of the list, as index definitions write it.
    rtl::TStringList names;
    emSplitFieldNames(fields, names);
    std::string list;
    for (int i = 0; i < names.Count(); ++i) list += (i > 0 ? ";" : "") + names[i];
    distinctFields_ = list;
    distinctIndex_ = -1;
    // A list not built yet is built with them at its first use.
    if (Active() && list_.Built) Refresh();
}

std::int32_t TEmberDataset::DistinctIndex() {
    distinctIndex_ = emFindIndexDef(indexDefs_, distinctFields_, "", "");
    if (distinctIndex_ < 0) {
        std::string made;
        CreateTemporaryIndex(distinctFields_, "", "", made);
        distinctIndex_ = emFindIndexDef(indexDefs_, distinctFields_, "", "");
        if (distinctIndex_ < 0) throw ETblException(32, {tableName_, distinctFields_}, Name());
    }
    return distinctIndex_;
}

bool TEmberDataset::ApplyDistinct(TBitsArray& flags) {
    if (distinctFields_.empty() || dm_ == nullptr) return false;
    const std::int32_t indexNo = DistinctIndex();
    const IndexHeaderType& def = dm_->IndexList().at(static_cast<std::size_t>(indexNo));
    const TemIntArray& index = dm_->IndexArray(indexNo);
    const std::int32_t n = std::min(index.Count, flags.Count);
    const TIndexKey order(dm_->Table(), def);
    // A record is dropped when its key equals the last record kept, not
    // merely its index neighbour: a neighbour that an earlier condition hid
    // must not take the whole combination with it.
    std::vector<std::uint8_t> kept;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t r = index.Items[static_cast<std::size_t>(i)];
        if (r < 0 || r >= flags.Count || flags.GetBit(r) == 0) continue;
        const std::uint8_t* image = dm_->GetRecord(r);
        if (!kept.empty() && order.Compare(kept.data(), image, def.FieldCount) == 0) {
            flags.SetBit(r, 0);
            continue;
        }
        kept.assign(image, image + dm_->Table().recordSize);
    }
    return true;
}

void TEmberDataset::SetRowLimits(std::int32_t firstRow, std::int32_t rowCount) {
    list_.FirstRow = firstRow;
    list_.RowCount = rowCount;
}

std::vector<std::int32_t> TEmberDataset::VisibleRecordIds() {
    const TemSessionLock lock(GetSession());
    std::vector<std::int32_t> ids;
    if (dm_ == nullptr) return ids;
    list_.SyncRecordList();
    if (!list_.Built) list_.RebuildRecordList();
    ids.reserve(static_cast<std::size_t>(list_.Count()));
    for (std::int32_t i = 0; i < list_.Count(); ++i) ids.push_back(RecordIdOf(dm_->GetRecord(list_.Item(i))));
    return ids;
}

// ---------------------------------------------------------------------------
// The row condition.

namespace {

// The types whose index order is CompareValues over two values of the type.
bool IsKeyOrderedType(std::uint8_t t) {
    switch (t) {
    case rtl::ftString:
    case rtl::ftWideString:
    case rtl::ftSmallint:
    case rtl::ftInteger:
    case rtl::ftWord:
    case rtl::ftLargeint:
    case rtl::ftFloat:
    case rtl::ftCurrency:
    case rtl::ftDate:
    case rtl::ftTime:
    case rtl::ftDateTime:
    case rtl::ftBoolean: return true;
    default: return false;
    }
}

// One usable key comparison: the constant as the field stores it.
struct TKeyBound {
    std::uint8_t Operator = kcEqual;
    TETblValue Value;
};

// The constant of a key comparison in the field's own type, when the
// condition compares in that type (so that the index order is the
// condition's order) and the value fits the field; false otherwise.
bool KeyValueFor(std::uint8_t fieldType, std::int32_t width, const TETblValue& constant, TETblValue& out) {
    if (constant.IsNull || ComparisonType(fieldType, constant.DataType) != fieldType) return false;
    try {
        CopyValue(constant, out);
        ConvertValue(out, fieldType);
    } catch (const std::exception&) {
        return false;
    }
    if (out.IsNull || out.Data == nullptr) return false;
    switch (fieldType) {
    case rtl::ftString: return static_cast<std::int32_t>(GetStringValue(out).size()) <= width;
    case rtl::ftWideString: return static_cast<std::int32_t>(GetWideStringValue(out).size()) * 2 <= width;
    case rtl::ftFloat:
    case rtl::ftCurrency:
    case rtl::ftDateTime: {
        if (out.DataSize < 8) return false;
        double d;
        std::memcpy(&d, out.Data, 8);
        return !std::isnan(d);
    }
    default: return true;
    }
}

}  // namespace

bool TEmberDataset::SQLKeyCandidates(std::int32_t recordCount, std::vector<std::int32_t>& out) {
    std::vector<TETblKeyCondition> conditions;
    sqlCondition_->GetKeyConditions(this, conditions);
    if (conditions.empty()) return false;
    const TTableDefinition& t = dm_->Table();
    const auto fieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    for (TETblKeyCondition& c : conditions)
        if (c.FieldNo == -1) c.FieldNo = fieldCount;

    // The usable comparisons of one key field: an equality, else ranges.
    auto boundsFor = [&](const IndexHeaderType& def, std::int32_t j, bool& equality) {
        std::vector<TKeyBound> bounds;
        equality = false;
        const std::int32_t fieldNo = def.FieldNos[static_cast<std::size_t>(j)];
        const bool recordId = fieldNo == -1;
        const std::int32_t stored = recordId ? fieldCount : fieldNo;
        if (stored < 0 || stored > fieldCount) return bounds;
        std::uint8_t type = rtl::ftAutoInc;
        std::int32_t width = 4;
        if (!recordId) {
            const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(stored)];
            type = static_cast<std::uint8_t>(h.FieldType);
            width = FieldWidth(h);
            if (!IsKeyOrderedType(type)) return bounds;
        }
        // A case-insensitive key orders texts otherwise than the condition
        // compares them, and the record id orders as an unsigned number: only
        // their equal runs hold what an equality accepts.
        const bool rangesOk = !recordId && !(def.IsCaseInsensitive(j) || def.AllCaseInsensitive);
        for (const TETblKeyCondition& c : conditions) {
            if (c.FieldNo != stored) continue;
            if (c.Operator != kcEqual && !rangesOk) continue;
            TKeyBound b;
            b.Operator = c.Operator;
            if (recordId) {
                // The record id compares as an Integer.
                if (c.Value.DataType != rtl::ftInteger && c.Value.DataType != rtl::ftAutoInc) continue;
                if (!KeyValueFor(rtl::ftInteger, 4, c.Value, b.Value)) continue;
            } else if (!KeyValueFor(type, width, c.Value, b.Value)) {
                continue;
            }
            if (b.Operator == kcEqual) {
                equality = true;
                bounds.assign(1, std::move(b));
                return bounds;
            }
            bounds.push_back(std::move(b));
        }
        return bounds;
    };

    // The index whose key fields take the most equalities, then a range.
    // The usable comparisons of its leading key fields are kept for the
    // search: every equality, then at most one field of ranges.
    struct TFieldBounds {
        std::vector<TKeyBound> Bounds;
        bool Equality = false;
    };
    std::vector<TFieldBounds> bestBounds, fieldBounds;
    std::int32_t best = -1, bestScore = 0;
    const std::vector<IndexHeaderType>& indexes = dm_->IndexList();
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        const IndexHeaderType& def = indexes[i];
        if (def.FieldCount <= 0 || def.FieldNos.size() < static_cast<std::size_t>(def.FieldCount)) continue;
        std::int32_t score = 0;
        fieldBounds.clear();
        for (std::int32_t j = 0; j < def.FieldCount; ++j) {
            TFieldBounds f;
            f.Bounds = boundsFor(def, j, f.Equality);
            if (f.Bounds.empty()) break;
            score += f.Equality ? 2 : 1;
            const bool equality = f.Equality;
            fieldBounds.push_back(std::move(f));
            if (!equality) break;
        }
        if (score > bestScore) {
            best = static_cast<std::int32_t>(i);
            bestScore = score;
            bestBounds.swap(fieldBounds);
        }
    }
    if (best < 0) return false;

    const IndexHeaderType& def = indexes[static_cast<std::size_t>(best)];
    const TemIntArray& index = dm_->IndexArray(best);
    std::int32_t from = 0, to = std::min(index.Count, recordCount);
    std::vector<std::uint8_t> key(static_cast<std::size_t>(t.recordSize), 0);
    auto place = [&](std::int32_t j, const TETblValue& v) {
        const std::int32_t fieldNo = def.FieldNos[static_cast<std::size_t>(j)];
        if (fieldNo == -1) {
            std::int32_t id;
            std::memcpy(&id, v.Data, 4);
            t.SetRecordId(key.data(), id);
            return;
        }
        const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(fieldNo)];
        std::uint8_t* p = key.data() + t.fieldOffsets[static_cast<std::size_t>(fieldNo)];
        std::memset(p, 0, static_cast<std::size_t>(h.Size));
        std::memcpy(p, v.Data, static_cast<std::size_t>(std::min(std::max(v.DataSize, 0), FieldWidth(h))));
        t.SetFieldNull(key.data(), fieldNo, false);
    };
    for (std::int32_t j = 0; static_cast<std::size_t>(j) < bestBounds.size() && from < to; ++j) {
        const std::vector<TKeyBound>& bounds = bestBounds[static_cast<std::size_t>(j)].Bounds;
        if (bestBounds[static_cast<std::size_t>(j)].Equality) {
            place(j, bounds[0].Value);
            // The run of equal keys is mostly short: its end is sought from its start.
            const std::int32_t lo = dm_->KeyBound(best, key.data(), j + 1, from, to, false, false);
            to = dm_->KeyBound(best, key.data(), j + 1, lo, to, true, true);
            from = lo;
            continue;
        }
        // Each range keeps the part of the equal-prefix run on its side; a
        // descending key field has the higher values first.
        const bool ascending = def.IsAscending(j) && !def.AllDescending;
        std::int32_t lo = from, hi = to;
        for (const TKeyBound& b : bounds) {
            place(j, b.Value);
            const std::int32_t below = dm_->KeyBound(best, key.data(), j + 1, from, to, false, false);
            const std::int32_t upTo = dm_->KeyBound(best, key.data(), j + 1, below, to, true, false);
            const bool wantLower = b.Operator == kcLess || b.Operator == kcLessEqual;
            const bool withEqual = b.Operator == kcLessEqual || b.Operator == kcGreaterEqual;
            if (wantLower == ascending) hi = std::min(hi, withEqual ? upTo : below);
            else lo = std::max(lo, withEqual ? below : upTo);
        }
        from = lo;
        to = std::max(lo, hi);
        break;
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(std::max(to - from, 0)));
    for (std::int32_t p = from; p < to; ++p) out.push_back(index.Items[static_cast<std::size_t>(p)]);
    return true;
}

bool TEmberDataset::NarrowedRecords(std::vector<std::int32_t>& recNos) {
    if (!sqlNarrowed_) return false;
    recNos = sqlPassed_;
    return true;
}

bool TEmberDataset::SQLRangeRecords(std::int32_t recordCount, const TBitsArray* flags,
                                   std::vector<std::int32_t>& passed) {
    const TemSessionLock lock(GetSession());
    const TemScopedValue<bool> all(evalAllRecords_, true);
    const TemScopedValue<std::int32_t> recNo(evalRecNo_, -1);
    lastKeyCandidates_ = -1;
    std::vector<std::int32_t> candidates;
    if (!SQLKeyCandidates(recordCount, candidates)) return false;
    // Only the records of the index range can pass; each is still checked
    // against the whole condition.
    lastKeyCandidates_ = static_cast<std::int32_t>(candidates.size());
    passed.clear();
    for (const std::int32_t r : candidates) {
        if (r < 0 || r >= recordCount || (flags != nullptr && flags->GetBit(r) == 0)) continue;
        evalRecNo_ = r;
        const TETblValue& v = sqlCondition_->GetValue(this);
        if (v.DataType != rtl::ftBoolean) throw ETblException(54, {static_cast<int>(v.DataType)}, Name());
        if (!v.IsNull && v.Data != nullptr && v.DataSize >= 1 && v.Data[0] != 0) passed.push_back(r);
    }
    return true;
}

bool TEmberDataset::RangeRecordsOnly(std::int32_t recordCount, std::vector<std::int32_t>& recNos) {
    sqlNarrowed_ = false;
    sqlPassed_.clear();
    if (sqlCondition_ == nullptr || dm_ == nullptr || !distinctFields_.empty() || IsFilterActive() ||
        IsMasterDetailActive())
        return false;
    if (!SQLRangeRecords(recordCount, nullptr, recNos)) return false;
    sqlPassed_ = recNos;
    sqlNarrowed_ = true;
    return true;
}

bool TEmberDataset::ApplySQLCondition(TBitsArray& flags) {
    sqlNarrowed_ = false;
    sqlPassed_.clear();
    if (sqlCondition_ == nullptr || dm_ == nullptr) return false;
    const TemSessionLock lock(GetSession());
    std::vector<std::int32_t> passed;
    if (SQLRangeRecords(flags.Count, &flags, passed)) {
        flags.SetAllBits(0);
        for (const std::int32_t r : passed) flags.SetBit(r, 1);
        sqlPassed_ = std::move(passed);
        sqlNarrowed_ = true;
        return true;
    }
    const TemScopedValue<bool> all(evalAllRecords_, true);
    const TemScopedValue<std::int32_t> recNo(evalRecNo_, -1);
    // Records an earlier condition hid stay hidden whatever this one says.
    for (std::int32_t r = 0; r < flags.Count; ++r) {
        if (flags.GetBit(r) == 0) continue;
        evalRecNo_ = r;
        const TETblValue& v = sqlCondition_->GetValue(this);
        if (v.DataType != rtl::ftBoolean) throw ETblException(54, {static_cast<int>(v.DataType)}, Name());
        if (v.IsNull || v.Data == nullptr || v.DataSize < 1 || v.Data[0] == 0) flags.SetBit(r, 0);
    }
    return true;
}

bool TEmberDataset::SQLConditionAccepts(const std::uint8_t* image) {
    if (sqlCondition_ == nullptr) return true;
    const TemScopedValue<const std::uint8_t*> buffer(evalBuffer_, image);
    const TemScopedValue<bool> all(evalAllRecords_, false);
    const TETblValue& v = sqlCondition_->GetValue(this);
    if (v.DataType != rtl::ftBoolean) throw ETblException(1071, {static_cast<int>(v.DataType)}, Name());
    return !v.IsNull && v.Data != nullptr && v.DataSize >= 1 && v.Data[0] != 0;
}

// ---------------------------------------------------------------------------
// Typed field values.

void TEmberDataset::GetFieldValue(TETblValue& value, std::int32_t fieldIndex, bool copy) {
    // A condition's pass over the records holds the session's lock for all
    // of them: a field read in it neither looks the session up nor locks.
    std::optional<TemSessionLock> lock;
    if (!evalAllRecords_) lock.emplace(GetSession());
    ClearValue(value);
    value.DataNotOwned = !copy;
    if (!tableOpen_ || dm_ == nullptr) throw ETblException(7, {tableName_}, Name());
    const TTableDefinition& t = dm_->Table();
    const auto fieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    if (fieldIndex == -1) fieldIndex = fieldCount;
    const std::uint8_t* rec = evalAllRecords_ ? dm_->GetRecord(evalRecNo_) : GetActiveRecBuf();
    if (rec == nullptr) throw ETblException(8, {tableName_}, Name());
    if (fieldIndex == fieldCount) {
        if (copy) {
            SetOwnedBytes(value, rtl::ftAutoInc, rec + t.fieldDataSize, 4, 0);
        } else {
            BorrowValue(value, rtl::ftAutoInc, const_cast<std::uint8_t*>(rec + t.fieldDataSize), 4);
        }
        return;
    }
    if (fieldIndex < 0 || fieldIndex > fieldCount) throw ETblException(9, {tableName_, fieldIndex}, Name());
    const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(fieldIndex)];
    value.DataType = static_cast<std::uint8_t>(h.FieldType);
    if (t.IsFieldNull(rec, fieldIndex)) return;
    if (IsBLOBFieldType(h.FieldType)) {
        // An unposted value in the BLOB cache is the record's value; a
        // stored record reads the table.
        rtl::TMemoryStream stream;
        const bool editing = !evalAllRecords_ && evalBuffer_ == nullptr &&
                             (sqlInsert_ || State() == rtl::dsEdit || State() == rtl::dsInsert);
        const auto slot = static_cast<std::size_t>(fieldIndex);
        if (editing && slot < blobCache_.size() && blobCache_[slot].Stream) {
            const rtl::TMemoryStream& cached = *blobCache_[slot].Stream;
            stream.Write(cached.Memory(), static_cast<std::int64_t>(const_cast<rtl::TMemoryStream&>(cached).Size()));
        } else {
            const std::int32_t recNo = evalAllRecords_ ? evalRecNo_ : PhysRecNoOfRecordId(RecordIdOf(rec));
            if (recNo >= 0) dm_->ReadBLOBValue(stream, fieldIndex, recNo);
        }
        SetOwnedBytes(value, value.DataType, stream.Memory(), static_cast<std::int32_t>(stream.Size()), 0);
        value.DataType = static_cast<std::uint8_t>(h.FieldType);
        return;
    }
    const std::uint8_t* p = rec + t.fieldOffsets[static_cast<std::size_t>(fieldIndex)];
    if (copy) {
        const std::int32_t padding = h.FieldType == rtl::ftString ? 1 : (h.FieldType == rtl::ftWideString ? 2 : 0);
        SetOwnedBytes(value, value.DataType, p, h.Size, padding);
    } else {
        BorrowValue(value, value.DataType, const_cast<std::uint8_t*>(p), h.Size);
    }
    if (IsZeroDateValue(value.DataType, p, h.Size)) value.IsNull = true;
}

void TEmberDataset::SetFieldValue(const TETblValue& value, std::int32_t fieldIndex) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) throw ETblException(7, {tableName_}, Name());
    const TTableDefinition& t = dm_->Table();
    const auto fieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    if (fieldIndex == -1) fieldIndex = fieldCount;
    if (fieldIndex < 0) return;
    if (fieldIndex > fieldCount) throw ETblException(9, {tableName_, fieldIndex}, Name());
    // The field object that shows this stored field, if any.
    rtl::TField* field = nullptr;
    for (rtl::TField* f : Fields())
        if (f->FieldKind() == rtl::fkData && StoredFieldNo(f) == fieldIndex) field = f;
    std::uint8_t* buffer = GetActiveRecBuf();
    if (buffer == nullptr) throw ETblException(18, {tableName_}, Name());
    const rtl::TDataSetState state = State();
    auto notify = [&] {
        if (field != nullptr && state != rtl::dsCalcFields && state != rtl::dsFilter && state != rtl::dsNewValue)
            DataEvent(rtl::deFieldChange, reinterpret_cast<std::intptr_t>(field));
    };
    if (fieldIndex == fieldCount) {
        if (value.IsNull) return;
        TETblValue id = value;
        if (id.DataType != rtl::ftInteger && id.DataType != rtl::ftAutoInc) ConvertValue(id, rtl::ftInteger);
        const std::int32_t recordId = static_cast<std::int32_t>(GetIntegerValue(id));
        t.SetRecordId(buffer, recordId);
        if (sqlInsert_) sqlRecordIdSet_ = true;
        if (static_cast<std::int64_t>(recordId) > static_cast<std::int64_t>(t.tableHeader.LastRecordId))
            SetLastRecordId(recordId);
        if (t.tableHeader.AutoIncFlag != emAutoIncVisible) return;
        notify();
        return;
    }
    const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(fieldIndex)];
    const bool blob = IsBLOBFieldType(h.FieldType);
    // A value of another type is brought to the field's type first, so that
    // its bytes are the field's format (an Integer into a SmallInt field,
    // a SmallInt into an Integer field, a text into a date).
    const TETblValue* source = &value;
    TETblValue converted;
    if (!value.IsNull && !blob && value.DataType != h.FieldType) {
        converted = value;
        ConvertValue(converted, static_cast<std::uint8_t>(h.FieldType));
        source = &converted;
    }
    if (field != nullptr) field->Validate(source->IsNull ? nullptr : source->Data);
    if (source->IsNull) {
        t.SetFieldNull(buffer, fieldIndex, true);
        // A null BLOB keeps no value: the emptied cache stream deletes the
        // stored one when the record is posted.
        if (blob) BLOBCacheStream(fieldIndex, rtl::bmWrite);
    } else if (blob) {
        const std::shared_ptr<rtl::TMemoryStream> stream = BLOBCacheStream(fieldIndex, rtl::bmWrite);
        // A text value's terminating zero is not part of the BLOB value.
        std::int64_t n = source->Data != nullptr ? std::max(source->DataSize, 0) : 0;
        if (source->DataType == rtl::ftString) {
            n = static_cast<std::int64_t>(strnlen(reinterpret_cast<const char*>(source->Data), static_cast<std::size_t>(n)));
        } else if (source->DataType == rtl::ftWideString) {
            std::int64_t chars = 0;
            while (chars * 2 + 1 < n && (source->Data[chars * 2] != 0 || source->Data[chars * 2 + 1] != 0)) ++chars;
            n = chars * 2;
        }
        if (n > 0) stream->Write(source->Data, n);
        stream->SetPosition(0);
        t.SetFieldNull(buffer, fieldIndex, stream->Size() == 0);
        if (auto* b = dynamic_cast<rtl::TBlobField*>(field)) b->SetModified(true);
    } else if ((h.FieldType == rtl::ftString && IsEmptyText(*source, false)) ||
               (h.FieldType == rtl::ftWideString && IsEmptyText(*source, true)) ||
               IsZeroDateValue(static_cast<std::uint8_t>(h.FieldType), source->Data, source->DataSize)) {
        t.SetFieldNull(buffer, fieldIndex, true);
    } else {
        if (source->Data == nullptr) throw ETblException(19, {tableName_}, Name());
        t.SetFieldNull(buffer, fieldIndex, false);
        std::uint8_t* p = buffer + t.fieldOffsets[static_cast<std::size_t>(fieldIndex)];
        const auto size = static_cast<std::size_t>(std::max(source->DataSize, 0));
        const auto fieldSize = static_cast<std::size_t>(std::max(h.Size, 0));
        const auto width = std::min(static_cast<std::size_t>(FieldWidth(h)), fieldSize);
        std::size_t n = std::min(size, width);
        // A text too long for the field keeps whole characters.
        if (h.FieldType == rtl::ftString) {
            const auto* text = reinterpret_cast<const char*>(source->Data);
            n = std::min(rtl::Utf8CutLength(std::string_view(text, strnlen(text, size)), width), width);
        }
        std::memcpy(p, source->Data, n);
        // The whole field is written: a shorter text must not leave the
        // tail of the former one behind.
        std::memset(p + n, 0, fieldSize - n);
    }
    notify();
}

// ---------------------------------------------------------------------------
// The SQL insert buffer.

void TEmberDataset::BeginSQLInsert() {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) throw ETblException(7, {tableName_}, Name());
    sqlBuffer_.assign(static_cast<std::size_t>(GetRecordSize()), 0);
    sqlRecordIdSet_ = false;
    newRecord_ = true;
    sqlInsert_ = true;
    FreeBLOBCache();
    SetState(rtl::dsInsert);
}

void TEmberDataset::EndSQLInsert() {
    const TemSessionLock lock(GetSession());
    if (!sqlInsert_) return;
    // The insert ends whether the row is written or refused.
    struct Finish {
        TEmberDataset& ds;
        ~Finish() {
            ds.sqlInsert_ = false;
            ds.sqlRecordIdSet_ = false;
            ds.sqlBuffer_.clear();
            ds.newRecord_ = false;
            try {
                ds.SetState(rtl::dsBrowse);
            } catch (...) {
            }
        }
    } finish{*this};
    // A row whose record id was never set takes the next free one (a
    // zero-filled buffer would otherwise claim id 0).
    if (!sqlRecordIdSet_) dm_->AssignNewRecordId(sqlBuffer_.data());
    InternalPost();
}

// ---------------------------------------------------------------------------
// The last record id.

std::int32_t TEmberDataset::GetLastRecordId() {
    const TemSessionLock lock(GetSession());
    return tableOpen_ && dm_ != nullptr ? dm_->Table().tableHeader.LastRecordId : 0;
}

void TEmberDataset::SetLastRecordId(std::int32_t nextId) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) throw ETblException(7, {tableName_}, Name());
    dm_->SetLastRecordId(nextId);
}

// ---------------------------------------------------------------------------
// Work tables.

void TEmberDataset::CreateWorkTable(std::int32_t recordCacheSize) {
    const TemSessionLock lock(GetSession());
    if (Active()) Close();
    recordCacheSize_ = recordCacheSize;
    inMemory_ = true;
    autoIndexes_ = false;
    // Always the in-memory store, whatever database the dataset named.
    databaseName_.clear();
    databaseFileName_.clear();
    tableName_ = MakeUniqueName("@TABLE");
    InternalCreateTable();
    workTable_ = true;
}

void TEmberDataset::DropWorkTable() {
    if (!workTable_) return;
    const TemSessionLock lock(GetSession());
    if (Active()) Close();
    InternalDeleteTable();
    workTable_ = false;
}

}  // namespace ember
