// The master-detail link and the detail dataset's side of it: the master
// condition in the filter language, built from the master's current values
// for the key fields of the detail's current index.

#include "dataset/EmberMasterLink.h"

#include "dataset/EmberDataset.h"
#include "dataset/EmberSession.h"
#include "platform/DateUtils.h"
#include "platform/SysUtils.h"
#include "storage/ETblValueOps.h"

#include <cctype>
#include <charconv>

namespace ember {

namespace {

[[noreturn]] void Raise(const std::string& message) { throw rtl::Exception(message); }

bool IsStringType(rtl::TFieldType t) { return t == rtl::ftString || t == rtl::ftFixedChar || t == rtl::ftWideString; }
bool IsDateType(rtl::TFieldType t) { return t == rtl::ftDate || t == rtl::ftTime || t == rtl::ftDateTime; }
bool IsIntegerType(rtl::TFieldType t) {
    return t == rtl::ftSmallint || t == rtl::ftInteger || t == rtl::ftWord || t == rtl::ftAutoInc ||
           t == rtl::ftLargeint;
}
bool IsNumeric(rtl::TFieldType t) { return IsNumericType(static_cast<std::uint8_t>(t)); }

// A number in plain notation (the filter language reads no exponent) with
// the user's decimal separator, exact: it reads back to the same double.
std::string ExactNumberText(double value) {
    // Without a precision, to_chars writes the shortest digits that read back to the same double.
    // In fixed notation the longest results have a little over 300 characters, so 400 bytes hold
    // any finite value.
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, r.ec == std::errc() ? r.ptr : buffer);
    for (char& c : text)
        if (c == '.') c = rtl::FormatSettings().DecimalSeparator;
    return text;
}

// A date, time or date and time as the user's settings read it back, with
// a four-digit year and the milliseconds, so that nothing is lost.
std::string ExactDateTimeText(rtl::TFieldType keyType, rtl::TDateTime value) {
    const rtl::TFormatSettings& fs = rtl::FormatSettings();
    std::string order;
    // Keeps the first appearance of each of d, m and y, so "dd.mm.yyyy" gives "dmy" and "M/d/yy"
    // gives "mdy". A format that lacks one of the three falls back to month, day, year.
    for (char c : fs.ShortDateFormat) {
        const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order += l;
    }
    if (order.size() != 3) order = "mdy";
    std::string date;
    for (char part : order) {
        if (!date.empty()) date += '/';
        date += part == 'd' ? "dd" : part == 'm' ? "mm" : "yyyy";
    }
    // In the format language "nn" is minutes, since "mm" would be the month. The decimal separator
    // stands in double quotes so that it is copied as it is.
    const std::string time = std::string("hh:nn:ss\"") + fs.DecimalSeparator + "\"zzz";
    // The key's type picks the parts, not the master's: a date key linked to a date-and-time
    // master is compared by the day alone.
    std::string format = keyType == rtl::ftDate ? date : keyType == rtl::ftTime ? time : date + " " + time;
    return rtl::FormatDateTime(format, value, fs);
}


}  // namespace

// ---------------------------------------------------------------------------
// The link.

void TEmberMasterDataLink::SetFieldNames(const std::string& value) {
    if (value == fieldNames_) return;
    fieldNames_ = value;
    ActiveChanged();
}

rtl::TDataSet* TEmberMasterDataLink::GetDetailDataSet() { return &detail_; }

// Reads the master's fields again, then tells the detail which case holds: a usable link raises
// OnMasterChange, a closed master or an empty field list raises OnMasterDisable.
void TEmberMasterDataLink::ActiveChanged() {
    // The entries point to the master's field objects, so the old ones are dropped before anything
    // else, even when the link is no longer active.
    fields_.Clear();
    if (Active() && DataSet() != nullptr) {
        try {
            DataSet()->GetFieldList(fields_, fieldNames_);
        } catch (...) {
            // A failed lookup may have added some of the names already. A partial list would link
            // on fewer fields than asked for, so none is kept.
            fields_.Clear();
            throw;
        }
    }
    // The fields above are refreshed even for a closed detail; only the notification is held back.
    if (!detail_.Active() || detail_.ComponentState().Contains(rtl::csDestroying)) return;
    if (Active() && !fields_.Empty()) {
        if (OnMasterChange) OnMasterChange();
    } else if (OnMasterDisable) {
        OnMasterDisable();
    }
}

