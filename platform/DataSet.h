#pragma once
// The class library's dataset framework as the dataset layer builds on it:
// TDataSet (a cursor with a window of record buffers, a state machine,
// fields, events and the virtual operations a concrete dataset implements),
// TField and its descendants (one per stored field type, plus the BLOB
// family), TFields, TDataSource, TDataLink and TDetailDataLink.
//
// The framework knows datasets, not tables: every record operation goes
// through the virtual operations below, which a descendant implements over
// its own storage. It never looks inside a record buffer itself.
//
// Buffer window. A dataset keeps BufferCount record buffers (the largest
// BufferCount of its data links, at least 1) plus one spare. The first
// RecordCount of them hold consecutive records; ActiveRecord is the one the
// program sees. CurrentRecord is the buffer the descendant's cursor sits on,
// -1 when unknown (after ClearBuffers and CursorPosChanged); UpdateCursorPos
// puts the descendant's cursor back onto the active buffer's record through
// SetCurrentRecord, which calls InternalSetToRecord, InternalFirst or
// InternalLast according to the buffer's bookmark flag.
//
// Ownership. Fields are TComponents: a field made by CreateFields is owned
// by the dataset; a field made by a program (a calculated field, say) has
// the owner the program gave it. Either way the dataset deletes the fields
// still in its list when it is destroyed, and a field deleted earlier leaves
// the list. Record buffers come from the descendant's AllocRecordBuffer and
// go back through its FreeRecordBuffer; because C++ does not dispatch to a
// descendant from a base destructor, every descendant closes the dataset
// (Close()) at the top of its own destructor.
//
// Threads: a dataset, its fields, data sources and links are used by one
// thread at a time; the framework takes no locks.

#include "platform/Classes.h"
#include "platform/DB.h"
#include "platform/DateUtils.h"
#include "platform/Variant.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtl {

class TDataSet;
class TDataSource;
class TDataLink;
class TField;

// ---------------------------------------------------------------------------
// Enumerations and small types.

enum TDataSetState {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening,
};

enum TDataEvent {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
    deFocusControl,
    deParentScroll,
    deConnectChange,
    deReconcileError,
    deDisabledStateChange,
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TResyncModeItem { rmExact, rmCenter };
using TResyncMode = TSet<TResyncModeItem, 2>;

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };

enum TLocateOption { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSet<TLocateOption, 2>;

enum TFilterOption { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = TSet<TFilterOption, 2>;

enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

enum TDataAction { daFail, daAbort, daRetry };

// A record buffer: bytes the descendant lays out as it likes.
using TRecordBuffer = std::uint8_t*;
// A bookmark: BookmarkSize bytes that the descendant fills; empty = none.
using TBookmark = std::vector<std::uint8_t>;

using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TDataSetErrorEvent =
    std::function<void(TDataSet* DataSet, EDatabaseError& E, TDataAction& Action)>;
using TFilterRecordEvent = std::function<void(TDataSet* DataSet, bool& Accept)>;
using TFieldNotifyEvent = std::function<void(TField* Sender)>;
using TDataChangeEvent = std::function<void(TObject* Sender, TField* Field)>;

// Raises EDatabaseError with Message; with a component, its name and ": "
// come first, as the class library reports it.
[[noreturn]] void DatabaseError(const std::string& message, TComponent* component = nullptr);

// True for the BLOB family (Blob, Memo, Graphic, FmtMemo, and the OLE and
// typed-binary kinds).
bool IsBlobType(TFieldType type);

// ---------------------------------------------------------------------------
// Fields.
//
// A field reads and writes its value through its dataset: GetData asks
// DataSet->GetFieldData(this, buffer) for the value in the field's native
// buffer format (DataSize bytes; below), SetData hands such a buffer to
// DataSet->SetFieldData(this, buffer), a null buffer meaning NULL. The
// accessors convert between the native format and the program's types;
// texts use the process-wide format settings (FormatSettings()). A
// conversion the field does not offer raises EDatabaseError
// "Cannot access field '<name>' as type <type>".
//
// Native formats (little-endian), equal to the stored field sizes:
//   String      Size + 1 bytes: the characters, zero-terminated
//   WideString  Size + 2 bytes: Size bytes of UTF-16 units, zero-terminated
//   SmallInt 2 (int16), Integer 4 (int32), Word 2 (uint16), AutoInc 4
//   (int32), LargeInt 8 (int64), Boolean 2 (first byte 0 = False; written
//   as 1 for True), Float and Currency 8 (double), BCD 8 (a currency: the
//   value x 10000 as int64), Date 8 (first 4 bytes: day number, 0001-01-01
//   being day 1), Time 8 (first 4 bytes: milliseconds since midnight),
//   DateTime 8 (double: day number x 86400000 + milliseconds), Bytes Size.
//   BLOB fields have no native buffer (DataSize 0); their values move
//   through DataSet->CreateBlobStream.

class TField : public TComponent {
public:
    explicit TField(TComponent* owner);
    ~TField() override;

