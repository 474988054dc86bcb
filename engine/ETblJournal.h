#pragma once
// Atomic saves of a table's files through a rollback journal.
//
// While a table is open its four files are seen through TemJournaledFile
// objects: writes and size changes are kept in memory (reads see them) until
// TemTableJournal::Commit makes all of them reach the files as one step:
//   1. the before-images of every region the commit overwrites or cuts off,
//      and the old size of every file it changes, go to the journal file
//      (tableName + ".$jr"), which is then flushed to the device;
//   2. the changes are written in place and the table files flushed;
//   3. the journal is cut to 0 bytes and flushed: the commit is complete.
// A journal that holds a complete, checked image when the table is opened
// again (a crash during step 2) is rolled back by emRecoverTableJournal,
// which brings every file back to its state before that commit. A journal
// that is empty or fails its check (a crash during step 1) changed nothing
// and is dropped. So after a crash at any write the table files hold the
// state of the last complete commit or of the one in progress, never a mix.
//
// Journal file (little-endian): "EmberJnl", body length (4), CRC-32 of the
// body (4), then per changed file: its number (1: 0 .dat, 1 .idx, 2 .bif,
// 3 .bdf), its old size (4), the number of regions (4), and per region its
// offset (4), length (4) and old bytes. An image of more than 64 KB holds,
// of the bytes the file keeps, only the runs a change alters (the others
// are written again as they were); a small one holds whole regions.
//
// In a store whose flush is one step over all its files (a database file
// with its own journal) step 2 flushes once, after the last file.
//
// A spill (TemTableJournal::Spill) frees the pending memory without the cost
// of a commit: the before-images it adds go to the end of the journal, which
// is flushed, and the changes are written in place unflushed; the journal is
// not emptied. It keeps the image of the state at the last commit (only the
// first before-image of each region is kept; bytes past a file's size at
// the last commit need none), so a crash until the next commit rolls back
// to that state. The next commit flushes every file a spill wrote before it
// empties the journal. A journal of several spills is a sequence of images
// in the layout below, each with its own check; a tail that fails its check
// was cut short before anything it describes was written, and is ignored.
//
// BLOB data appended in bulk. When the log announces writes to the BLOB data
// file that append more than a redo record takes (kRedoAppend), the journal
// first holds a flushed image of that file's size at the last commit (after
// a spill of what is pending); the appended bytes then go to the file as
// they come instead of waiting in memory, unflushed, like a spill's. A
// crash before the next commit rolls back to the last commit, which cuts
// them off; that commit takes the rollback path and flushes the file.
//
// Redo records. While the table is held exclusively in a store of plain
// files (SetRedo), a commit that appends little (at most kRedoAppend bytes
// past the files' sizes) skips steps 1 and 3 and the flush of step 2: it
// appends a redo record of its changes to the journal and flushes the
// journal alone (the commit is durable from here on), then writes the
// changes in place unflushed. The journal stays, and the next commit appends
// its record. A checkpoint (Checkpoint) flushes the table files and empties
// the journal: before a spill or a commit that takes the rollback path,
// after a commit that leaves the journal past kRedoLimit bytes or
// kRedoRecords records, before a file is detached, and when the table is
// closed, unless its owner keeps the journal (Keep) for the next open of the
// table in this process (Continue) or for its own checkpoint later
// (emCheckpointRedoJournal).
//
// A redo record (little-endian): "EmberRd2", the journal's generation (8,
// drawn anew whenever the journal starts empty), its number in the
// generation (8, from 0), the body length (4), a CRC-32 (4) of the 20 bytes
// after the signature and of the body; then per changed file: its number
// (1), the size it is cut to first (4: the bytes from there on are zero
// unless a run writes them; a file written again from its cut on is cut
// no lower than where its bytes are written again), its new size (4), the
// number of ranges (4), and per range (ascending, disjoint, below the new
// size) its offset (4), its length (4), per 512-byte sector of the file it
// touches the CRC-32 of the bytes it replaces there (4, the file's bytes
// before the commit, zero past its end), the number of its runs (4), and
// per run (ascending, disjoint, inside the range) its offset in the range
// (4), its length (4) and its new bytes. The range's bytes outside its runs
// keep the value they have after the cut: a record holds only the bytes a
// commit changes (an updated record's changed fields), while the CRC-32s
// still cover every byte of the range. Records of an earlier layout,
// "EmberRdo", hold each range's new bytes whole in place of its runs; a
// journal of them is replayed the same way.
//
// An open (emRecoverTableJournal) replays the records in order, up to the
// first that fails its check or does not follow the one before (its change
// never reached the files), after checking the files: sector by sector
// (a sector is written whole or not at all), each touched one must hold a
// state it passed through since the last checkpoint (what a crash that lost
// unflushed writes leaves) whose later replaced bytes match their CRCs.
// Files that fail (a backup copy put back, a table made anew under the same
// name) are not the ones the journal was written for: the journal is
// dropped and nothing is written. After the replay the files are flushed,
// and only then is the journal deleted.
//
// A commit that fails in step 1 changes no table file; one that fails in
// step 2 writes the before-images back at once. Either way the changes stay
// pending (reads keep seeing them), the error names the file and the
// system's reason, and a later commit tries again. Not thread-safe: the
// data manager's lock covers every call.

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

