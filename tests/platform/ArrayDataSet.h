/*
 * Keeps rows in a vector and serves them to the dataset framework through its virtual methods. A
 * fetch moves the cursor, copies a row into a record buffer, computes its calculated fields and
 * applies the filter; fields then read and write that buffer, and a post copies it back into the
 * rows. The record id ties a buffer to its row and doubles as the bookmark, so rows can shift
 * without losing their identity. Opening works out the buffer layout on which the other methods
 * rely, so field definitions must be in place before it. Which buffer a field sees depends on the
 * dataset state.
 */
#pragma once
// A dataset over an in-memory array of records that writes down every call
// the framework makes into it, so that tests can pin the framework's call
// orders and check its buffer window against a plain model.
//
// Record buffer: the data fields at their offsets (native formats), one
// null byte per field, the record id (4 bytes) and the bookmark flag, then
// the calculated area. BLOB values of a buffer live beside it in a map.

#include "platform/DataSet.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ember_test {

class TArrayDataSet : public rtl::TDataSet {
public:
    // The data is the first bookmarkOffset_ bytes of a record buffer. FillBuffer copies it back at
    // its full length, so a row fits only the field layout under which it was made.
    struct Row {
        std::vector<std::uint8_t> data;  // data fields and null bytes
        std::int32_t id = 0;
        std::map<int, std::string> blobs;  // by field number
    };

    explicit TArrayDataSet(rtl::TComponent* owner = nullptr) : rtl::TDataSet(owner) {}
    // Closes while the object is still a TArrayDataSet; from the base destructor, virtual calls
    // would no longer reach the overrides below.
    ~TArrayDataSet() override { Close(); }

    std::vector<std::string> log;
    std::vector<Row> rows;
    int cursor = -1;  // -1 before the first row, rows.size() after the last
    // Id for the next inserted row. InternalInitRecord stamps it into the buffer, but only the
    // post of an insert raises it, so a cancelled insert leaves the number free for the next one.
    std::int32_t nextId = 1;
    // Makes InternalOpen throw right after its log entry, before fields are created or bound.
    bool failOpen = false;
    bool readOnly = false;

    // The log since Mark(), then cleared.
    void Mark() { log.clear(); }
    // Joins the entries with single spaces and leaves them in place: a second call returns the
    // same text until Mark() empties the log.
    std::string Log() const {
        std::string s;
        for (const std::string& e : log) s += (s.empty() ? "" : " ") + e;
        return s;
    }

    using rtl::TDataSet::ActivateBuffers;
    using rtl::TDataSet::ClearBuffers;
    using rtl::TDataSet::CursorPosChanged;
    using rtl::TDataSet::InitRecord;
    using rtl::TDataSet::SetBufferCount;
    using rtl::TDataSet::SetCurrentRecord;
    using rtl::TDataSet::UpdateCursorPos;

    // Appends a row through the dataset's own editing cycle.
    void AddRow(const std::vector<std::string>& values) {
        Append();
        // Values go to the fields by position; fields past the last value keep what the insert
        // gave them.
        for (std::size_t i = 0; i < values.size(); ++i) Fields()[static_cast<int>(i)]->SetAsString(values[i]);
        Post();
    }

    // The field values of row i as texts, read through the fields.
    std::string RowText(std::size_t i) {
        // No room for calculated fields is needed here, since only data fields other than BLOBs
        // are read.
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(recordSize_), 0);
        FillBuffer(buf.data(), rows.at(i));
        // In dsFilter state RecordBuffer() hands out filterBuffer_, so the fields read this
        // private copy and the window's buffers stay untouched.
        rtl::TDataSetState saved = SetTempState(rtl::dsFilter);
        filterBuffer_ = buf.data();
        std::string s;
        for (rtl::TField* f : Fields())
            if (f->FieldKind() == rtl::fkData && !f->IsBlob()) s += (s.empty() ? "" : "|") + f->AsString();
        RestoreState(saved);
        filterBuffer_ = nullptr;
        // The BLOB map is keyed by buffer address. Without this, a later buffer at the same
        // address could find this row's values.
        blobBuffers_.erase(buf.data());
        return s;
    }

    // The record ids of the window's buffers, "*" marking the active one.
    std::string Window() {
        // With ids 1, 2, 3 in the window and the second buffer active, the text is "1 *2 3".
        std::string s;
        for (int i = 0; i < WindowRecordCount(); ++i) {
            std::int32_t id;
            std::memcpy(&id, Buffers(i) + bookmarkOffset_, 4);
            s += (s.empty() ? "" : " ") + std::string(i == ActiveRecord() ? "*" : "") + std::to_string(id);
        }
        return s;
    }

