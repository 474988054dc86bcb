/*
 * Keeps a small window of record buffers over a descendant's cursor, and passes state and data
 * changes from dataset to data sources to links. The buffer list has one spare buffer beyond the
 * window: fetches read into it, and MoveBuffer rotates it into place. Navigation, editing and
 * Resync share the counters recordCount_, activeRecord_ and currentRecord_, which must change
 * together with the buffers. Public operations first settle a pending edit through
 * CheckBrowseMode, then call the descendant's Internal methods and finally send a data event.
 * Links size the window: the largest buffer count among them decides it.
 */
#include "platform/DataSet.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <cstring>

namespace rtl {

namespace {

// dsSetKey counts as well, since field values are entered in that state too. UpdateRecord and the
// links' editing flag both rest on this test.
bool InEditModes(TDataSetState s) { return s == dsEdit || s == dsInsert || s == dsSetKey; }

// Field names of a list separated by ";" or ",", blanks around each dropped.
std::vector<std::string> SplitFieldNames(const std::string& names) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        std::size_t b = cur.find_first_not_of(' ');
        std::size_t e = cur.find_last_not_of(' ');
        // Blank pieces add nothing, so " Last Name ; ;City" gives "Last Name" and "City". Blanks
        // inside a name are kept, and characters other than the space are not trimmed.
        if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char c : names) {
        if (c == ';' || c == ',') flush();
        else cur += c;
    }
    flush();
    return out;
}

// Integer and auto-increment fields can serve each other's definitions,
// and so can the two fixed-length string kinds.
bool TypesFit(TFieldType field, TFieldType def) {
    if (field == def) return true;
    auto intKind = [](TFieldType t) { return t == ftInteger || t == ftAutoInc; };
    auto strKind = [](TFieldType t) { return t == ftString || t == ftFixedChar; };
    // BLOB kinds may stand in for one another as well, for instance a memo field over a graphic
    // definition.
    auto blobKind = [](TFieldType t) { return IsBlobType(t); };
    return (intKind(field) && intKind(def)) || (strKind(field) && strKind(def)) ||
           (blobKind(field) && blobKind(def));
}

const char* FieldTypeName(TFieldType t) {
    // Indexed by the type's numeric value, so the order must follow TFieldType with ftLargeint
    // last.
    static const char* const names[] = {
        "Unknown", "String", "SmallInt", "Integer", "Word", "Boolean", "Float", "Currency",
        "BCD", "Date", "Time", "DateTime", "Bytes", "VarBytes", "AutoInc", "Blob", "Memo",
        "Graphic", "FmtMemo", "ParadoxOle", "DBaseOle", "TypedBinary", "Cursor", "FixedChar",
        "WideString", "Largeint"};
    return t <= ftLargeint ? names[t] : "Unknown";
}

}  // namespace

// Does not return: both ways end in EDatabaseError. Callers rely on that and use a looked-up field
// or index right after the check without another test.
void DatabaseError(const std::string& message, TComponent* component) {
    if (component != nullptr && !component->Name().empty())
        throw EDatabaseError(component->Name() + ": " + message);
    throw EDatabaseError(message);
}

bool IsBlobType(TFieldType type) {
    return type == ftBlob || type == ftMemo || type == ftGraphic || type == ftFmtMemo ||
           type == ftParadoxOle || type == ftDBaseOle || type == ftTypedBinary;
}

// ---------------------------------------------------------------------------
// TFields

TField* TFields::Fields(int index) const {
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
    return items_[static_cast<std::size_t>(index)];
}

TField* TFields::FindField(const std::string& name) const {
    for (TField* f : items_)
        if (SameText(f->FieldName(), name)) return f;
    return nullptr;
}

TField* TFields::FieldByName(const std::string& name) const {
    TField* f = FindField(name);
    if (f == nullptr) DatabaseError("Field '" + name + "' not found");
    return f;
}

int TFields::IndexOf(const TField* field) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i] == field) return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------
// TDataSet: construction and fields

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
    // Marks the component as being destroyed first. RemoveDataSource tests this mark and then
    // leaves the buffer count alone, so no buffers are fetched or allocated for a half-destroyed
    // dataset.
    Destroying();
    // A descendant closes the dataset in its own destructor; what is left
    // here cannot reach the descendant's buffer release any more.
    state_ = dsInactive;
    buffers_.clear();
    while (!dataSources_.empty()) RemoveDataSource(dataSources_.back());
    DeleteAllFields();
}

void TDataSet::AddField(TField* field) {
    fields_.items_.push_back(field);
    field->dataSet_ = this;
}

void TDataSet::RemoveField(TField* field) {
    auto& v = fields_.items_;
    v.erase(std::remove(v.begin(), v.end(), field), v.end());
    field->dataSet_ = nullptr;
}

// The loop ends only if deleting a field also takes it out of this list, as RemoveField does. A
// field that stayed listed would be deleted twice.
void TDataSet::DeleteAllFields() {
    while (!fields_.items_.empty()) delete fields_.items_.back();
}

void TDataSet::CreateFields() {
    for (int i = 0; i < fieldDefs_.Count(); ++i) {
        const TFieldDef& def = fieldDefs_[i];
        TField* f = CreateFieldOfType(def.DataType(), this);
        if (f == nullptr) continue;  // a type no field class serves stays hidden
        try {
            f->SetFieldName(def.Name());
            // Just these types take their length from the definition; for the others the size is
            // left as the field class set it.
            if (def.DataType() == ftString || def.DataType() == ftFixedChar ||
                def.DataType() == ftWideString || def.DataType() == ftBytes)
                f->SetSize(def.Size());
            f->SetRequired(def.Required());
            // The field is attached after its name, size and required flag are set. If a step
            // fails, this field is deleted and the error goes on, while fields made in earlier
            // rounds stay.
            f->SetDataSet(this);
        } catch (...) {
            delete f;
            throw;
        }
    }
}

void TDataSet::DestroyFields() { DeleteAllFields(); }

