#pragma once
// Atomic saves of a table's files in a store of plain files (a folder).
//
// While a table is open its four files are seen through TemJournaledFile
// objects: writes and size changes are kept in memory (reads see them) until
// a commit of TemTableJournal makes all of them reach the files as one step,
// through the table's journal (tableName + ".$jr") in the record layout of
// storage/ETblJournalRecord.h. A commit takes one of two paths, each a few
// named steps:
//
// Redo (the table held by this process alone, SetRedo, and at most
// kRedoAppend bytes appended): 1. a redo record of the bytes the commit
// changes (read against the files) is appended to the journal, which is
// flushed: the commit is durable from here on; 2. the changes are written in
// place, unflushed. The journal keeps the records until a checkpoint
// (Checkpoint) flushes the files and empties it: before a commit that takes
// the rollback path, when the journal passes kRedoLimit bytes, before a file
// is detached, and when the table is closed, unless its owner keeps the
// journal (Keep) for the next open of the table in this process (Continue)
// or its own checkpoint later (emCheckpointRedoJournal).
//
// Rollback (any other commit): 1. the before-images of every region the
// commit overwrites or cuts off, with each changed file's old size, go to the
// journal as an image, which is flushed; 2. the changes are written in place
// and the files flushed; 3. the journal is emptied and flushed: the commit is
// complete. A failure in step 2 writes the images back at once. An image of
// more than 64 KB holds, of the bytes the file keeps, only the runs a change
// alters (the others are written again as they were).
//
// A spill (Spill) frees pending memory without a commit: its images are
// appended to the journal, which is flushed, and the changes written in
// place unflushed. The journal then holds the way back to the last commit
// (only the first image of a region counts: applied last to first) until the
// next commit, which takes the rollback path and flushes every file a spill
// wrote. While a commit could go through a redo record, changes holding at
// most kHeldPending bytes and appending at most kRedoAppend stay in memory
// instead. BLOB data announced as appending more than kRedoAppend (see
// TemJournaledFile::ExpectWrites) goes to the file as it comes, once the
// journal holds a flushed image of that file's size at the last commit.
//
// A statement commit (CommitStatement) makes the changes survive the end of
// the process without waiting for the device: a redo record of what changed
// since the last record (written bytes, whole) is appended unflushed, and the
// changes stay in memory, away from the files, until a commit flushes the
// journal and writes them in place. A power loss may lose such records, but
// only from the end of the chain (each is complete or not there): the files
// open in the state of the last durable commit or of a later statement
// commit, never a mix. A commit while records wait (held changes) always goes
// through a redo record; held changes past kHeldPending bytes, or a journal
// past kRedoLimit, are committed at the statement's commit.
//
// Recovery at open (emRecoverTableJournal) reads the journal's chain: a redo
// chain is replayed first to last (its records hold absolute bytes, so a
// replay over files in any state a crash leaves them, torn sectors included,
// gives the state after the last record), an image chain rolled back last to
// first; the files are flushed, and only then is the journal deleted. An
// empty journal, or one whose first record is torn (written before any file
// was touched), is dropped. A journal that cannot be applied (a file it
// names is missing or cannot be written, or its start is of another layout)
// raises an engine error naming the table, and the journal stays.
//
// Failures: a commit that fails before its record is on the device changes
// no table file; one that fails in a rollback commit's step 2 writes the
// before-images back. Either way the changes stay pending (reads keep seeing
// them), the error names the file and the system's reason, and a later commit
// tries again. Not thread-safe: the data manager's lock covers every call.

#include "platform/Exceptions.h"
#include "platform/LargePages.h"
#include "storage/ETblFileManage.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ember {

class TemTableJournal;
class TJournalLog;
class TJournalRecordBuilder;
class TESFSStorage;

// What an open of a table needs to go on with a journal of redo records that
// an earlier open in this process left: its generation, the number of its
// next record and its length.
struct TemRedoState {
    std::uint64_t Generation = 0;
    std::uint64_t Next = 0;
    std::int64_t End = 0;
};

// The table-file numbers kept in the journal.
enum TemJournalFileNo : std::uint8_t { emJournalDat = 0, emJournalIdx = 1, emJournalBif = 2, emJournalBdf = 3 };

// A table file whose changes wait for the journal's commit.
class TemJournaledFile : public TAbstractFile {
public:
    TemJournaledFile(TAbstractFile* inner, std::uint8_t fileNo);