protected:
    rtl::TRecordBuffer AllocRecordBuffer() override {
        // The trailing parentheses zero the memory, so the flags in the calculated area start out
        // as "no value".
        return new std::uint8_t[static_cast<std::size_t>(recordSize_ + CalcFieldsSize())]();
    }
    void FreeRecordBuffer(rtl::TRecordBuffer& buffer) override {
        // The next allocation may get this address again and must not inherit BLOB values.
        blobBuffers_.erase(buffer);
        delete[] buffer;
        buffer = nullptr;
    }
    void GetBookmarkData(rtl::TRecordBuffer buffer, void* data) override {
        std::memcpy(data, buffer + bookmarkOffset_, 4);
    }
    void SetBookmarkData(rtl::TRecordBuffer buffer, const void* data) override {
        // A null bookmark leaves the id in the buffer as it is.
        if (data != nullptr) std::memcpy(buffer + bookmarkOffset_, data, 4);
    }
    rtl::TBookmarkFlag GetBookmarkFlag(rtl::TRecordBuffer buffer) override {
        return static_cast<rtl::TBookmarkFlag>(buffer[bookmarkOffset_ + 4]);
    }
    void SetBookmarkFlag(rtl::TRecordBuffer buffer, rtl::TBookmarkFlag value) override {
        // Indexed by the flag's value, so the order must match rtl::TBookmarkFlag. Only flags
        // other than bfCurrent are logged.
        static const char* const names[] = {"bfCurrent", "bfBOF", "bfEOF", "bfInserted"};
        if (value != rtl::bfCurrent) log.push_back(std::string("SetBookmarkFlag(") + names[value] + ")");
        buffer[bookmarkOffset_ + 4] = value;
    }

    rtl::TGetResult GetRecord(rtl::TRecordBuffer buffer, rtl::TGetMode mode, bool doCheck) override {
        static const char* const modes[] = {"Current", "Next", "Prior"};
        static const char* const results[] = {"OK", "BOF", "EOF", "Error"};
        // The entry is added before the fetch and completed after it, because Fetch logs calls of
        // its own: a plain hit reads "GetRecord(Next)=OK ClearCalcFields". An index is kept since
        // a reference would not survive the vector growing.
        std::size_t entry = log.size();
        log.push_back(std::string("GetRecord(") + modes[mode] + ")");
        rtl::TGetResult r = Fetch(buffer, mode);
        log[entry] += std::string("=") + results[r];
        // Only grError can raise; reaching either end is an ordinary result, even with doCheck.
        if (r == rtl::grError && doCheck) rtl::DatabaseError("No records");
        return r;
    }
    int GetRecordSize() override { return recordSize_; }

    // The order matters: Layout measures the field definitions, and fields must exist before they
    // are bound. The cursor starts before the first row, so the first Next lands on row 0.
    void InternalOpen() override {
        log.push_back("InternalOpen");
        if (failOpen) throw rtl::EDatabaseError("cannot open");
        InternalInitFieldDefs();
        Layout();
        if (DefaultFields()) CreateFields();
        BindFields(true);
        SetBookmarkSize(4);
        cursor = -1;
        open_ = true;
    }
    void InternalClose() override {
        // The entry shows whether the framework had already left its active state when it called.
        // The rows are kept, so a reopened dataset finds them again.
        log.push_back(State() == rtl::dsInactive ? "InternalClose" : "InternalClose(while active)");
        BindFields(false);
        if (DefaultFields()) DestroyFields();
        open_ = false;
    }
    bool IsCursorOpen() override { return open_; }
    // Adds no definitions: the ones the test has put into FieldDefs() are used.
    void InternalInitFieldDefs() override { log.push_back("InternalInitFieldDefs"); }
    void InternalHandleException() override { log.push_back("InternalHandleException"); }

    void InternalFirst() override {
        log.push_back("InternalFirst");
        cursor = -1;
    }
    void InternalLast() override {
        log.push_back("InternalLast");
        // One past the last row, so that a following Prior lands on it: with 3 rows the cursor is
        // 3 and Prior moves it to 2.
        cursor = static_cast<int>(rows.size());
    }
    void InternalSetToRecord(rtl::TRecordBuffer buffer) override {
        log.push_back("InternalSetToRecord");
        GotoId(buffer + bookmarkOffset_);
    }
    void InternalGotoBookmark(const void* bookmark) override {
        log.push_back("InternalGotoBookmark");
        GotoId(bookmark);
    }

    // Starts a record with every data field null (null byte 1), the next free id and no BLOB
    // values. The calculated area is not touched; ClearCalcFields handles that.
    void InternalInitRecord(rtl::TRecordBuffer buffer) override {
        log.push_back("InternalInitRecord");
        std::memset(buffer, 0, static_cast<std::size_t>(recordSize_));
        for (int i = 0; i < FieldDefs().Count(); ++i) buffer[nullOffset_ + i] = 1;
        std::memcpy(buffer + bookmarkOffset_, &nextId, 4);
        blobBuffers_.erase(buffer);
    }
    void ClearCalcFields(rtl::TRecordBuffer buffer) override {
        log.push_back("ClearCalcFields");
        std::memset(buffer + recordSize_, 0, static_cast<std::size_t>(CalcFieldsSize()));
    }
    void InternalInsert() override { log.push_back("InternalInsert"); }
    void InternalEdit() override { log.push_back("InternalEdit"); }
    void InternalCancel() override { log.push_back("InternalCancel"); }
    void InternalRefresh() override { log.push_back("InternalRefresh"); }
    bool GetCanModify() override { return !readOnly; }

    void InternalPost() override {
        log.push_back("InternalPost");
        // Runs ahead of any change to the rows, so an exception raised here leaves them as they
        // were.
        rtl::TDataSet::InternalPost();
        Row row = RowOf(ActiveBuffer());
        if (State() == rtl::dsInsert) {
            // An appended record, or one posted with the cursor outside the rows, goes to the end;
            // otherwise it goes before the cursor's row. With 3 rows and the cursor at 1, the new
            // row becomes 1 and the old one moves to 2.
            int at = GetBookmarkFlag(ActiveBuffer()) == rtl::bfEOF || cursor < 0 ||
                             cursor >= static_cast<int>(rows.size())
                         ? static_cast<int>(rows.size())
                         : cursor;
            rows.insert(rows.begin() + at, row);
            cursor = at;
            ++nextId;
        } else {
            // An edited record is found by its id and not by the cursor, which fetches for other
            // buffers may have moved.
            int at = IndexOfId(row.id);
            if (at < 0) rtl::DatabaseError("Record not found");
            rows[static_cast<std::size_t>(at)] = row;
            cursor = at;
        }
    }
    void InternalDelete() override {
        log.push_back("InternalDelete");
        if (cursor < 0 || cursor >= static_cast<int>(rows.size())) rtl::DatabaseError("No current record");
        rows.erase(rows.begin() + cursor);
        // After the erase the cursor stands on the following row. Deleting the last of 3 rows
        // moves it from 2 to 1, and deleting the only row leaves -1.
        if (cursor >= static_cast<int>(rows.size())) cursor = static_cast<int>(rows.size()) - 1;
    }
    void InternalAddRecord(rtl::TRecordBuffer buffer, bool) override {
        log.push_back("InternalAddRecord");
        rows.push_back(RowOf(buffer));
    }