    TDataSet* DataSet() const { return dataSet_; }
    // Moves the field into DataSet's field list (out of its former one);
    // the dataset must be closed.
    void SetDataSet(TDataSet* dataSet);

    const std::string& FieldName() const { return fieldName_; }
    void SetFieldName(const std::string& value);
    // 1-based position of the field's definition in FieldDefs, set by
    // BindFields; -1 for calculated and lookup fields, 0 while unbound.
    int FieldNo() const { return fieldNo_; }
    TFieldType DataType() const { return dataType_; }
    // Characters of a string, bytes of a wide string or bytes field; 0 for
    // the fixed-size types.
    int Size() const { return size_; }
    void SetSize(int value);
    // Bytes of the native buffer.
    virtual int DataSize() const { return 0; }
    TFieldKind FieldKind() const { return fieldKind_; }
    void SetFieldKind(TFieldKind value);
    bool Calculated() const { return fieldKind_ == fkCalculated; }
    // Place of a calculated or lookup field's value within the calculated
    // area of a record buffer (a presence byte and then DataSize bytes).
    int Offset() const { return offset_; }
    bool Required() const { return required_; }
    void SetRequired(bool value) { required_ = value; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) { readOnly_ = value; }
    bool Visible() const { return visible_; }
    void SetVisible(bool value) { visible_ = value; }
    const std::string& DisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
    void SetDisplayLabel(const std::string& value) { displayLabel_ = value; }
    const std::string& DisplayName() const { return DisplayLabel(); }
    // Position in the dataset's field list.
    int Index() const;
    bool IsBlob() const { return IsBlobType(dataType_); }
    // True when the field and its dataset allow a change now.
    bool CanModify() const;

    // The value of the current record.
    bool IsNull() const;
    virtual void Clear() { SetData(nullptr); }
    std::string AsString() const { return GetAsString(); }
    void SetAsString(const std::string& value) { SetAsStringImpl(value); }
    std::u16string AsWideString() const { return GetAsWideString(); }
    void SetAsWideString(const std::u16string& value) { SetAsWideStringImpl(value); }
    std::int32_t AsInteger() const { return GetAsInteger(); }
    void SetAsInteger(std::int32_t value) { SetAsIntegerImpl(value); }
    std::int64_t AsLargeInt() const { return GetAsLargeInt(); }
    void SetAsLargeInt(std::int64_t value) { SetAsLargeIntImpl(value); }
    double AsFloat() const { return GetAsFloat(); }
    void SetAsFloat(double value) { SetAsFloatImpl(value); }
    double AsCurrency() const { return GetAsFloat(); }
    void SetAsCurrency(double value) { SetAsFloatImpl(value); }
    TDateTime AsDateTime() const { return GetAsDateTime(); }
    void SetAsDateTime(TDateTime value) { SetAsDateTimeImpl(value); }
    bool AsBoolean() const { return GetAsBoolean(); }
    void SetAsBoolean(bool value) { SetAsBooleanImpl(value); }
    // Null for a field without a value.
    Variant AsVariant() const;
    void SetAsVariant(const Variant& value);
    Variant Value() const { return AsVariant(); }
    void SetValue(const Variant& value) { SetAsVariant(value); }
    // The text a control shows (the same as AsString here).
    std::string Text() const { return GetAsString(); }

    // Copies Source's value (NULL stays NULL); Source == nullptr clears.
    virtual void Assign(const TField* source);

    // Raw native-format access: GetData copies the value into Buffer (which
    // may be null to ask only whether there is one) and tells whether there
    // is a value; SetData stores Buffer (null = NULL). While OnValidate
    // runs, GetData reads the value being validated.
    bool GetData(void* buffer) const;
    void SetData(const void* buffer);

    // Called by the dataset's SetFieldData before a value is stored: runs
    // OnValidate with the new value readable through the field.
    void Validate(const void* buffer);
    TFieldNotifyEvent OnValidate;
    // Called after the field's value changed (the dataset's field-change event).
    TFieldNotifyEvent OnChange;
    void Change();