// How a redo record describes a file's pending changes: the size the file
// is cut to first, and which pending regions (in offset order) change a
// byte.
struct TemRecordedFile {
    std::int64_t Low = 0;
    std::vector<bool> Written;
};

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
    // Copies the pending changes' bytes in [at, at + n) over out.
    void Overlay(std::int64_t at, std::uint8_t* out, std::int64_t n) const;
    // Writes regions[k] at ranges[k] (sorted, disjoint). Nearby regions go
    // out in one write together with the file's bytes between them (gaps
    // end at or below gapsBelow), gathered in scratch. With startWriteback
    // a large region goes out in pieces, the file told after each to start
    // writing it to the device; a redo commit starts none (see CommitRedo).
    void WriteRegions(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                      const std::vector<const rtl::TLargeBuffer*>& regions, std::int64_t gapsBelow,
                      bool startWriteback, rtl::TLargeBuffer& scratch);
    // Writes the pending changes in place (WriteRegions, starting writeback)
    // and, with flush, flushes the file (raises naming the file).
    void Apply(bool flush, rtl::TLargeBuffer& scratch);
    // Writes them as a redo record replays them (the cut first, then the
    // regions that change a byte in offset order, then the size), so that a
    // crash leaves every sector in a state the record's check knows. Nearby
    // regions below the cut go out in one write with the file's bytes
    // between them, gathered in scratch: those bytes stay as they are, and
    // a write costs the kernel a walk of the whole cached block it lands in
    // (up to 2 MB), however few bytes it carries. Raises naming the file.
    void ApplyRecorded(const TemRecordedFile& recorded, rtl::TLargeBuffer& scratch);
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
    // (its size at the last commit, to which a rollback cuts it back). The
    // bytes need no before-image, and holding them in memory until the
    // commit would only copy them once more.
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
};

// How the journal reaches the table's store.
struct TemJournalStore {
    // Opens (create: makes anew) a file of the store; raises on failure.
    std::function<TAbstractFile*(const std::string& name, bool create)> Open;
    std::function<void(TAbstractFile*)> Close;
    std::function<bool(const std::string&)> Exists;
    std::function<bool(const std::string&)> Delete;
    // The store's flush makes every change to any of its files since its
    // last flush durable as one step (a database file with its own
    // journal): a commit flushes once after writing all files in place,
    // rather than once per file.
    bool FlushesAtomically = false;
    // Deletes the journal once it is empty and flushed: an empty journal
    // that comes back after a crash is dropped at the next open, so the
    // removal need not be durable. Delete when not given.
    std::function<bool(const std::string&)> Discard;
};

class TemTableJournal {
public:
    TemTableJournal(std::string journalName, TemJournalStore store);
    // Closes and deletes the journal file (it is empty between commits).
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
    // once (see above), together with what spills wrote since the last
    // commit. Raises an rtl::Exception naming the file and the reason; the
    // files then hold their state from before the call, or, after a spill,
    // the journal still rolls them back to the last commit.
    void Commit();
    // Writes the pending changes in place without making them durable (see
    // above): reads see them as before, a crash rolls back to the last
    // commit. Raises as Commit; the changes then stay pending. While redo
    // records are allowed and the journal holds no image, changes holding
    // at most kHeldPending bytes of memory and appending at most
    // kRedoAppend bytes stay pending instead (a crash then finds the files
    // as they were at the last commit all the same).
    void Spill();
    // A spill wrote changes that the next commit must make durable.
    bool Spilled() const { return spilled_; }
    // Drops every pending change.
    void Discard();