void TEmberMasterDataLink::RecordChanged(rtl::TField* field) {
    // While the master is in dsSetKey its fields hold search values being typed, not a record to
    // follow.
    if (DataSource() == nullptr || DataSource()->State() == rtl::dsSetKey || !detail_.Active() || fields_.Empty())
        return;
    // A null field means that the whole record may have changed. A single field matters only if it
    // is one of the linked ones.
    if (field != nullptr && fields_.IndexOf(field) < 0) return;
    if (OnMasterChange) OnMasterChange();
}

void TEmberMasterDataLink::CheckBrowseMode() {
    if (detail_.Active()) detail_.CheckBrowseMode();
}

// ---------------------------------------------------------------------------
// The detail dataset's side.

TEmberMasterDataLink& TEmberDataset::MasterLink() {
    // The link is made on first use. Its callbacks capture this dataset, so it must not outlive
    // it; DestroyMasterLink ends it.
    if (!masterLink_) {
        masterLink_ = std::make_unique<TEmberMasterDataLink>(*this);
        masterLink_->OnMasterChange = [this] { MasterChanged(); };
        masterLink_->OnMasterDisable = [this] { MasterDisabled(); };
    }
    return *masterLink_;
}

void TEmberDataset::DestroyMasterLink() noexcept {
    if (!masterLink_) return;
    // The callbacks go first, so that nothing the link does while it is torn down can call back
    // into the dataset.
    masterLink_->OnMasterChange = nullptr;
    masterLink_->OnMasterDisable = nullptr;
    masterLink_.reset();
}

rtl::TDataSource* TEmberDataset::GetDataSource() { return masterLink_ ? masterLink_->DataSource() : nullptr; }

void TEmberTable::SetMasterSource(rtl::TDataSource* value) {
    // Refuses a source that depends on this table, which would make a circle of masters. The check
    // comes before the link is touched, so the old source stays in place.
    if (value != nullptr && IsLinkedTo(value)) Raise("TEmberDataSet.SetDataSource - Invalid DataSource");
    MasterLink().SetDataSource(value);
}

void TEmberTable::DoOnNewRecord() {
    TEmberMasterDataLink& link = MasterLink();
    if (link.Active() && !link.Fields().Empty()) {
        const rtl::TList<rtl::TField>& fields = link.Fields();
        // Fields pair by position: master field i supplies the value for field i of the detail's
        // index. This happens before the base class's handling of the new record.
        for (int i = 0; i < fields.Count(); ++i) CopyIndexFieldValue(i, fields[i]);
    }
    TEmberDataset::DoOnNewRecord();
}

// When this is false the detail is not restricted by the master at all: ApplyMasterCondition
// leaves the flags alone and MasterConditionAccepts takes every record.
bool TEmberDataset::IsMasterDetailActive() {
    if (!masterLink_ || !masterLink_->Active() || masterLink_->Fields().Empty() || !tableOpen_) return false;
    const rtl::TList<rtl::TField>& fields = masterLink_->Fields();
    // The index may have more fields than the link, which then uses its leading ones; it may not
    // have fewer.
    if (GetIndexFieldCount() < fields.Count()) return false;
    for (int i = 0; i < fields.Count(); ++i) {
        const rtl::TField* key = GetIndexField(i);
        if (key == nullptr) return false;
        // For example, a text master may feed an integer key, but an integer master cannot feed a
        // text key.
        const rtl::TFieldType k = key->DataType(), m = fields[i]->DataType();
        // A text master value is converted for the key; otherwise numbers
        // link to numbers and other types to other types.
        if (k != m && !IsStringType(m) && IsNumeric(k) != IsNumeric(m)) return false;
    }
    return true;
}