// Ties fields to the definitions and lays out the space for calculated values. A field number is
// the definition's index plus 1 for stored fields, -1 for calculated and lookup fields and 0 when
// unbound. Unbinding also leaves calcFieldsSize_ at 0, which turns GetCalcFields into a no-op.
void TDataSet::BindFields(bool binding) {
    calcFieldsSize_ = 0;
    blobFieldCount_ = 0;
    int position = -1;
    for (TField* f : fields_) {
        ++position;
        if (!binding) {
            f->SetFieldNo(0);
            continue;
        }
        if (f->FieldKind() == fkCalculated || f->FieldKind() == fkLookup) {
            f->SetFieldNo(-1);
            f->SetOffset(calcFieldsSize_);
            // Each such field takes its data size plus one byte. Two fields of 4 and 8 bytes get
            // offsets 0 and 5, for a total of 14.
            calcFieldsSize_ += f->DataSize() + 1;
        } else {
            // Default fields stand where their definitions do.
            int i = fieldDefs_.IndexOf(f->FieldName(), position);
            if (i < 0) DatabaseError("Field '" + f->DisplayName() + "' not found", this);
            const TFieldDef& def = fieldDefs_[i];
            if (!TypesFit(f->DataType(), def.DataType()))
                DatabaseError("Type mismatch for field '" + f->DisplayName() + "', expecting: " +
                                  FieldTypeName(f->DataType()) + " actual: " +
                                  FieldTypeName(def.DataType()),
                              this);
            // The buffer a field reads into must match what the dataset writes.
            if (def.DataType() == ftString || def.DataType() == ftFixedChar ||
                def.DataType() == ftWideString || def.DataType() == ftBytes)
                f->size_ = def.Size();
            f->SetFieldNo(i + 1);
        }
        if (f->IsBlob()) ++blobFieldCount_;
    }
}

// Fields are added to what the list already holds, in the order named. An unknown name raises,
// with the earlier ones already added.
void TDataSet::GetFieldList(TList<TField>& list, const std::string& names) const {
    for (const std::string& n : SplitFieldNames(names)) list.Add(FieldByName(n));
}

Variant TDataSet::FieldValues(const std::string& names) const {
    TList<TField> list;
    GetFieldList(list, names);
    // One name gives the plain value, while several give an array in the order of the names. The
    // caller must expect both shapes.
    if (list.Count() == 1) return list[0]->AsVariant();
    std::vector<Variant> values;
    for (TField* f : list) values.push_back(f->AsVariant());
    return Variant::Array(std::move(values));
}

void TDataSet::SetFieldValues(const std::string& names, const Variant& value) {
    TList<TField> list;
    GetFieldList(list, names);
    // A byte array is one value, such as BLOB contents, and goes whole into a single field. Any
    // other array is taken apart below even for one field, so [5] stores 5. With several fields
    // the value needs an element for each.
    if (list.Count() == 1 && !(value.IsArray() && value.VType() != (varArray | varByte))) {
        list[0]->SetAsVariant(value);
        return;
    }
    for (int i = 0; i < list.Count(); ++i) list[i]->SetAsVariant(value[i]);
}

void TDataSet::UpdateFieldDefs() {
    if (Active()) {
        InternalInitFieldDefs();
        return;
    }
    // On a closed dataset this reads the definitions without a full open. The state stays
    // inactive, and CloseCursor releases what the descendant may have opened.
    OpenCursor(true);
    CloseCursor();
}

// ---------------------------------------------------------------------------
// Opening and closing

void TDataSet::SetActive(bool value) {
    // While the component is being read from a stream, the wish to open is just noted. Loaded acts
    // on it later, when the other properties have their values.
    if (ComponentState().Contains(csReading)) {
        streamedActive_ = value;
        return;
    }
    if (Active() == value) return;
    if (value) {
        DoBeforeOpen();
        try {
            OpenCursor(false);
            // The after-open and after-scroll events run inside this call, so an error in one of
            // their handlers closes the dataset again.
            OpenCursorComplete();
        } catch (...) {
            // Whatever the open reached is undone; the first error is the one reported.
            try {
                SetState(dsInactive);
            } catch (...) {
                state_ = dsInactive;
            }
            try {
                CloseCursor();
            } catch (...) {
            }
            throw;
        }
        return;
    }
    bool destroying = ComponentState().Contains(csDestroying);
    if (!destroying) DoBeforeClose();
    // The state changes before the buffers go. Unless controls are disabled, the links turn
    // inactive here and no longer look at records when CloseCursor frees them.
    SetState(dsInactive);
    CloseCursor();
    if (!destroying) DoAfterClose();
}

void TDataSet::Loaded() {
    TComponent::Loaded();
    if (streamedActive_) {
        streamedActive_ = false;
        try {
            SetActive(true);
        } catch (...) {
            // While a form is designed, the rest of it still loads: the
            // error is shown instead of raised.
            if (!ComponentState().Contains(csDesigning)) throw;
            InternalHandleException();
        }
    }
}

// With infoQuery just the field definitions are read. In the dsOpening state nothing happens yet;
// the open is then carried out by OpenCursorComplete.
void TDataSet::OpenCursor(bool infoQuery) {
    if (infoQuery) InternalInitFieldDefs();
    else if (state_ != dsOpening) DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
    // Noted before InternalOpen, which may create fields and change the count. True means that no
    // fields had been set up beforehand.
    defaultFields_ = FieldCount() == 0;
    InternalOpen();
    internalOpenComplete_ = true;
    // Must follow the flag above, since it returns at once while the open is incomplete. It
    // allocates the window and fetches the first records, which clears bof_; hence the line after
    // it.
    UpdateBufferCount();
    bof_ = true;
}

void TDataSet::OpenCursorComplete() {
    if (state_ == dsOpening) DoInternalOpen();
    if (!internalOpenComplete_) {
        SetState(dsInactive);
        CloseCursor();
        return;
    }
    SetState(dsBrowse);
    DoAfterOpen();
    if (!IsEmpty()) DoAfterScroll();
}