    // Framework hooks.
    void SetFieldNo(int value) { fieldNo_ = value; }
    void SetOffset(int value) { offset_ = value; }
    // Drops per-record state kept in the field (BLOB modification flags).
    virtual void FreeBuffers() {}

protected:
    TField(TComponent* owner, TFieldType type, int size);
    void SetDataType(TFieldType value) { dataType_ = value; }
    // Reading a value that is not there gives the type's neutral value.
    virtual std::string GetAsString() const;
    virtual std::u16string GetAsWideString() const;
    virtual std::int32_t GetAsInteger() const;
    virtual std::int64_t GetAsLargeInt() const;
    virtual double GetAsFloat() const;
    virtual TDateTime GetAsDateTime() const;
    virtual bool GetAsBoolean() const;
    virtual Variant GetAsVariant() const;
    virtual void SetAsStringImpl(const std::string& value);
    virtual void SetAsWideStringImpl(const std::u16string& value);
    virtual void SetAsIntegerImpl(std::int32_t value);
    virtual void SetAsLargeIntImpl(std::int64_t value);
    virtual void SetAsFloatImpl(double value);
    virtual void SetAsDateTimeImpl(TDateTime value);
    virtual void SetAsBooleanImpl(bool value);
    virtual void SetVarValue(const Variant& value);
    [[noreturn]] void AccessError(const char* typeName) const;
    void CheckInactive() const;

private:
    friend class TFields;
    friend class TDataSet;
    friend TField* CreateFieldOfType(TFieldType type, TComponent* owner);
    TDataSet* dataSet_ = nullptr;
    std::string fieldName_;
    std::string displayLabel_;
    TFieldType dataType_ = ftUnknown;
    int size_ = 0;
    int fieldNo_ = 0;
    int offset_ = 0;
    TFieldKind fieldKind_ = fkData;
    bool required_ = false;
    bool readOnly_ = false;
    bool visible_ = true;
    // While OnValidate runs: the value being validated.
    const void* validating_ = nullptr;
    bool inValidate_ = false;
};

// A text longer than Size is cut at the last whole UTF-8 character that
// fits (rtl::Utf8CutLength).
class TStringField : public TField {
public:
    explicit TStringField(TComponent* owner) : TField(owner, ftString, 20) {}
    int DataSize() const override { return Size() + 1; }

protected:
    std::string GetAsString() const override;
    std::int32_t GetAsInteger() const override;
    std::int64_t GetAsLargeInt() const override;
    double GetAsFloat() const override;
    TDateTime GetAsDateTime() const override;
    bool GetAsBoolean() const override;
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetAsIntegerImpl(std::int32_t value) override;
    void SetAsLargeIntImpl(std::int64_t value) override;
    void SetAsFloatImpl(double value) override;
    void SetAsDateTimeImpl(TDateTime value) override;
    void SetAsBooleanImpl(bool value) override;
    void SetVarValue(const Variant& value) override;
};

// Size counts bytes of UTF-16 text (two per character).
class TWideStringField : public TStringField {
public:
    explicit TWideStringField(TComponent* owner);
    int DataSize() const override { return Size() + 2; }

protected:
    std::string GetAsString() const override;
    std::u16string GetAsWideString() const override;
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetAsWideStringImpl(const std::u16string& value) override;
    void SetVarValue(const Variant& value) override;
};

// The integer family shares one 64-bit path; each class knows its width and
// range. A value outside the range raises ERangeError
// "<value> is not a valid value for field '<name>'. The allowed range is <min> to <max>".
class TNumericField : public TField {
protected:
    using TField::TField;
};

class TIntegerField : public TNumericField {
public:
    explicit TIntegerField(TComponent* owner) : TIntegerField(owner, ftInteger) {}
    int DataSize() const override { return 4; }

protected:
    TIntegerField(TComponent* owner, TFieldType type) : TNumericField(owner, type, 0) {}
    virtual std::int64_t MinValue() const { return INT32_MIN; }
    virtual std::int64_t MaxValue() const { return INT32_MAX; }
    // Reads and writes DataSize bytes as a signed or unsigned integer.
    virtual bool ReadInt(std::int64_t& value) const;
    virtual void WriteInt(std::int64_t value);

    std::string GetAsString() const override;
    std::int32_t GetAsInteger() const override;
    std::int64_t GetAsLargeInt() const override;
    double GetAsFloat() const override;
    bool GetAsBoolean() const override;
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetAsIntegerImpl(std::int32_t value) override { SetAsLargeIntImpl(value); }
    void SetAsLargeIntImpl(std::int64_t value) override;
    void SetAsFloatImpl(double value) override;
    void SetAsBooleanImpl(bool value) override { SetAsLargeIntImpl(value ? 1 : 0); }
    void SetVarValue(const Variant& value) override;
};

class TSmallintField : public TIntegerField {
public:
    explicit TSmallintField(TComponent* owner) : TIntegerField(owner, ftSmallint) {}
    int DataSize() const override { return 2; }

protected:
    std::int64_t MinValue() const override { return INT16_MIN; }
    std::int64_t MaxValue() const override { return INT16_MAX; }
};

class TWordField : public TIntegerField {
public:
    explicit TWordField(TComponent* owner) : TIntegerField(owner, ftWord) {}
    int DataSize() const override { return 2; }

protected:
    std::int64_t MinValue() const override { return 0; }
    std::int64_t MaxValue() const override { return UINT16_MAX; }
    bool ReadInt(std::int64_t& value) const override;
};

class TAutoIncField : public TIntegerField {
public:
    explicit TAutoIncField(TComponent* owner) : TIntegerField(owner, ftAutoInc) {}
};

class TLargeintField : public TIntegerField {
public:
    explicit TLargeintField(TComponent* owner) : TIntegerField(owner, ftLargeint) {}
    int DataSize() const override { return 8; }

protected:
    std::int64_t MinValue() const override { return INT64_MIN; }
    std::int64_t MaxValue() const override { return INT64_MAX; }
};

class TBooleanField : public TField {
public:
    explicit TBooleanField(TComponent* owner) : TField(owner, ftBoolean, 0) {}
    int DataSize() const override { return 2; }

protected:
    std::string GetAsString() const override;
    bool GetAsBoolean() const override;
    std::int32_t GetAsInteger() const override { return GetAsBoolean() ? 1 : 0; }
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetAsBooleanImpl(bool value) override;
    void SetAsIntegerImpl(std::int32_t value) override { SetAsBooleanImpl(value != 0); }
    void SetVarValue(const Variant& value) override;
};

class TFloatField : public TNumericField {
public:
    explicit TFloatField(TComponent* owner) : TFloatField(owner, ftFloat) {}
    int DataSize() const override { return 8; }

protected:
    TFloatField(TComponent* owner, TFieldType type) : TNumericField(owner, type, 0) {}
    virtual bool ReadFloat(double& value) const;
    virtual void WriteFloat(double value);