public:
    // Returns false for a null field or when there is no record. A null buffer asks only whether
    // there is a value, and for a BLOB field the null byte is the whole answer: its content goes
    // through CreateBlobStream.
    bool GetFieldData(rtl::TField* field, void* buffer) override {
        rtl::TRecordBuffer rec = RecordBuffer();
        if (rec == nullptr) return false;
        if (field->FieldKind() != rtl::fkData) {
            // A calculated field is a flag byte followed by its value. The flag is 1 when a value
            // is present, the reverse of the null bytes of data fields.
            const std::uint8_t* p = rec + recordSize_ + field->Offset();
            if (p[0] == 0) return false;
            if (buffer != nullptr) std::memcpy(buffer, p + 1, static_cast<std::size_t>(field->DataSize()));
            return true;
        }
        // Field numbers count from 1, the null bytes and offsets_ from 0.
        int i = field->FieldNo() - 1;
        if (rec[nullOffset_ + i] != 0) return false;
        if (buffer != nullptr && !field->IsBlob())
            std::memcpy(buffer, rec + offsets_[static_cast<std::size_t>(i)],
                        static_cast<std::size_t>(field->DataSize()));
        return true;
    }
    // A null buffer sets the field to null. States other than the listed ones are refused before
    // anything is written.
    void SetFieldData(rtl::TField* field, const void* buffer) override {
        rtl::TDataSetState s = State();
        if (s != rtl::dsEdit && s != rtl::dsInsert && s != rtl::dsCalcFields && s != rtl::dsFilter &&
            s != rtl::dsNewValue)
            rtl::DatabaseError("Dataset not in edit or insert mode", this);
        rtl::TRecordBuffer rec = RecordBuffer();
        if (field->FieldKind() != rtl::fkData) {
            std::uint8_t* p = rec + recordSize_ + field->Offset();
            p[0] = buffer != nullptr ? 1 : 0;
            if (buffer != nullptr) std::memcpy(p + 1, buffer, static_cast<std::size_t>(field->DataSize()));
        } else {
            // Comes before the write, so a value that validation rejects by throwing does not
            // reach the record.
            field->Validate(buffer);
            int i = field->FieldNo() - 1;
            rec[nullOffset_ + i] = buffer == nullptr ? 1 : 0;
            if (buffer != nullptr && !field->IsBlob())
                std::memcpy(rec + offsets_[static_cast<std::size_t>(i)], buffer,
                            static_cast<std::size_t>(field->DataSize()));
        }
        // Changes are reported for edits and inserts only; values set while calculating or
        // filtering stay silent.
        if (s != rtl::dsCalcFields && s != rtl::dsFilter && s != rtl::dsNewValue) FieldChanged(field);
    }

    std::unique_ptr<rtl::TStream> CreateBlobStream(rtl::TField* field, rtl::TBlobStreamMode mode) override {
        // The stream keeps the buffer that is current now, even if the state or the active record
        // changes while it is open.
        rtl::TRecordBuffer rec = RecordBuffer();
        if (rec == nullptr) return nullptr;
        return std::make_unique<BlobStream>(*this, rec, field, mode);
    }

    // Counts the stored rows, whether or not a filter would accept them.
    int GetRecordCount() override { return static_cast<int>(rows.size()); }
    int GetRecNo() override {
        if (IsEmpty()) return 0;
        std::int32_t id;
        std::memcpy(&id, ActiveBuffer() + bookmarkOffset_, 4);
        // The position counts from 1 over the unfiltered rows. A record being inserted has an id
        // not yet among them, so -1 + 1 gives 0.
        return IndexOfId(id) + 1;
    }
    bool BookmarkValid(const rtl::TBookmark& b) override {
        if (b.size() < 4) return false;
        std::int32_t id;
        std::memcpy(&id, b.data(), 4);
        // A bookmark stops being valid when its row is deleted, even if another row now has that
        // position.
        return IndexOfId(id) >= 0;
    }
    int CompareBookmarks(const rtl::TBookmark& a, const rtl::TBookmark& b) override {
        if (a.empty() || b.empty()) return rtl::TDataSet::CompareBookmarks(a, b);
        std::int32_t ia, ib;
        std::memcpy(&ia, a.data(), 4);
        std::memcpy(&ib, b.data(), 4);
        // Compares positions, not ids: if row 3 was inserted before row 1, its bookmark is the
        // smaller one. An id without a row counts as position -1 and sorts first.
        int pa = IndexOfId(ia), pb = IndexOfId(ib);
        return pa < pb ? -1 : (pa > pb ? 1 : 0);
    }

    // Finds the first row whose field equals the value's text.
    bool Locate(const std::string& keyFields, const rtl::Variant& keyValues, rtl::TLocateOptions) override {
        CheckBrowseMode();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The key is taken as the name of a single field and compared as text, exactly; the
            // locate options play no part.
            if (RowFieldText(i, keyFields) != rtl::VarToStr(keyValues)) continue;
            DoBeforeScroll();
            cursor = static_cast<int>(i);
            // The cursor is set first because Resync rebuilds the window around it. Without a
            // match neither the cursor nor the scroll events are touched.
            Resync({rtl::rmExact, rtl::rmCenter});
            DoAfterScroll();
            return true;
        }
        return false;
    }