    void SetReadOnly(bool value) override;
    void SetSize(std::int32_t newSize) override;
    void Close() override {}
    // Durability comes with the commit.
    void Flush() override {}
    void Open(bool) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Bytes no pending change writes, all kept by the stored file, are read
    // from it in one go; others as Read gives them.
    std::int32_t ReadPieces(const iovec* pieces, int count) override;
    // As the stored file does.
    bool ReadsPiecesAtOnce() const override { return inner_->ReadsPiecesAtOnce(); }
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    // The pending region those writes join is given its full size when it
    // first grows, until the next commit.
    // In the BLOB data file, expected writes that append more than a redo
    // record takes go straight to the file instead (see AppendsInPlace).
    void ExpectWrites(std::int64_t start, std::int64_t end) override;
    // Not while appends go straight to the file: a writer then gathers them.
    bool HoldsWrites() const override { return !appending_; }
    // A block that neither overlaps nor touches a pending region becomes one
    // as it is (no copy); block gets the largest kept buffer back.
    std::int32_t WriteTaking(rtl::TLargeBuffer& block) override;
    void TakeKept(rtl::TLargeBuffer& block) override;

    TAbstractFile* Inner() const { return inner_; }
    std::uint8_t FileNo() const { return fileNo_; }
    bool Changed() const { return changed_; }

private:
    friend class TemTableJournal;
    void Put(std::int64_t at, const std::uint8_t* data, std::size_t count);
    // Notes [at, end) as written since the last statement record.
    void Unrecorded(std::int64_t at, std::int64_t end);
    // The regions of the file as of the last commit that the pending changes
    // replace and whose before-images the journal does not hold yet.
    std::vector<std::pair<std::int64_t, std::int64_t>> OverwrittenRegions() const;
    // The pending changes write every byte the file keeps past the smallest
    // size set since the last commit (or there are none).
    bool RewritesCut() const;
    // The size below which the file keeps its bytes where no pending change
    // writes them: the smallest size set since the last commit, or, for a
    // file written again from there on (overwritten in place, never cut
    // first), its new size or stored size, whichever is smaller.
    std::int64_t KeptBelow() const;
    // Copies the file's bytes as reads see them in [at, at + n) to out.
    void ViewBytes(std::int64_t at, std::uint8_t* out, std::int64_t n);
    // Copies the pending changes' bytes in [at, at + n) over out.
    void Overlay(std::int64_t at, std::uint8_t* out, std::int64_t n) const;
    // Writes regions[k] at ranges[k] (sorted, disjoint). Nearby regions go
    // out in one write together with the file's bytes between them (gaps
    // end at or below gapsBelow), gathered in scratch. With startWriteback
    // a large region goes out in pieces, the file told after each to start
    // writing it to the device; a redo commit starts none.
    void WriteRegions(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                      const std::vector<const rtl::TLargeBuffer*>& regions, std::int64_t gapsBelow,
                      bool startWriteback, rtl::TLargeBuffer& scratch);
    // Writes the pending changes in place (WriteRegions, the cut to low_
    // first unless the writes cover it), then the size; with flush, flushes
    // the file; startWriteback as for WriteRegions. Raises naming the file.
    void Apply(bool flush, bool startWriteback, rtl::TLargeBuffer& scratch);
    // Writes them as a redo record of changed bytes replays them: the cut
    // to low first, then the regions that change a byte (written, in offset
    // order), then the size. Nearby regions below the cut go out in one
    // write with the file's bytes between them, gathered in scratch: those
    // bytes stay as they are, and a write costs the kernel a walk of the
    // whole cached block it lands in, however few bytes it carries.
    void ApplyChanged(std::int64_t low, const std::vector<bool>& written, rtl::TLargeBuffer& scratch);
    // The changes are in the file now: it is the new starting point.
    void Settle();
    // The journal holds the before-images of regions (and names the file).
    void Journaled(const std::vector<std::pair<std::int64_t, std::int64_t>>& regions);
    // The file's state is durable: the next changes are journaled afresh.
    void Committed();
    // The bytes the pending changes put past the file's stored size.
    std::int64_t AppendedBytes() const;
    // The bytes the pending changes hold in memory.
    std::int64_t PendingBytes() const;
    // Reloads the file's size, dropping every pending change.
    void Forget();
    // Drops every pending region, keeping the largest buffers for reuse.
    void DropPending() noexcept;
    // Room for at least n bytes in region, its contents kept; a kept buffer
    // is used before fresh memory.
    void Grow(rtl::TLargeBuffer& region, std::size_t n);
    // The room a region starting at start needs for a write ending at stop
    // that starts at at: up to the end of the expected writes when the
    // write is one of them.
    std::size_t RoomFor(std::int64_t start, std::int64_t at, std::int64_t stop) const;
    // A write at at goes to the file at once rather than into memory: it
    // appends at the stored end, past the size at the last commit, nothing
    // pending lies there, and the journal holds a flushed image of the file
    // (its size at the last commit, to which a rollback cuts it back).
    bool AppendsInPlace(std::int64_t at) const;
    // Writes count bytes at the stored end (AppendsInPlace); raises naming
    // the file, the file then cut back to its stored end.
    void AppendInPlace(const std::uint8_t* data, std::size_t count);