    std::string GetAsString() const override;
    std::int32_t GetAsInteger() const override;
    std::int64_t GetAsLargeInt() const override;
    double GetAsFloat() const override;
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetAsIntegerImpl(std::int32_t value) override { WriteFloat(value); }
    void SetAsLargeIntImpl(std::int64_t value) override { WriteFloat(static_cast<double>(value)); }
    void SetAsFloatImpl(double value) override { WriteFloat(value); }
    void SetVarValue(const Variant& value) override;
};

class TCurrencyField : public TFloatField {
public:
    explicit TCurrencyField(TComponent* owner) : TFloatField(owner, ftCurrency) {}

protected:
    Variant GetAsVariant() const override;
};

// A fixed-point value with four decimals, held as value x 10000 in 8 bytes.
class TBCDField : public TFloatField {
public:
    explicit TBCDField(TComponent* owner) : TFloatField(owner, ftBCD) {}

protected:
    bool ReadFloat(double& value) const override;
    void WriteFloat(double value) override;
    Variant GetAsVariant() const override;
};

class TDateTimeField : public TField {
public:
    explicit TDateTimeField(TComponent* owner) : TDateTimeField(owner, ftDateTime) {}
    int DataSize() const override { return 8; }

protected:
    TDateTimeField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
    bool ReadDateTime(TDateTime& value) const;
    void WriteDateTime(TDateTime value);
    std::string GetAsString() const override;
    TDateTime GetAsDateTime() const override;
    double GetAsFloat() const override { return GetAsDateTime(); }
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetAsDateTimeImpl(TDateTime value) override { WriteDateTime(value); }
    void SetAsFloatImpl(double value) override { WriteDateTime(value); }
    void SetVarValue(const Variant& value) override;
};

class TDateField : public TDateTimeField {
public:
    explicit TDateField(TComponent* owner) : TDateTimeField(owner, ftDate) {}
};

class TTimeField : public TDateTimeField {
public:
    explicit TTimeField(TComponent* owner) : TDateTimeField(owner, ftTime) {}
};

// Raw bytes; AsString gives them as they are, AsVariant as a byte array.
class TBytesField : public TField {
public:
    explicit TBytesField(TComponent* owner) : TField(owner, ftBytes, 16) {}
    int DataSize() const override { return Size(); }

protected:
    std::string GetAsString() const override;
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetVarValue(const Variant& value) override;
};

// The BLOB family. Values move through the dataset's BLOB streams:
// reading opens one for bmRead, writing one for bmWrite. Modified is set by
// the dataset's stream when it was written and cleared with the record.
class TBlobField : public TField {
public:
    explicit TBlobField(TComponent* owner) : TBlobField(owner, ftBlob) {}
    int DataSize() const override { return 0; }