private:
    // Works on a copy of the value and stores it back in the destructor, so a written value shows
    // in the record only once the stream is gone. The dataset and the record buffer must outlive
    // it.
    class BlobStream : public rtl::TMemoryStream {
    public:
        BlobStream(TArrayDataSet& ds, rtl::TRecordBuffer rec, rtl::TField* field, rtl::TBlobStreamMode mode)
            : ds_(ds), rec_(rec), field_(field), mode_(mode) {
            if (mode != rtl::bmWrite) {
                const std::string& v = ds.blobBuffers_[rec][field->FieldNo()];
                if (!v.empty()) WriteBuffer(v.data(), static_cast<std::int64_t>(v.size()));
                SetPosition(0);
            } else {
                // Opened for writing, the stream starts empty and counts as modified: closing it
                // without a write clears the field.
                modified_ = true;
            }
        }
        std::int64_t Write(const void* buffer, std::int64_t count) override {
            modified_ = true;
            return rtl::TMemoryStream::Write(buffer, count);
        }
        ~BlobStream() override {
            if (!modified_ || mode_ == rtl::bmRead) return;
            std::string v(reinterpret_cast<const char*>(Memory()), static_cast<std::size_t>(Size()));
            ds_.blobBuffers_[rec_][field_->FieldNo()] = v;
            // An empty value is stored as null, so empty and null BLOBs read alike.
            ds_.ActiveBufferNull(rec_, field_, v.empty());
            static_cast<rtl::TBlobField*>(field_)->SetModified(true);
            ds_.FieldChanged(field_);
        }

    private:
        TArrayDataSet& ds_;
        rtl::TRecordBuffer rec_;
        rtl::TField* field_;
        rtl::TBlobStreamMode mode_;
        bool modified_ = false;
    };

    // Acts on the buffer passed in, which need not be the active one.
    void ActiveBufferNull(rtl::TRecordBuffer rec, rtl::TField* field, bool isNull) {
        rec[nullOffset_ + field->FieldNo() - 1] = isNull ? 1 : 0;
    }

    // Picks the record that field access refers to in the present state. Null means there is none,
    // as when browsing an empty dataset.
    rtl::TRecordBuffer RecordBuffer() const {
        switch (State()) {
            case rtl::dsCalcFields: return CalcBuffer();
            case rtl::dsFilter: return filterBuffer_;
            case rtl::dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
            case rtl::dsEdit:
            case rtl::dsInsert: return ActiveBuffer();
            default: return nullptr;
        }
    }

    // A string of size 20, an integer and a BLOB get offsets 0, 21 and 25; the null bytes start at
    // 25, the id at 28, and recordSize_ is 33. Values may be unaligned, hence the memcpy calls
    // throughout.
    void Layout() {
        offsets_.clear();
        int at = 0;
        for (int i = 0; i < FieldDefs().Count(); ++i) {
            const rtl::TFieldDef& d = FieldDefs()[i];
            offsets_.push_back(at);
            switch (d.DataType()) {
                case rtl::ftString: at += d.Size() + 1; break;
                case rtl::ftWideString: at += d.Size() + 2; break;
                case rtl::ftBytes: at += d.Size(); break;
                case rtl::ftSmallint:
                case rtl::ftWord:
                case rtl::ftBoolean: at += 2; break;
                case rtl::ftInteger:
                case rtl::ftAutoInc: at += 4; break;
                default: at += rtl::IsBlobType(d.DataType()) ? 0 : 8; break;
            }
        }
        nullOffset_ = at;
        bookmarkOffset_ = at + FieldDefs().Count();
        recordSize_ = bookmarkOffset_ + 5;
    }

    Row RowOf(rtl::TRecordBuffer buffer) {
        Row r;
        // Stops before the id, so the bookmark flag and calculated values are not stored with the
        // row.
        r.data.assign(buffer, buffer + bookmarkOffset_);
        std::memcpy(&r.id, buffer + bookmarkOffset_, 4);
        auto it = blobBuffers_.find(buffer);
        if (it != blobBuffers_.end()) r.blobs = it->second;
        return r;
    }

    void FillBuffer(rtl::TRecordBuffer buffer, const Row& r) {
        std::memcpy(buffer, r.data.data(), r.data.size());
        std::memcpy(buffer + bookmarkOffset_, &r.id, 4);
        buffer[bookmarkOffset_ + 4] = rtl::bfCurrent;
        // Assigning the whole map also removes values left from the record the buffer held before.
        blobBuffers_[buffer] = r.blobs;
    }

    // Next and Prior repeat until a row passes the filter or an end is reached, so rejected rows
    // are skipped inside one call.
    rtl::TGetResult Fetch(rtl::TRecordBuffer buffer, rtl::TGetMode mode) {
        int n = static_cast<int>(rows.size());
        for (;;) {
            switch (mode) {
                case rtl::gmCurrent:
                    if (cursor < 0 || cursor >= n) return rtl::grError;
                    break;
                case rtl::gmNext:
                    // At the end the cursor stays where it is, on the last row or past it, while
                    // Prior moves it to -1 at the start. An empty array gives EOF at once, as -1
                    // >= -1.
                    if (cursor >= n - 1) return rtl::grEOF;
                    ++cursor;
                    break;
                case rtl::gmPrior:
                    if (cursor < 1) {
                        cursor = -1;
                        return rtl::grBOF;
                    }
                    --cursor;
                    break;
            }
            FillBuffer(buffer, rows[static_cast<std::size_t>(cursor)]);
            // Calculated fields are filled before the filter runs, so a filter handler can read
            // them.
            ClearCalcFields(buffer);
            GetCalcFields(buffer);
            if (Accepted(buffer)) return rtl::grOK;
            // Current has no other row to try: repeating would test the same one forever.
            if (mode == rtl::gmCurrent) return rtl::grError;
        }
    }

    bool Accepted(rtl::TRecordBuffer buffer) {
        if (!Filtered() || !OnFilterRecord) return true;
        rtl::TDataSetState saved = SetTempState(rtl::dsFilter);
        filterBuffer_ = buffer;
        bool accept = true;
        try {
            OnFilterRecord(this, accept);
        } catch (...) {
            // Restores the state before passing the exception on; otherwise the dataset would stay
            // in dsFilter.
            RestoreState(saved);
            throw;
        }
        RestoreState(saved);
        return accept;
    }

    std::string RowFieldText(std::size_t i, const std::string& name) {
        // Includes a zeroed calculated area, so a calculated field named here reads as having no
        // value instead of reading past the buffer.
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(recordSize_ + CalcFieldsSize()), 0);
        FillBuffer(buf.data(), rows[i]);
        rtl::TDataSetState saved = SetTempState(rtl::dsFilter);
        filterBuffer_ = buf.data();
        std::string s = FieldByName(name)->AsString();
        RestoreState(saved);
        filterBuffer_ = nullptr;
        blobBuffers_.erase(buf.data());
        return s;
    }

    void GotoId(const void* bookmark) {
        std::int32_t id;
        std::memcpy(&id, bookmark, 4);
        int at = IndexOfId(id);
        // An id without a row leaves the cursor where it was.
        if (at >= 0) cursor = at;
    }

    int IndexOfId(std::int32_t id) const {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].id == id) return static_cast<int>(i);
        return -1;
    }

    bool open_ = false;
    std::vector<int> offsets_;
    int nullOffset_ = 0;
    int bookmarkOffset_ = 0;
    int recordSize_ = 0;
    rtl::TRecordBuffer filterBuffer_ = nullptr;
    // BLOB values by buffer address, then by field number. An entry must go when its buffer is
    // freed.
    std::map<rtl::TRecordBuffer, std::map<int, std::string>> blobBuffers_;
};

}  // namespace ember_test