    TAbstractFile* inner_;
    std::uint8_t fileNo_;
    // The journal that attached the file (nullptr for a file made alone).
    TemTableJournal* owner_ = nullptr;
    // Memory of the small pending regions (one record each when records
    // far apart change): dropped together with them.
    rtl::TLargeBufferArena small_;
    std::map<std::int64_t, rtl::TLargeBuffer> pending_;
    // Buffers of earlier commits, kept: fresh memory is slow to fill.
    std::vector<rtl::TLargeBuffer> spare_;
    std::int64_t base_ = 0;  // the stored file's size
    std::int64_t low_ = 0;   // the smallest size set since the last commit
    std::int64_t size_ = 0;  // the size with the pending changes
    std::int64_t pos_ = 0;
    // The range of the writes announced by ExpectWrites; empty when none.
    std::int64_t expectStart_ = 0;
    std::int64_t expectEnd_ = 0;
    bool changed_ = false;
    // The file's size at the last commit, the regions below it whose
    // before-images the journal holds, and whether the journal names the
    // file at all (only after a spill, until the next commit).
    std::int64_t committed_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> journaled_;
    bool entered_ = false;
    // A spill wrote changes in place that no flush has made durable.
    bool spilled_ = false;
    // The expected writes go straight to the file (see ExpectWrites).
    bool appending_ = false;
    // Entering the file in the journal for them failed since the last
    // commit: they are held in memory, as before.
    bool enterFailed_ = false;
    // Bytes appended in place since the device was last told to write.
    std::int64_t unstarted_ = 0;
    // While statement records hold changes: what was written since the last
    // record, the smallest size set since, and the size at that record.
    std::map<std::int64_t, std::int64_t> unrecorded_;
    std::int64_t unrecordedLow_ = 0;
    std::int64_t recordedSize_ = 0;
};

// How the journal reaches the table's store.
struct TemJournalStore {
    // Opens (create: makes anew) a file of the store; raises on failure.
    std::function<TAbstractFile*(const std::string& name, bool create)> Open;
    std::function<void(TAbstractFile*)> Close;
    std::function<bool(const std::string&)> Exists;
    std::function<bool(const std::string&)> Delete;
    // Deletes the journal once it is empty and flushed: an empty journal
    // that comes back after a crash is dropped at the next open, so the
    // removal need not be durable. Delete when not given.
    std::function<bool(const std::string&)> Discard;
};

class TemTableJournal {
public:
    TemTableJournal(std::string journalName, TemJournalStore store);
    // Closes the journal file and deletes it when it holds nothing a later
    // open needs (kept redo records, a spill's images, held changes stay).
    ~TemTableJournal();
    TemTableJournal(const TemTableJournal&) = delete;
    TemTableJournal& operator=(const TemTableJournal&) = delete;

    // Sees an open table file through the journal; the journal owns the
    // view, the caller keeps the file.
    TAbstractFile* Attach(TAbstractFile* inner, std::uint8_t fileNo);
    // The file behind a view made by Attach (or the file itself), the view
    // and its pending changes dropped.
    TAbstractFile* Detach(TAbstractFile* file);
    bool Pending() const;
    // Makes every pending change of every attached file reach the files at
    // once (see above), together with what spills wrote and what statement
    // records hold. Raises an rtl::Exception naming the file and the
    // reason; the files then hold their state from before the call, or,
    // after a spill, the journal still rolls them back to the last commit.
    void Commit();
    // A statement commit (see above): the changes survive the end of the
    // process; a commit makes them durable. Raises as Commit.
    void CommitStatement();
    // Writes the pending changes in place without making them durable (see
    // above): reads see them as before, a crash rolls back to the last
    // commit. Raises as Commit; the changes then stay pending.
    void Spill();
    // A spill wrote changes that the next commit must make durable.
    bool Spilled() const { return spilled_; }
    // Statement records hold changes that are not in the files yet.
    bool Holding() const { return held_; }

    // Whether commits may go through redo records: only while no other
    // process can see the files.
    void SetRedo(bool allowed) { redoAllowed_ = allowed; }
    // The journal holds redo records whose changes may not be flushed yet.
    bool Deferring() const;
    // Flushes every attached file, then empties the journal of its redo
    // records (held changes are committed first). Raises naming the file;
    // the records then stay.
    void Checkpoint();
    // The journal stays as it is when the files are detached and the
    // journal closed: the owner keeps the returned state for a later
    // Continue or emCheckpointRedoJournal. False (nothing kept) while held
    // changes are in the journal alone: the next open replays them.
    bool Keep(TemRedoState& state);
    // Goes on with the redo records an earlier journal of this process kept
    // (before any file is attached): false, changing nothing, when the file
    // is not that journal any more.
    bool Continue(const TemRedoState& state);