    bool Modified() const { return modified_; }
    void SetModified(bool value) { modified_ = value; }
    // Replaces the value by Stream's whole contents (from its start).
    void LoadFromStream(TStream& stream);
    // Writes the whole value to Stream at its position.
    void SaveToStream(TStream& stream) const;
    // Bytes of the value.
    std::int64_t BlobSize() const;
    void Assign(const TField* source) override;
    // Empties the value (through a stream opened for writing).
    void Clear() override;
    void FreeBuffers() override { modified_ = false; }

protected:
    TBlobField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
    std::string GetAsString() const override;
    Variant GetAsVariant() const override;
    void SetAsStringImpl(const std::string& value) override;
    void SetVarValue(const Variant& value) override;

private:
    bool modified_ = false;
};

class TMemoField : public TBlobField {
public:
    explicit TMemoField(TComponent* owner) : TBlobField(owner, ftMemo) {}
};

class TGraphicField : public TBlobField {
public:
    explicit TGraphicField(TComponent* owner) : TBlobField(owner, ftGraphic) {}
};

class TFmtMemoField : public TBlobField {
public:
    explicit TFmtMemoField(TComponent* owner) : TBlobField(owner, ftFmtMemo) {}
};

// A new field of the class that serves Type (owned by Owner), or nullptr
// for a type without one.
TField* CreateFieldOfType(TFieldType type, TComponent* owner);

// ---------------------------------------------------------------------------
// TFields: a dataset's fields in order. The list does not own the fields;
// TDataSet deletes them.

class TFields {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    // An index outside the list raises EListError.
    TField* Fields(int index) const;
    TField* operator[](int index) const { return Fields(index); }
    // ASCII case ignored; nullptr when there is none.
    TField* FindField(const std::string& name) const;
    // EDatabaseError "Field '<name>' not found" when there is none.
    TField* FieldByName(const std::string& name) const;
    int IndexOf(const TField* field) const;

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    friend class TDataSet;
    friend class TField;
    std::vector<TField*> items_;
};

// ---------------------------------------------------------------------------
// TDataSet.

class TDataSet : public TComponent {
public:
    explicit TDataSet(TComponent* owner);
    ~TDataSet() override;

    // --- Opening and closing ---------------------------------------------
    bool Active() const { return state_ != dsInactive; }
    // Opening: BeforeOpen, OpenCursor (which decides DefaultFields and calls
    // InternalOpen), the first records are fetched, state browse, AfterOpen
    // and, when not empty, AfterScroll. An open that fails sets the state to
    // inactive and calls CloseCursor before the error passes on.
    // Closing: BeforeClose, state inactive, CloseCursor (InternalClose),
    // AfterClose. While the component is being read, only the wish is kept
    // and Loaded applies it; an open that Loaded starts raises its error,
    // except while the component is designed: then the error goes to
    // InternalHandleException (called inside the catch block).
    void SetActive(bool value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    void Loaded() override;

    TDataSetState State() const { return state_; }
    bool Modified() const { return modified_; }

    // --- Fields -------------------------------------------------------------
    TFieldDefs& FieldDefs() { return fieldDefs_; }
    const TFieldDefs& FieldDefs() const { return fieldDefs_; }
    TFields& Fields() { return fields_; }
    const TFields& Fields() const { return fields_; }
    int FieldCount() const { return fields_.Count(); }
    TField* FindField(const std::string& name) const { return fields_.FindField(name); }
    TField* FieldByName(const std::string& name) const { return fields_.FieldByName(name); }
    // The fields named in Names (separated by ";" or ","), in that order;
    // an unknown name raises the FieldByName error.
    void GetFieldList(TList<TField>& list, const std::string& names) const;
    // The value of the named field(s): several names give a variant array.
    Variant FieldValues(const std::string& names) const;
    void SetFieldValues(const std::string& names, const Variant& value);
    // True when the fields were made by CreateFields at the last open.
    bool DefaultFields() const { return defaultFields_; }
    // Bytes of the calculated area of a record buffer (presence byte +
    // DataSize per calculated or lookup field), known after BindFields.
    int CalcFieldsSize() const { return calcFieldsSize_; }
    int BlobFieldCount() const { return blobFieldCount_; }
    // Field definitions brought up to date (InternalInitFieldDefs) when the
    // dataset is closed.
    void UpdateFieldDefs();

    // --- Navigation ---------------------------------------------------------
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    // Moves Distance records (negative: backwards); the number moved.
    int MoveBy(int distance);
    bool Eof() const { return eof_; }
    bool Bof() const { return bof_; }
    bool IsEmpty() const { return recordCount_ == 0; }
    int RecordCount() { CheckActive(); return GetRecordCount(); }
    int RecNo() { return GetRecNo(); }
    // Moves to the record with that 1-based number (the base does nothing).
    virtual void SetRecNo(int) {}
    int RecordSize() { return GetRecordSize(); }
    bool CanModify() { return GetCanModify(); }
    bool Found() const { return found_; }
    bool FindFirst() { return FindRecord(true, true); }
    bool FindLast() { return FindRecord(true, false); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }
    // The record buffers are fetched again around the cursor's record.
    void Resync(TResyncMode mode);
    void Refresh();

    // --- Bookmarks ----------------------------------------------------------
    bool BookmarkAvailable();
    // The active record's bookmark, or an empty one when none is available.
    TBookmark GetBookmark();
    // Goes to the bookmarked record (an empty bookmark does nothing).
    void GotoBookmark(const TBookmark& bookmark);
    TBookmark Bookmark() { return GetBookmark(); }
    void SetBookmark(const TBookmark& bookmark) { GotoBookmark(bookmark); }
    void FreeBookmark(TBookmark& bookmark) { bookmark.clear(); }
    virtual bool BookmarkValid(const TBookmark& bookmark);
    // Negative, 0 or positive; an empty bookmark orders after any other.
    virtual int CompareBookmarks(const TBookmark& bookmark1, const TBookmark& bookmark2);
    int BookmarkSize() const { return bookmarkSize_; }

    // --- Editing ------------------------------------------------------------
    void Append();
    void Insert();
    void Edit();
    virtual void Post();
    void Cancel();
    void Delete();
    // Sends the pending control edits to the fields (update-record event);
    // raises "Dataset not in edit or insert mode" outside those states.
    void UpdateRecord();
    void CheckBrowseMode();
    void CheckActive() const;
    void CheckInactive() const;

    // --- Searching ----------------------------------------------------------
    virtual bool Locate(const std::string& keyFields, const Variant& keyValues,
                        TLocateOptions options);
    virtual Variant Lookup(const std::string& keyFields, const Variant& keyValues,
                           const std::string& resultFields);

    // --- BLOBs ---------------------------------------------------------------
    // A stream on Field's value for the active record, owned by the caller.
    virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);