// Undoes an open, also one that failed half-way. The counters are reset before the buffers are
// freed, and the buffers are freed before InternalClose. A bufferCount_ of 0 makes the next open
// allocate and fill the window anew.
void TDataSet::CloseCursor() {
    internalOpenComplete_ = false;
    FreeFieldBuffers();
    ClearBuffers();
    SetBufListSize(0);
    InternalClose();
    bufferCount_ = 0;
    defaultFields_ = false;
}

void TDataSet::CheckActive() const {
    if (state_ == dsInactive) DatabaseError("Cannot perform this operation on a closed dataset", const_cast<TDataSet*>(this));
}

void TDataSet::CheckInactive() const {
    if (state_ != dsInactive) DatabaseError("Cannot perform this operation on an open dataset", const_cast<TDataSet*>(this));
}

void TDataSet::CheckCanModify() {
    if (!GetCanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

// ---------------------------------------------------------------------------
// State and events

void TDataSet::SetState(TDataSetState value) {
    if (state_ == value) return;
    state_ = value;
    // A new state starts without changes, so the modified flag describes just the edit that is
    // under way.
    modified_ = false;
    DataEvent(deUpdateState, 0);
}

// Switches the state without an event and holds back the sources through the disable count. Each
// call needs a RestoreState with the returned state, on the error path too, or the controls stay
// disabled.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
    TDataSetState old = state_;
    state_ = value;
    ++disableCount_;
    return old;
}

void TDataSet::RestoreState(TDataSetState value) {
    state_ = value;
    if (disableCount_ > 0) --disableCount_;
}

void TDataSet::DisableControls() {
    // Only the outermost call records the state; nested calls raise the count. EnableControls
    // compares with this record when the count is back at 0.
    if (disableCount_ == 0) {
        disableState_ = state_;
        enableEvent_ = deDataSetChange;
    }
    ++disableCount_;
}

void TDataSet::EnableControls() {
    if (disableCount_ == 0) return;
    if (--disableCount_ != 0) return;
    if (disableState_ != state_) DataEvent(deUpdateState, 0);
    // A plain refresh is sent if the dataset was open before and still is. enableEvent_ is
    // normally deDataSetChange, and DataEvent raises it to deLayoutChange if a close or layout
    // change was held back meanwhile.
    if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(enableEvent_, 0);
}

void TDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
    if (event == deFieldChange) {
        TField* field = reinterpret_cast<TField*>(info);
        if (field != nullptr) {
            if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) modified_ = true;
            // Calculated fields are worked out again just for a change in a stored field.
            // Assigning a calculated field does not pass this test, so the calculation cannot
            // start itself again.
            if (state_ != dsSetKey && calcFieldsSize_ > 0 && autoCalcFields_ &&
                field->FieldKind() == fkData && ActiveBuffer() != nullptr)
                GetCalcFields(ActiveBuffer());
            field->Change();
        }
    }
    if (!ControlsDisabled() && state_ != dsBlockRead) {
        // The loop runs over a copy, so its iterators stay valid when a handler attaches or
        // detaches a source.
        std::vector<TDataSource*> sources = dataSources_;
        for (TDataSource* s : sources) s->DataEvent(event, info);
    } else if ((event == deUpdateState && state_ == dsInactive) || event == deLayoutChange) {
        enableEvent_ = deLayoutChange;
    }
}

// Repeats the operation until it succeeds or the error event gives up. The action starts as daFail
// on each failure, so without a handler the error is raised again. daAbort ends with the silent
// abort exception, and any other action tries once more.
void TDataSet::CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& errorEvent) {
    for (;;) {
        try {
            (this->*operation)();
            return;
        } catch (EDatabaseError& e) {
            TDataAction action = daFail;
            if (errorEvent) errorEvent(this, e, action);
            if (action == daFail) throw;
            if (action == daAbort) Abort();
        }
    }
}

// ---------------------------------------------------------------------------
// The buffer window

TRecordBuffer TDataSet::ActiveBuffer() const {
    // There are no buffers while the dataset is closed, so callers get nullptr then.
    if (buffers_.empty()) return nullptr;
    return buffers_[static_cast<std::size_t>(activeRecord_)];
}

TRecordBuffer TDataSet::Buffers(int index) const {
    if (index < 0 || index >= static_cast<int>(buffers_.size())) RaiseListIndexError(index);
    return buffers_[static_cast<std::size_t>(index)];
}

void TDataSet::SetBufListSize(int value) {
    std::size_t want = static_cast<std::size_t>(std::max(value, 0));
    while (buffers_.size() > want) {
        TRecordBuffer b = buffers_.back();
        // The pointer leaves the list before its memory is released, so the list never holds a
        // freed buffer.
        buffers_.pop_back();
        FreeRecordBuffer(b);
    }
    while (buffers_.size() < want) {
        TRecordBuffer b = AllocRecordBuffer();
        if (b == nullptr) throw Exception("Out of memory while allocating a record buffer");
        buffers_.push_back(b);
    }
}

// Moves one buffer pointer and shifts those between; record contents are not copied. With A B C D,
// moving 0 to 3 gives B C D A, and moving 3 to 0 gives D A B C. currentRecord_ is adjusted, but
// activeRecord_ is left to the caller.
void TDataSet::MoveBuffer(int curIndex, int newIndex) {
    if (curIndex == newIndex) return;
    auto at = [&](int i) { return buffers_.begin() + i; };
    TRecordBuffer b = buffers_[static_cast<std::size_t>(curIndex)];
    if (curIndex < newIndex) std::move(at(curIndex + 1), at(newIndex + 1), at(curIndex));
    else std::move_backward(at(newIndex), at(curIndex), at(curIndex + 1));
    buffers_[static_cast<std::size_t>(newIndex)] = b;
    // The cursor stays with the buffer it sits on.
    if (currentRecord_ == curIndex) currentRecord_ = newIndex;
    else if (curIndex < newIndex && currentRecord_ > curIndex && currentRecord_ <= newIndex) --currentRecord_;
    else if (newIndex < curIndex && currentRecord_ >= newIndex && currentRecord_ < curIndex) ++currentRecord_;
}