// The callers check IsMasterDetailActive first, because the index fields are used here without a
// null test. An integer key A at 5 and a null second value for B give "([A] = 5) and ([B] IS
// NULL)".
std::string TEmberDataset::BuildMasterCondition(const rtl::TList<rtl::TField>& masterFields) {
    const TemSessionLock lock(GetSession());
    std::string text;
    for (int i = 0; i < masterFields.Count(); ++i) {
        const rtl::TField* master = masterFields[i];
        const rtl::TField* key = GetIndexField(i);
        const rtl::TFieldType k = key->DataType(), m = master->DataType();
        const std::string name = "[" + key->FieldName() + "]";
        std::string value;
        // Tells text that cannot be converted from an empty value: the first must match no record,
        // the second matches records whose key is null.
        bool matchesNothing = false;
        if (!master->IsNull()) {
            if (IsStringType(k)) {
                value = rtl::AnsiQuotedStr(master->AsString(), '\'');
            } else if (IsDateType(k)) {
                // Quoted: unquoted, a date would be read as a number. Text
                // that is no date matches no record.
                rtl::TDateTime d;
                if (IsDateType(m)) value = rtl::AnsiQuotedStr(ExactDateTimeText(k, master->AsDateTime()), '\'');
                else if (rtl::TryStrToDateTime(master->AsString(), d, rtl::FormatSettings()))
                    value = rtl::AnsiQuotedStr(ExactDateTimeText(k, d), '\'');
                else matchesNothing = !master->AsString().empty();
            } else if (IsNumeric(k) && IsStringType(m)) {
                // Text is converted to the key's number; text that is no
                // number matches no record.
                const std::string s = master->AsString();
                std::int64_t n;
                double d;
                // An integer key takes whole numbers only, so the text "12.5" matches nothing
                // there, while a floating-point key accepts it if the user's settings read it as a
                // number.
                if (IsIntegerType(k) && rtl::TryStrToInt64(s, n)) value = rtl::IntToStr(n);
                else if (!IsIntegerType(k) && rtl::TryStrToFloat(s, d, rtl::FormatSettings())) value = ExactNumberText(d);
                else matchesNothing = !s.empty();
            } else if (IsIntegerType(k)) {
                value = rtl::IntToStr(master->AsLargeInt());
            } else if (IsNumeric(k)) {
                value = ExactNumberText(master->AsFloat());
            } else if (k == rtl::ftBoolean) {
                value = master->AsBoolean() ? "true" : "false";
            } else {
                value = master->AsString();
            }
        }
        if (i > 0) text += " and ";
        // The contradiction is false for every record and so empties the detail. A null or empty
        // master value, including the quoted empty text '', becomes IS NULL instead.
        if (matchesNothing) text += "(" + name + " IS NULL and not " + name + " IS NULL)";
        else if (!value.empty() && value != "''") text += "(" + name + " = " + value + ")";
        else text += i == 0 ? "(" + name + " IS NULL )" : "(" + name + " IS NULL)";
    }
    return text;
}

TSearchParser& TEmberDataset::MasterParser() {
    if (!masterParser_) masterParser_ = std::make_unique<TSearchParser>(static_cast<TemSearchTarget&>(*this));
    return *masterParser_;
}

bool TEmberDataset::ApplyMasterCondition(TBitsArray& flags) {
    if (!IsMasterDetailActive()) return false;
    TSearchParser& parser = MasterParser();
    // Master and detail values compare whole.
    parser.FilterOptions = emSearchWholeValue;
    parser.SetExpression(BuildMasterCondition(masterLink_->Fields()));
    // Combined by AND, so records already ruled out by earlier conditions stay out.
    flags.AndBits(parser.Parse());
    return true;
}

bool TEmberDataset::MasterConditionAccepts(const std::uint8_t* image) {
    if (!IsMasterDetailActive()) return true;
    TSearchParser& parser = MasterParser();
    const std::string text = BuildMasterCondition(masterLink_->Fields());
    // The text is built on each call because the master may have moved, but it is parsed again
    // only when it differs from what the parser holds.
    if (parser.Expression() != text) {
        parser.FilterOptions = emSearchWholeValue;
        parser.SetExpression(text);
    }
    return parser.MatchRecord(image);
}

void TEmberDataset::ApplyMasterChange() {
    if (!tableOpen_) return;
    RebuildRecordList();
    if (!Active()) return;
    // The rebuild keeps a current position only if the former record is still listed. Then that
    // record is read again in place; otherwise the detail starts at the first record of its new
    // set.
    if (list_.CurrentRec >= 0) {
        RereadCurrentRecord();
        Resync({});
    } else {
        First();
    }
}

void TEmberDataset::MasterChanged() {
    const TemSessionLock lock(GetSession());
    ApplyMasterChange();
}

// The same steps as for a change: with the link inactive the master condition no longer applies,
// so the rebuild brings back the records it had hidden.
void TEmberDataset::MasterDisabled() {
    const TemSessionLock lock(GetSession());
    ApplyMasterChange();
}

}  // namespace ember