    // --- Filtering -----------------------------------------------------------
    const std::string& Filter() const { return filterText_; }
    void SetFilter(const std::string& value) { SetFilterText(value); }
    bool Filtered() const { return filtered_; }
    // On an open dataset the pending edit is posted first.
    virtual void SetFiltered(bool value);
    TFilterOptions FilterOptions() const { return filterOptions_; }
    virtual void SetFilterOptions(TFilterOptions value);

    // --- Controls and links -------------------------------------------------
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ != 0; }
    // True when DataSource is linked back to this dataset through its chain
    // of masters (so that making it this dataset's master would close a circle).
    bool IsLinkedTo(TDataSource* dataSource) const;
    TDataSource* DataSource() { return GetDataSource(); }
    // The datasets that are details of this one through detail data links.
    void GetDetailDataSets(TList<TDataSet>& list) const;
    virtual void GetDetailLinkFields(TList<TField>& masterFields, TList<TField>& detailFields);

    bool AutoCalcFields() const { return autoCalcFields_; }
    void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }

    // --- Events -------------------------------------------------------------
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeRefresh, AfterRefresh;
    TDataSetNotifyEvent BeforeScroll, AfterScroll;
    TDataSetNotifyEvent OnNewRecord, OnCalcFields;
    TFilterRecordEvent OnFilterRecord;
    TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

    // --- Field data (called by TField) ---------------------------------------
    // The value of Field in the record the state names, in the native
    // format; Buffer may be null. True when there is a value.
    virtual bool GetFieldData(TField* field, void* buffer) = 0;
    // Stores a value (null Buffer = NULL) and sends the field-change event.
    virtual void SetFieldData(TField* field, const void* buffer) = 0;
    // Converts between a field's native buffer and the program's value for
    // the types that need it; the base knows WideString: with ToNative,
    // Source is a std::u16string and Dest the native buffer (the text cut to
    // DataSize - 2 bytes and zero-terminated); otherwise the reverse. Other
    // types are copied (DataSize bytes).
    virtual void DataConvert(TField* field, const void* source, void* dest, bool toNative);
    virtual void CloseBlob(TField* field);

    // Sends Event to the data sources and their links (unless controls are
    // disabled) and keeps the dataset's own bookkeeping: a field change of a
    // data field sets Modified and recalculates the calculated fields when
    // AutoCalcFields is set.
    virtual void DataEvent(TDataEvent event, std::intptr_t info);
    void FieldChanged(TField* field) { DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field)); }

    // --- Buffer window (public for tests and for data links) ------------------
    int BufferCount() const { return bufferCount_; }
    int ActiveRecord() const { return activeRecord_; }
    int CurrentRecord() const { return currentRecord_; }
    // Records held in the window.
    int WindowRecordCount() const { return recordCount_; }
    // The active record's buffer; nullptr while the dataset has no buffers.
    TRecordBuffer ActiveBuffer() const;
    // The buffer whose calculated fields are being computed.
    TRecordBuffer CalcBuffer() const { return calcBuffer_; }
    TRecordBuffer Buffers(int index) const;