    // Whether commits may go through redo records (see above): only while
    // no other process can see the files, and never in a store that flushes
    // all its files at once.
    void SetRedo(bool allowed) { redoAllowed_ = allowed && !store_.FlushesAtomically; }
    // The journal holds redo records whose changes may not be flushed yet.
    bool Deferring() const { return redoEnd_ > 0; }
    // Flushes every attached file, then empties the journal of its redo
    // records. Raises naming the file; the records then stay.
    void Checkpoint();
    // The journal stays as it is when the files are detached and the
    // journal closed: the owner keeps the returned state for a later
    // Continue or emCheckpointRedoJournal.
    TemRedoState Keep();
    // Goes on with the redo records an earlier journal of this process kept
    // (before any file is attached): false, changing nothing, when the file
    // is not that journal any more.
    bool Continue(const TemRedoState& state);

    const std::string& JournalName() const { return journalName_; }

    // Commits through redo records append at most this many bytes past the
    // files' sizes; a journal longer than kRedoLimit bytes or of
    // kRedoRecords records is checkpointed.
    static constexpr std::int64_t kRedoAppend = std::int64_t{4} << 20;
    static constexpr std::int64_t kRedoLimit = std::int64_t{64} << 20;
    static constexpr std::uint64_t kRedoRecords = 32;
    // See Spill.
    static constexpr std::int64_t kHeldPending = std::int64_t{64} << 20;

private:
    friend class TemJournaledFile;
    void CloseJournal() noexcept;
    // Makes the journal hold a flushed image of file f (its size at the last
    // commit), spilling the pending changes when there are any, so that
    // bytes appended past that size may go to the file at once: a crash
    // then rolls back to the last commit, which cuts them off. The next
    // commit takes the rollback path and flushes the file. Raises as Spill.
    void Enter(TemJournaledFile& f);
    // Commit (durable) or Spill.
    void Save(bool durable);
    // A commit through a redo record of the changed files.
    void CommitRedo(const std::vector<TemJournaledFile*>& changed);
    // Fills in the header of an image (size bytes, its body after the
    // header), appends it to the journal and flushes it; on failure cuts the
    // journal back to the images before it and raises.
    void WriteImage(std::uint8_t* image, std::size_t size);
    // Before an image is written: the rollback path starts from flushed
    // files. The redo records need no flushed cut of their own: the image
    // written over them from the journal's start replaces them (a crash
    // before leaves records whose changes are all in the flushed files).
    void DropRedoRecords();

    std::string journalName_;
    TemJournalStore store_;
    std::vector<std::unique_ptr<TemJournaledFile>> files_;
    TAbstractFile* journal_ = nullptr;
    // The journal's bytes of the last commit; the memory is used again.
    rtl::TLargeBuffer image_;
    // Spans of nearby regions read or written with one call; the memory is
    // used again.
    rtl::TLargeBuffer scratch_;
    // A failed rollback left the journal as the only way back: no further
    // commit until the table is opened again (which rolls back).
    std::string broken_;
    // The journal is known to be empty on the device (never written, or
    // cut and flushed after the last commit): its removal may be lazy.
    bool emptied_ = true;
    // This journal opened its file (else a journal found there is not its
    // to delete when it holds redo records).
    bool opened_ = false;
    // The bytes of the journal's checked images since the last commit.
    std::int64_t journalEnd_ = 0;
    // Changes written by a spill and not flushed yet: the journal is the
    // only way back to the last commit and must stay until the next one.
    bool spilled_ = false;
    // Redo records: allowed, their bytes in the journal (0: none), their
    // generation and the number of the next one; kept: the owner keeps the
    // journal past the close.
    bool redoAllowed_ = false;
    std::int64_t redoEnd_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t nextRecord_ = 0;
    bool kept_ = false;
};

// Rolls back an interrupted commit before a table is opened: with a
// complete journal, every file it names (fileName gives the name of a file
// number) gets its old bytes and size back. An empty or incomplete journal
// is deleted. readOnly: a complete journal raises instead, since it cannot
// be rolled back. Raises when a file cannot be restored. A journal of redo
// records is replayed instead (see above); readOnly: files that hold every
// change already are read as they are (the journal stays), others raise.
void emRecoverTableJournal(const std::string& journalName, const TemJournalStore& store,
                           const std::function<std::string(std::uint8_t)>& fileName, bool readOnly);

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