    // Commits through redo records append at most this many bytes past the
    // files' sizes; a journal longer than kRedoLimit bytes is checkpointed.
    static constexpr std::int64_t kRedoAppend = std::int64_t{4} << 20;
    static constexpr std::int64_t kRedoLimit = std::int64_t{64} << 20;
    // See Spill and CommitStatement.
    static constexpr std::int64_t kHeldPending = std::int64_t{64} << 20;

private:
    friend class TemJournaledFile;
    // The journal file, opened (create: made) when first needed.
    TJournalLog& Log(bool create);
    void CloseJournal() noexcept;
    // Makes the journal hold a flushed image of file f (its size at the last
    // commit), spilling the pending changes when there are any, so that
    // bytes appended past that size may go to the file at once: a crash
    // then rolls back to the last commit, which cuts them off. The next
    // commit takes the rollback path and flushes the file. Raises as Spill.
    void Enter(TemJournaledFile& f);
    std::vector<TemJournaledFile*> ChangedFiles() const;
    void RefuseBroken() const;
    // The paths (see above).
    void CommitRedo(const std::vector<TemJournaledFile*>& changed);
    void CommitHeld(bool durable);
    void CommitRollback(const std::vector<TemJournaledFile*>& changed, bool durable);
    // The steps of the redo paths: a record of what changed against the
    // files (only those bytes), or of what was written since the last
    // record (whole); each returns the record's size.
    // written receives, per file, which pending regions change a byte.
    std::size_t RecordChanges(const std::vector<TemJournaledFile*>& changed, std::vector<std::vector<bool>>& written);
    std::size_t RecordWritten(const std::vector<TemJournaledFile*>& changed);
    // The steps of the rollback path: an image of the before-images the
    // journal lacks (0 when it needs none); the changes in place, the images
    // written back on failure; the journal emptied.
    std::size_t ImageOverwritten(const std::vector<TemJournaledFile*>& changed);
    void ApplyOrRestore(const std::vector<TemJournaledFile*>& changed, std::size_t image, bool durable,
                        bool spilledBefore);
    void Complete();
    // Writes the image's old bytes back to the files and flushes them.
    void Restore(std::size_t image);
    // The journal's redo records reach the files durably and the journal is
    // emptied (before an image: the rollback path starts from flushed files).
    void DropRedoRecords();

    std::string journalName_;
    TemJournalStore store_;
    std::vector<std::unique_ptr<TemJournaledFile>> files_;
    TAbstractFile* journal_ = nullptr;
    std::unique_ptr<TESFSStorage> journalStorage_;
    std::unique_ptr<TJournalLog> log_;
    // The journal's bytes of the last record; the memory is used again.
    rtl::TLargeBuffer image_;
    // Spans of nearby regions read or written with one call; the memory is
    // used again.
    rtl::TLargeBuffer scratch_;
    // A failed rollback left the journal as the only way back: no further
    // commit until the table is opened again (which rolls back).
    std::string broken_;
    // This journal opened its file (else a journal found there is not its
    // to delete).
    bool opened_ = false;
    // Changes written by a spill and not flushed yet: the journal is the
    // only way back to the last commit and must stay until the next one.
    bool spilled_ = false;
    bool redoAllowed_ = false;
    // Statement records hold changes that wait in memory, and the bytes of
    // those records.
    bool held_ = false;
    std::int64_t heldBytes_ = 0;
    bool kept_ = false;
};

// The error of a journal that recovery cannot apply (the journal stays).
class ETblJournalKept : public rtl::Exception {
    using rtl::Exception::Exception;
};

// Brings a table's files to a consistent state before it is opened: with a
// journal of redo records, replays them; with images, rolls them back (see
// above); an empty journal, or one cut short before its first record was
// complete, is deleted. fileName gives the name of a file number, table the
// table's name for messages. readOnly: nothing is written; files that hold
// every change a redo chain makes are read as they are (the journal stays),
// others raise. Raises ETblJournalKept naming the table when the journal
// cannot be applied (the journal then stays), and what the store raises.
void emRecoverTableJournal(const std::string& journalName, const TemJournalStore& store,
                           const std::function<std::string(std::uint8_t)>& fileName, bool readOnly,
                           const std::string& table = std::string());

// Flushes the table files (fileName: by number; those that exist) and
// deletes the journal, when the journal is still the one of state (a
// journal of redo records kept by TemTableJournal::Keep). False when it is
// not (another process recovered it already, or it is gone). Raises when a
// file cannot be flushed or the journal cannot be emptied.
bool emCheckpointRedoJournal(const std::string& journalName, const TemJournalStore& store,
                             const std::function<std::string(std::uint8_t)>& fileName, const TemRedoState& state);

// "<file>: <the system's reason>" for a failed write to file.
std::string emWriteFailure(const TAbstractFile& file, int error);

}  // namespace ember