protected:
    // --- Operations a descendant implements ----------------------------------
    virtual TRecordBuffer AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
    virtual void GetBookmarkData(TRecordBuffer buffer, void* data) = 0;
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
    virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode getMode, bool doCheck) = 0;
    virtual int GetRecordSize() = 0;
    virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
    virtual void InternalClose() = 0;
    virtual void InternalDelete() = 0;
    virtual void InternalFirst() = 0;
    virtual void InternalGotoBookmark(const void* bookmark) = 0;
    virtual void InternalHandleException() = 0;
    virtual void InternalInitFieldDefs() = 0;
    virtual void InternalLast() = 0;
    virtual void InternalOpen() = 0;
    virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
    virtual bool IsCursorOpen() = 0;
    virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) = 0;
    virtual void SetBookmarkData(TRecordBuffer buffer, const void* data) = 0;

    // --- Operations with a default -------------------------------------------
    virtual void InternalInitRecord(TRecordBuffer) {}
    virtual void InternalInsert() {}
    virtual void InternalEdit() {}
    virtual void InternalCancel() {}
    virtual void InternalRefresh() {}
    // Checks the required data fields (EDatabaseError
    // "Field '<name>' must have a value"); descendants call it first.
    virtual void InternalPost();
    virtual void ClearCalcFields(TRecordBuffer) {}
    virtual bool GetCanModify() { return true; }
    virtual int GetRecordCount() { return -1; }
    virtual int GetRecNo() { return -1; }
    virtual bool FindRecord(bool restart, bool goForward);
    virtual TDataSource* GetDataSource() { return nullptr; }
    virtual bool GetIsIndexField(TField*) { return false; }
    virtual void UpdateIndexDefs() {}
    virtual void SetFilterText(const std::string& value);
    virtual void OpenCursor(bool infoQuery);
    virtual void CloseCursor();
    virtual void InitRecord(TRecordBuffer buffer);
    virtual void CreateFields();
    virtual void DestroyFields();
    // Binding: data fields get FieldNo = the 1-based position of their
    // definition in FieldDefs (a field without one raises the FieldByName
    // error, a type that does not fit raises "Type mismatch for field ..."),
    // calculated and lookup fields get FieldNo -1 and their Offset in the
    // calculated area. Unbinding sets every FieldNo to 0.
    virtual void BindFields(bool binding);
    virtual void CalculateFields(TRecordBuffer buffer);

    virtual void DoBeforeOpen() { Fire(BeforeOpen); }
    virtual void DoAfterOpen() { Fire(AfterOpen); }
    virtual void DoBeforeClose() { Fire(BeforeClose); }
    virtual void DoAfterClose() { Fire(AfterClose); }
    virtual void DoBeforeInsert() { Fire(BeforeInsert); }
    virtual void DoAfterInsert() { Fire(AfterInsert); }
    virtual void DoBeforeEdit() { Fire(BeforeEdit); }
    virtual void DoAfterEdit() { Fire(AfterEdit); }
    virtual void DoBeforePost() { Fire(BeforePost); }
    virtual void DoAfterPost() { Fire(AfterPost); }
    virtual void DoBeforeCancel() { Fire(BeforeCancel); }
    virtual void DoAfterCancel() { Fire(AfterCancel); }
    virtual void DoBeforeDelete() { Fire(BeforeDelete); }
    virtual void DoAfterDelete() { Fire(AfterDelete); }
    virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
    virtual void DoAfterRefresh() { Fire(AfterRefresh); }
    virtual void DoBeforeScroll() { Fire(BeforeScroll); }
    virtual void DoAfterScroll() { Fire(AfterScroll); }
    virtual void DoOnNewRecord() { Fire(OnNewRecord); }
    virtual void DoOnCalcFields() { Fire(OnCalcFields); }

    // --- Framework services for descendants -----------------------------------
    void SetState(TDataSetState value);
    // Switches to a passing state (calculating, filtering...) without events;
    // returns the former state for RestoreState. Controls stay quiet meanwhile.
    TDataSetState SetTempState(TDataSetState value);
    void RestoreState(TDataSetState value);
    void SetModified(bool value) { modified_ = value; }
    void SetFound(bool value) { found_ = value; }
    void SetBookmarkSize(int value) { bookmarkSize_ = value; }
    void CheckCanModify();
    // Runs the calculated fields of Buffer (OnCalcFields in the calculating
    // state) when the dataset has any.
    void GetCalcFields(TRecordBuffer buffer);
    void ClearBuffers();
    void ActivateBuffers();
    void CursorPosChanged() { currentRecord_ = -1; }
    void UpdateCursorPos();
    void SetCurrentRecord(int index);
    bool GetNextRecord();
    bool GetPriorRecord();
    int GetNextRecords();
    int GetPriorRecords();
    // Resizes the window to the largest BufferCount of the data links.
    void UpdateBufferCount();
    virtual void SetBufferCount(int value);
    void FreeFieldBuffers();
    bool InternalOpenComplete() const { return internalOpenComplete_; }