void TDataSet::ClearBuffers() {
    recordCount_ = 0;
    activeRecord_ = 0;
    // -1 means that the cursor stands on no buffer, so the next SetCurrentRecord really moves it.
    // Both end flags set is how an empty dataset looks. The buffers stay allocated.
    currentRecord_ = -1;
    bof_ = true;
    eof_ = true;
}

// Makes the record in slot 0 the whole window, active and under the cursor. It clears both end
// flags, so First and Last set theirs again afterwards.
void TDataSet::ActivateBuffers() {
    recordCount_ = 1;
    activeRecord_ = 0;
    currentRecord_ = 0;
    bof_ = false;
    eof_ = false;
}

// Brings the descendant's cursor to the active record. Fetching may have left it at an edge of the
// window, so operations on the current record call this first.
void TDataSet::UpdateCursorPos() {
    if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

void TDataSet::SetCurrentRecord(int index) {
    if (currentRecord_ == index) return;
    TRecordBuffer buffer = buffers_[static_cast<std::size_t>(index)];
    // A buffer made by Insert on an empty dataset or by Append has no record to go to. Its flag
    // sends the cursor to the matching end instead.
    switch (GetBookmarkFlag(buffer)) {
        case bfCurrent:
        case bfInserted: InternalSetToRecord(buffer); break;
        case bfBOF: InternalFirst(); break;
        case bfEOF: InternalLast(); break;
    }
    currentRecord_ = index;
}

// Reads the record after the window into the spare buffer at index recordCount_. While there is
// room, counting it in is enough. In a full window of three, r1 r2 r3 with r4 in the spare becomes
// r2 r3 r4, and the buffer of r1 is the new spare. activeRecord_ keeps its index, so callers must
// correct it.
bool TDataSet::GetNextRecord() {
    if (recordCount_ > 0) SetCurrentRecord(recordCount_ - 1);
    bool ok = GetRecord(buffers_[static_cast<std::size_t>(recordCount_)], gmNext, true) == grOK;
    if (!ok) {
        CursorPosChanged();
        return false;
    }
    if (recordCount_ == 0) {
        ActivateBuffers();
    } else if (recordCount_ < bufferCount_) {
        ++recordCount_;
    } else {
        MoveBuffer(0, recordCount_);
    }
    currentRecord_ = recordCount_ - 1;
    return true;
}

// The mirror of GetNextRecord: the spare is filled with the record before the window and moved to
// the front. While there is room activeRecord_ goes up too, so the same record stays active. In a
// full window the last buffer becomes the spare and the index now shows the record before.
bool TDataSet::GetPriorRecord() {
    if (recordCount_ > 0) SetCurrentRecord(0);
    bool ok = GetRecord(buffers_[static_cast<std::size_t>(recordCount_)], gmPrior, true) == grOK;
    if (!ok) {
        CursorPosChanged();
        return false;
    }
    if (recordCount_ == 0) {
        ActivateBuffers();
    } else {
        MoveBuffer(recordCount_, 0);
        if (recordCount_ < bufferCount_) {
            ++recordCount_;
            ++activeRecord_;
        }
    }
    currentRecord_ = 0;
    return true;
}

int TDataSet::GetNextRecords() {
    int n = 0;
    while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
    return n;
}

int TDataSet::GetPriorRecords() {
    int n = 0;
    while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
    return n;
}

// The window must serve the most demanding link and is never smaller than one record. Links asking
// for 1, 5 and 12 rows give 12. Before the open is complete there is nothing to size.
void TDataSet::UpdateBufferCount() {
    if (!internalOpenComplete_) return;
    int n = 1;
    for (TDataSource* s : dataSources_)
        for (TDataLink* l : s->links_) n = std::max(n, l->BufferCount());
    SetBufferCount(n);
}

void TDataSet::SetBufferCount(int value) {
    if (value < 1) value = 1;
    if (value == bufferCount_) return;
    int old = bufferCount_;
    if (value < old) {
        // Keep the active record inside the smaller window: the oldest
        // records leave first, then those after the window's end.
        int drop = activeRecord_ - (value - 1);
        // Index old is the spare at the end of the list. With five records, the last active, and a
        // new size of 3, drop is 4 - 2 = 2. Two turns put the oldest two behind the spare, where
        // SetBufListSize cuts them off, and the active index becomes 2.
        for (int i = 0; i < drop; ++i) MoveBuffer(0, old);
        if (drop > 0) {
            activeRecord_ -= drop;
            recordCount_ -= drop;
            bof_ = false;
        }
        if (recordCount_ > value) {
            recordCount_ = value;
            eof_ = false;
        }
        if (currentRecord_ >= recordCount_) CursorPosChanged();
    }
    // One more than the window, for the spare that the fetch methods read into.
    SetBufListSize(value + 1);
    bufferCount_ = value;
    if (value > old) {
        GetNextRecords();
        // Growing fills forward first and then takes what is left from the records before. On
        // opening, old is 0 and this is skipped, since the window starts at the first record.
        if (old > 0 && recordCount_ > 0) GetPriorRecords();
    }
}

void TDataSet::FreeFieldBuffers() {
    for (TField* f : fields_) f->FreeBuffers();
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
    if (calcFieldsSize_ <= 0) return;
    // The state is switched for the calculation and put back on both paths. The raised disable
    // count keeps the assignments made by the handler from reaching the controls.
    TDataSetState saved = SetTempState(dsCalcFields);
    try {
        CalculateFields(buffer);
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
    calcBuffer_ = buffer;
    // The values are cleared first, so a field the handler leaves alone does not keep an old
    // result. In the dsInternalCalc state they are kept.
    if (state_ != dsInternalCalc) ClearCalcFields(calcBuffer_);
    DoOnCalcFields();
}

// ---------------------------------------------------------------------------
// Navigation

void TDataSet::First() {
    CheckBrowseMode();
    DoBeforeScroll();
    // Emptying the window drops the old position. The first fetch then activates slot 0, and the
    // rest of the window is filled behind it.
    ClearBuffers();
    try {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
    } catch (...) {
        bof_ = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    // Fetching a record cleared this flag. On failure it is set too, and the controls are told
    // either way, because the old window is already gone.
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Last() {
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalLast();
        // Slot 0 gets the last record, and each record fetched after it goes in front and pushes
        // the active index up. With a window of 3 over 10 records it ends as 8, 9, 10 with index 2
        // active.
        GetPriorRecord();
        GetPriorRecords();
    } catch (...) {
        eof_ = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

// Steps inside the window where it can and fetches at its edges. Returns the signed number of
// records moved, which is smaller than asked when an end is met. Landing on the last record leaves
// eof_ false; it takes a failed step beyond it.
int TDataSet::MoveBy(int distance) {
    CheckBrowseMode();
    if (!((distance > 0 && !eof_) || (distance < 0 && !bof_))) return 0;
    DoBeforeScroll();
    bof_ = false;
    eof_ = false;
    int oldRecordCount = recordCount_;
    int scroll = 0;
    int moved = 0;
    auto notify = [&] {
        // A changed record count cannot be described as a shift, so the links are told to take
        // everything anew. Otherwise they get the number of rows the contents moved.
        if (recordCount_ != oldRecordCount) DataEvent(deDataSetChange, 0);
        else DataEvent(deDataSetScroll, scroll);
    };
    try {
        if (distance > 0) {
            while (moved < distance) {
                if (activeRecord_ < recordCount_ - 1) {
                    ++activeRecord_;
                } else {
                    // Taken before the fetch, which may change the count. A fetch into a full
                    // window moves its rows up by one, and scroll counts those. Moving 2 from the
                    // last row of a full window gives a scroll of -2.
                    bool full = recordCount_ >= bufferCount_;
                    if (!GetNextRecord()) {
                        eof_ = true;
                        break;
                    }
                    if (full) --scroll;
                    activeRecord_ = recordCount_ - 1;
                }
                ++moved;
            }
        } else {
            while (moved > distance) {
                if (activeRecord_ > 0) {
                    --activeRecord_;
                } else {
                    bool full = recordCount_ >= bufferCount_;
                    if (!GetPriorRecord()) {
                        bof_ = true;
                        break;
                    }
                    if (full) ++scroll;
                    activeRecord_ = 0;
                }
                --moved;
            }
        }
    } catch (...) {
        notify();
        throw;
    }
    notify();
    DoAfterScroll();
    return moved;
}

// Rebuilds the window around the descendant's cursor after an edit, delete, refresh or jump. It
// needs an open dataset, since it reads into the spare buffer. If no record can be read in the
// loose mode, the window is left empty.
void TDataSet::Resync(TResyncMode mode) {
    TRecordBuffer spare = buffers_[static_cast<std::size_t>(recordCount_)];
    if (mode.Contains(rmExact)) {
        CursorPosChanged();
        // In the exact mode a missing record is an error. The loose mode below takes the next
        // record or else the prior one, which is how a neighbour becomes active after a delete.
        if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError("Record not found", this);
    } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
               GetRecord(spare, gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange, 0);
        return;
    }
    // The number of records wanted before the active one: half the window for rmCenter, such as 3
    // of 7, or the row it had before, so that the display does not jump.
    int count = mode.Contains(rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
    MoveBuffer(recordCount_, 0);
    ActivateBuffers();
    try {
        while (count > 0 && GetPriorRecord()) --count;
        GetNextRecords();
        // If the end of the data came before the window was full, the remaining room is filled
        // with earlier records.
        GetPriorRecords();
    } catch (...) {
        DataEvent(deDataSetChange, 0);
        throw;
    }
    DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
    DoBeforeRefresh();
    CheckBrowseMode();
    // Resync starts from where the cursor stands, so it is put on the active record first. The
    // window is read again even when the refresh fails.
    UpdateCursorPos();
    try {
        InternalRefresh();
    } catch (...) {
        Resync({});
        throw;
    }
    Resync({});
    DoAfterRefresh();
}

bool TDataSet::FindRecord(bool, bool) { return false; }

// ---------------------------------------------------------------------------
// Bookmarks

bool TDataSet::BookmarkAvailable() {
    // A record being inserted carries another flag and has no bookmark yet. GetBookmark then
    // returns an empty one, which GotoBookmark ignores.
    return (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && !IsEmpty() &&
           GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() {
    TBookmark b;
    if (bookmarkSize_ > 0 && BookmarkAvailable()) {
        b.assign(static_cast<std::size_t>(bookmarkSize_), 0);
        GetBookmarkData(ActiveBuffer(), b.data());
    }
    return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
    if (bookmark.empty()) return;
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(bookmark.data());
    Resync({rmExact, rmCenter});
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

// An empty bookmark sorts after a filled one, and two empty ones are equal. The rest is decided by
// comparing bytes, so {0,1} comes before {0,2}; this need not be the order of the records.
int TDataSet::CompareBookmarks(const TBookmark& bookmark1, const TBookmark& bookmark2) {
    if (bookmark1.empty()) return bookmark2.empty() ? 0 : 1;
    if (bookmark2.empty()) return -1;
    if (bookmark1 == bookmark2) return 0;
    return bookmark1 < bookmark2 ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Editing

void TDataSet::InitRecord(TRecordBuffer buffer) {
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    // The general mark of a new record. Insert on an empty dataset and Append replace it
    // afterwards by an end flag.
    SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::BeginInsertAppend() {
    // A pending edit is settled before the new record starts. The checks and before-events run
    // ahead of any buffer change, so an error raised here leaves the window in order.
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeInsert();
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        UpdateCursorPos();
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync({});
        throw;
    }
    // Values filled in by the new-record event do not count as changes. A record the user never
    // touched is therefore cancelled, not posted, when CheckBrowseMode leaves it.
    modified_ = false;
    DataEvent(deDataSetChange, 0);
    DoAfterInsert();
    DoAfterScroll();
}

void TDataSet::Insert() {
    BeginInsertAppend();
    TBookmark oldCurrent(static_cast<std::size_t>(std::max(bookmarkSize_, 0)), 0);
    // Read before the buffers move, while the active buffer still holds the old record. The new
    // buffer is given this bookmark so that the place of insertion is known.
    if (recordCount_ > 0 && !oldCurrent.empty()) GetBookmarkData(ActiveBuffer(), oldCurrent.data());
    // The spare goes to the active row and pushes the following rows down. In a full window r1 r2
    // r3 with r2 active, the result is r1 new r2, and the buffer of r3 becomes the spare.
    MoveBuffer(recordCount_, activeRecord_);
    TRecordBuffer buffer = ActiveBuffer();
    InitRecord(buffer);
    if (recordCount_ == 0) SetBookmarkFlag(buffer, bfBOF);
    else SetBookmarkData(buffer, oldCurrent.empty() ? nullptr : oldCurrent.data());
    if (recordCount_ < bufferCount_) ++recordCount_;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Append() {
    BeginInsertAppend();
    ClearBuffers();
    TRecordBuffer buffer = buffers_[0];
    InitRecord(buffer);
    // Makes SetCurrentRecord go to the end of the data. GetPriorRecords can then fetch the real
    // last records and put them in front of the new one, which stays active.
    SetBookmarkFlag(buffer, bfEOF);
    recordCount_ = 1;
    bof_ = false;
    eof_ = true;
    GetPriorRecords();
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Edit() {
    if (state_ == dsEdit || state_ == dsInsert) return;
    if (recordCount_ == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeEdit();
    // Runs before the state changes, so if the descendant refuses the edit, the dataset remains in
    // browse mode.
    CheckOperation(&TDataSet::InternalEdit, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange, 0);
    DoAfterEdit();
}

void TDataSet::InternalPost() {
    // Read-only and calculated fields are passed over, since the user cannot fill them. The first
    // empty required field stops the post.
    for (TField* f : fields_)
        if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull())
            DatabaseError("Field '" + f->DisplayName() + "' must have a value", this);
}

void TDataSet::Post() {
    // Lets the links write what their controls still hold into the fields, and raises when no edit
    // is under way. It comes before the required-field check, which would otherwise miss that
    // input.
    UpdateRecord();
    if (state_ == dsEdit || state_ == dsInsert) {
        DataEvent(deCheckBrowseMode, 0);
        DoBeforePost();
        // If this fails, the lines below are not reached and the dataset stays in its edit state
        // with the entered values.
        CheckOperation(&TDataSet::InternalPost, OnPostError);
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync({});
        DoAfterPost();
    } else if (state_ == dsSetKey) {
        SetState(dsBrowse);
    }
}

// Outside the editing states this does nothing, unlike Post. For an edit or insert, the cursor is
// placed first, then the descendant drops the changes and the window is read again.
void TDataSet::Cancel() {
    if (state_ == dsEdit || state_ == dsInsert) {
        DataEvent(deCheckBrowseMode, 0);
        DoBeforeCancel();
        UpdateCursorPos();
        InternalCancel();
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync({});
        DoAfterCancel();
    } else if (state_ == dsSetKey) {
        SetState(dsBrowse);
    }
}

// Both steps form one operation for CheckOperation, so a retry after an error puts the cursor on
// the record again before deleting.
void TDataSet::DeleteOperation() {
    UpdateCursorPos();
    InternalDelete();
}

void TDataSet::Delete() {
    CheckActive();
    // A record not yet posted has nothing stored to delete, so leaving the edit is enough.
    if (state_ == dsInsert || state_ == dsSetKey) {
        Cancel();
        return;
    }
    if (recordCount_ == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
    DataEvent(deCheckBrowseMode, 0);
    DoBeforeDelete();
    DoBeforeScroll();
    CheckOperation(&TDataSet::DeleteOperation, OnDeleteError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    DoAfterDelete();
    DoAfterScroll();
}

void TDataSet::UpdateRecord() {
    if (!InEditModes(state_)) DatabaseError("Dataset not in edit or insert mode", this);
    DataEvent(deUpdateRecord, 0);
}

void TDataSet::CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode, 0);
    switch (state_) {
        case dsEdit:
        case dsInsert:
            // Must come before the test of modified_: the links write their controls' contents
            // into the fields here, and that can set the flag. Unchanged records are cancelled,
            // which saves a needless post.
            UpdateRecord();
            if (modified_) Post();
            else Cancel();
            break;
        case dsSetKey: Post(); break;
        default: break;
    }
}

// ---------------------------------------------------------------------------
// Searching, BLOBs, filters, field data defaults

bool TDataSet::Locate(const std::string&, const Variant&, TLocateOptions) { return false; }

Variant TDataSet::Lookup(const std::string&, const Variant&, const std::string&) { return Variant::Null(); }

// Returns no stream, so a caller on this base behaviour must test for nullptr.
std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

void TDataSet::CloseBlob(TField*) {}

// Copies a value between a field's form and the record's form. Wide text is a std::u16string on
// the field side and low-byte-first units on the record side; other types have the same bytes on
// both. toNative means from field to record.
void TDataSet::DataConvert(TField* field, const void* source, void* dest, bool toNative) {
    int size = field->DataSize();
    if (field->DataType() != ftWideString) {
        if (size > 0) std::memcpy(dest, source, static_cast<std::size_t>(size));
        return;
    }
    // Two bytes are kept for the closing zero. A size of 10 leaves 4 units, so "abcde" is stored
    // as "abcd" followed by two zero bytes.
    std::size_t units = size >= 2 ? static_cast<std::size_t>(size - 2) / 2 : 0;
    if (toNative) {
        const std::u16string& s = *static_cast<const std::u16string*>(source);
        auto* d = static_cast<std::uint8_t*>(dest);
        std::size_t n = std::min(s.size(), units);
        for (std::size_t i = 0; i < n; ++i) {
            d[2 * i] = static_cast<std::uint8_t>(s[i] & 0xFF);
            d[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
        }
        std::memset(d + 2 * n, 0, static_cast<std::size_t>(size) - 2 * n);
        return;
    }
    const auto* p = static_cast<const std::uint8_t*>(source);
    std::u16string s;
    for (std::size_t i = 0; i < units; ++i) {
        char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        // Stops at the closing zero or after the last unit, so the loop does not run past the
        // buffer.
        if (c == 0) break;
        s += c;
    }
    *static_cast<std::u16string*>(dest) = std::move(s);
}

void TDataSet::SetFiltered(bool value) {
    if (Active()) {
        // A pending edit is settled before the set of visible records can change, and the cursor
        // is put on the active record. The method itself just stores the flag and fetches nothing.
        CheckBrowseMode();
        UpdateCursorPos();
    }
    filtered_ = value;
}

void TDataSet::SetFilterText(const std::string& value) {
    // With the filter switched off the text has no effect on the records, so an edit may go on.
    if (Active() && filtered_) CheckBrowseMode();
    filterText_ = value;
}

void TDataSet::SetFilterOptions(TFilterOptions value) {
    if (Active() && filtered_) CheckBrowseMode();
    filterOptions_ = value;
}

// ---------------------------------------------------------------------------
// Data sources and links

bool TDataSet::IsLinkedTo(TDataSource* dataSource) const {
    // Bounded, so that a circle made some other way cannot hang the check.
    for (int steps = 0; dataSource != nullptr && steps < 10000; ++steps) {
        // Climbs from a source to its dataset and from there to that dataset's own master source.
        // It answers whether this dataset stands anywhere above.
        TDataSet* ds = dataSource->DataSet();
        if (ds == nullptr) break;
        if (ds == this) return true;
        dataSource = ds->GetDataSource();
    }
    return false;
}

void TDataSet::GetDetailDataSets(TList<TDataSet>& list) const {
    for (TDataSource* s : dataSources_)
        for (TDataLink* l : s->links_)
            if (auto* d = dynamic_cast<TDetailDataLink*>(l))
                if (TDataSet* ds = d->GetDetailDataSet()) list.Add(ds);
}

void TDataSet::GetDetailLinkFields(TList<TField>& masterFields, TList<TField>& detailFields) {
    // This class knows no master and detail relation, so both lists come back empty, without
    // leftovers from an earlier call.
    masterFields.Clear();
    detailFields.Clear();
}

void TDataSet::AddDataSource(TDataSource* source) {
    dataSources_.push_back(source);
    source->dataSet_ = this;
    // The window grows before the source wakes its links, so they find enough buffers when they
    // turn active.
    UpdateBufferCount();
    source->UpdateState();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
    // Cleared first, so UpdateState below finds no dataset and turns the source and its links
    // inactive. The window is resized after that, without this source's links.
    source->dataSet_ = nullptr;
    dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source), dataSources_.end());
    source->UpdateState();
    if (!ComponentState().Contains(csDestroying)) UpdateBufferCount();
}

// ---------------------------------------------------------------------------
// TDataSource

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
    // The handlers are dropped first, because leaving the dataset below changes the state and
    // would call them on an object being destroyed.
    OnStateChange = nullptr;
    OnDataChange = nullptr;
    if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
    while (!links_.empty()) RemoveDataLink(links_.back());
}

void TDataSource::SetDataSet(TDataSet* value) {
    if (value == dataSet_) return;
    // Checked before anything is detached, so a refused dataset leaves the present connection as
    // it was.
    if (IsLinkedTo(value)) DatabaseError("Circular datalinks are not allowed", this);
    if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
    if (value != nullptr) value->AddDataSource(this);
}

void TDataSource::SetEnabled(bool value) {
    enabled_ = value;
    UpdateState();
}

void TDataSource::Edit() {
    if (autoEdit_ && state_ == dsBrowse && dataSet_ != nullptr) dataSet_->Edit();
}

// The same climb as in TDataSet, started from a dataset: true when one of the sources it depends
// on, directly or further up, is this one. The step limit ends the walk in a closed circle.
bool TDataSource::IsLinkedTo(TDataSet* dataSet) const {
    for (int steps = 0; dataSet != nullptr && steps < 10000; ++steps) {
        TDataSource* s = dataSet->GetDataSource();
        if (s == nullptr) break;
        if (s == this) return true;
        dataSet = s->DataSet();
    }
    return false;
}

void TDataSource::UpdateState() {
    if (enabled_ && dataSet_ != nullptr) SetState(dataSet_->State());
    else SetState(dsInactive);
}

void TDataSource::SetState(TDataSetState value) {
    if (state_ == value) return;
    TDataSetState prior = state_;
    state_ = value;
    // The links learn of the state before the user's handlers run. Leaving the inactive state also
    // reports a data change, since the current record has just become visible.
    NotifyDataLinks(deUpdateState, 0);
    if (ComponentState().Contains(csDestroying)) return;
    if (OnStateChange) OnStateChange(this);
    if (prior == dsInactive && OnDataChange) OnDataChange(this, nullptr);
}

void TDataSource::NotifyDataLinks(TDataEvent event, std::intptr_t info) {
    std::vector<TDataLink*> links = links_;
    // Each pointer of the copy is looked up in the live list before use. A link that was removed,
    // and perhaps deleted, by an earlier one in the same round is thus passed over.
    for (TDataLink* l : links)
        if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, std::intptr_t info) {
    // A state event is turned into a comparison with the dataset's state, and SetState tells the
    // links if something changed. Other events are dropped while the source is inactive, and links
    // get them before the handlers.
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (state_ == dsInactive) return;
    NotifyDataLinks(event, info);
    switch (event) {
        case deFieldChange:
            if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(info));
            break;
        case deRecordChange:
        case deDataSetChange:
        case deDataSetScroll:
        case deLayoutChange:
            if (OnDataChange) OnDataChange(this, nullptr);
            break;
        case deUpdateRecord:
            if (OnUpdateData) OnUpdateData(this);
            break;
        default: break;
    }
}

void TDataSource::AddDataLink(TDataLink* link) {
    links_.push_back(link);
    link->dataSource_ = this;
    // The dataset makes room for this link before the link turns active and computes its range.
    if (dataSet_ != nullptr) dataSet_->UpdateBufferCount();
    link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
    // Cleared first, so UpdateState makes the link inactive and not editing. The dataset may then
    // shrink its window, since this link no longer needs rows.
    link->dataSource_ = nullptr;
    links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
    link->UpdateState();
    if (dataSet_ != nullptr) dataSet_->UpdateBufferCount();
}

// ---------------------------------------------------------------------------
// TDataLink

TDataLink::~TDataLink() {
    if (dataSource_ != nullptr) dataSource_->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* value) {
    if (value == dataSource_) return;
    if (dataSourceFixed_) DatabaseError("DataSource cannot be changed", value);
    if (dataSource_ != nullptr) dataSource_->RemoveDataLink(this);
    if (value != nullptr) value->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const { return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr; }

void TDataLink::SetReadOnly(bool value) {
    if (readOnly_ == value) return;
    readOnly_ = value;
    UpdateState();
}

void TDataLink::UpdateState() {
    // Active is settled before editing, so ActiveChanged comes before EditingChanged. A read-only
    // link does not enter editing even if its source does.
    SetActive(dataSource_ != nullptr && dataSource_->State() != dsInactive);
    SetEditing(dataSource_ != nullptr && InEditModes(dataSource_->State()) && !readOnly_);
}

void TDataLink::SetActive(bool value) {
    if (active_ == value) return;
    active_ = value;
    // The range is fixed before ActiveChanged, so that code called there already sees the right
    // rows.
    if (value) UpdateRange();
    else firstRecord_ = 0;
    ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
    if (editing_ == value) return;
    editing_ = value;
    EditingChanged();
}

// A link shows bufferCount_ rows of the dataset's window, starting at firstRecord_, and the active
// record must be among them. With active row 7, 3 rows shown and a window of 10, the start must
// lie from 5 to 7, so a start of 0 becomes 5. The lower bound is applied last and wins.
void TDataLink::UpdateRange() {
    TDataSet* ds = DataSet();
    if (ds == nullptr) return;
    int min = std::max(ds->activeRecord_ - bufferCount_ + 1, 0);
    int max = std::max(ds->bufferCount_ - bufferCount_, 0);
    if (firstRecord_ > max) firstRecord_ = max;
    if (firstRecord_ < min) firstRecord_ = min;
}

void TDataLink::SetBufferCount(int value) {
    if (value < 1) value = 1;
    if (bufferCount_ == value) return;
    bufferCount_ = value;
    if (active_) {
        // The dataset's window is resized first, because UpdateRange reads its size and active
        // row.
        DataSet()->UpdateBufferCount();
        UpdateRange();
    }
}

int TDataLink::ActiveRecord() const {
    TDataSet* ds = DataSet();
    if (ds == nullptr || dataSource_->State() == dsSetKey) return 0;
    // The row counted within the link: active row 7 with a first row of 5 gives 2. While a key is
    // being entered there is one row, so 0 is returned.
    return ds->activeRecord_ - firstRecord_;
}

int TDataLink::RecordCount() const {
    TDataSet* ds = DataSet();
    if (ds == nullptr) return 0;
    return std::min(ds->recordCount_, bufferCount_);
}

bool TDataLink::Edit() {
    if (dataSource_ != nullptr && !readOnly_) dataSource_->Edit();
    // The answer is the state after the attempt. It stays false when the source does not start
    // edits by itself or the dataset did not enter an edit state.
    return editing_;
}

void TDataLink::UpdateRecord() {
    // While the link writes its data, the field changes this causes are not sent back to it as
    // RecordChanged. The flag is lowered on the error path too, or the link would stay deaf to
    // later changes.
    updating_ = true;
    try {
        UpdateData();
    } catch (...) {
        updating_ = false;
        throw;
    }
    updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, std::intptr_t info) {
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (!active_) return;
    switch (event) {
        case deFieldChange:
        case deRecordChange:
            if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
            break;
        case deDataSetChange:
        case deDataSetScroll:
        case deLayoutChange: {
            int count = 0;
            TDataSet* ds = DataSet();
            if (ds != nullptr && dataSource_->State() != dsSetKey) {
                int active = ds->activeRecord_;
                // A scroll moves the link's first row with the contents, then pulls it back until
                // the active row is in view. With 3 rows from 0, active row 2 and a scroll of -2,
                // the first row becomes -2 and the last 0, so count is 2 and the first row is 0
                // again. DataSetScrolled then receives 2.
                int first = firstRecord_ + (event == deDataSetScroll ? static_cast<int>(info) : 0);
                int last = first + bufferCount_ - 1;
                if (active > last) count = active - last;
                else if (active < first) count = active - first;
                firstRecord_ = first + count;
            }
            if (event == deDataSetChange) DataSetChanged();
            else if (event == deDataSetScroll) DataSetScrolled(count);
            else LayoutChanged();
            break;
        }
        case deUpdateRecord: UpdateRecord(); break;
        case deCheckBrowseMode: CheckBrowseMode(); break;
        case deFocusControl: FocusControl(reinterpret_cast<TField*>(info)); break;
        default: break;
    }
}

}  // namespace rtl