private:
    friend class TField;
    friend class TDataSource;
    friend class TDataLink;

    void Fire(const TDataSetNotifyEvent& event) {
        if (event) event(this);
    }
    void DoInternalOpen();
    void OpenCursorComplete();
    void BeginInsertAppend();
    void EndInsertAppend();
    void CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& errorEvent);
    void MoveBuffer(int curIndex, int newIndex);
    void SetBufListSize(int value);
    void AddDataSource(TDataSource* source);
    void RemoveDataSource(TDataSource* source);
    void DeleteAllFields();
    void AddField(TField* field);
    void RemoveField(TField* field);
    // Delete wraps InternalDelete with the cursor brought to the active record.
    void DeleteOperation();

    TDataSetState state_ = dsInactive;
    TDataSetState disableState_ = dsInactive;
    TDataEvent enableEvent_ = deDataSetChange;
    int disableCount_ = 0;
    bool modified_ = false;
    bool bof_ = true;
    bool eof_ = true;
    bool found_ = false;
    bool defaultFields_ = false;
    bool internalOpenComplete_ = false;
    bool streamedActive_ = false;
    bool autoCalcFields_ = true;
    bool filtered_ = false;
    std::string filterText_;
    TFilterOptions filterOptions_;
    int bookmarkSize_ = 0;
    int calcFieldsSize_ = 0;
    int blobFieldCount_ = 0;

    std::vector<TRecordBuffer> buffers_;  // BufferCount + 1 once open
    int bufferCount_ = 0;
    int recordCount_ = 0;
    int activeRecord_ = 0;
    int currentRecord_ = -1;
    TRecordBuffer calcBuffer_ = nullptr;

    TFieldDefs fieldDefs_;
    TFields fields_;
    std::vector<TDataSource*> dataSources_;
};

// ---------------------------------------------------------------------------
// TDataSource: joins a dataset to the data links (controls, detail
// datasets) that follow it. Destroying either side unhooks the other.

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* owner);
    ~TDataSource() override;

    TDataSet* DataSet() const { return dataSet_; }
    // A dataset linked back to this source raises EDatabaseError
    // "Circular datalinks are not allowed".
    void SetDataSet(TDataSet* value);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    bool AutoEdit() const { return autoEdit_; }
    void SetAutoEdit(bool value) { autoEdit_ = value; }
    // The dataset's state, dsInactive without an enabled dataset.
    TDataSetState State() const { return state_; }
    // Puts the dataset into edit mode when AutoEdit allows it.
    void Edit();
    // True when DataSet's chain of master sources reaches this source.
    bool IsLinkedTo(TDataSet* dataSet) const;

    int DataLinkCount() const { return static_cast<int>(links_.size()); }
    TDataLink* DataLinks(int index) const { return links_.at(static_cast<std::size_t>(index)); }

    TNotifyEvent OnStateChange;
    TDataChangeEvent OnDataChange;
    TNotifyEvent OnUpdateData;

private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent event, std::intptr_t info);
    void NotifyDataLinks(TDataEvent event, std::intptr_t info);
    void SetState(TDataSetState value);
    void UpdateState();
    void AddDataLink(TDataLink* link);
    void RemoveDataLink(TDataLink* link);

    TDataSet* dataSet_ = nullptr;
    bool enabled_ = true;
    bool autoEdit_ = true;
    TDataSetState state_ = dsInactive;
    std::vector<TDataLink*> links_;
};

// ---------------------------------------------------------------------------
// TDataLink: one follower of a data source. Descendants override the
// notifications they care about.

class TDataLink : public TObject {
public:
    TDataLink() = default;
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;
    ~TDataLink() override;

    TDataSource* DataSource() const { return dataSource_; }
    void SetDataSource(TDataSource* value);
    // When set, SetDataSource raises EDatabaseError "DataSource cannot be changed".
    bool DataSourceFixed() const { return dataSourceFixed_; }
    void SetDataSourceFixed(bool value) { dataSourceFixed_ = value; }
    TDataSet* DataSet() const;
    // The source is enabled and its dataset open.
    bool Active() const { return active_; }
    bool Editing() const { return editing_; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);

    // Records the link shows at once (a grid shows many); the dataset's
    // window is at least as large as the largest of its links.
    int BufferCount() const { return bufferCount_; }
    void SetBufferCount(int value);
    // The link's record within its part of the window, and how many it holds.
    int ActiveRecord() const;
    int RecordCount() const;

    // Asks the dataset to edit (through the source's AutoEdit); true when
    // the link is editing afterwards.
    bool Edit();
    // Lets the link write its pending changes (UpdateData).
    void UpdateRecord();

protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField*) {}
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField*) {}
    virtual void UpdateData() {}

private:
    friend class TDataSource;
    friend class TDataSet;
    void DataEvent(TDataEvent event, std::intptr_t info);
    void SetActive(bool value);
    void SetEditing(bool value);
    void UpdateState();
    void UpdateRange();

    TDataSource* dataSource_ = nullptr;
    bool dataSourceFixed_ = false;
    bool active_ = false;
    bool editing_ = false;
    bool readOnly_ = false;
    bool updating_ = false;
    int bufferCount_ = 1;
    int firstRecord_ = 0;
};

// A data link by which a detail dataset follows its master.
class TDetailDataLink : public TDataLink {
public:
    virtual TDataSet* GetDetailDataSet() { return nullptr; }
};

}  // namespace rtl
