#pragma once
// A container's byte space that survives a crash or a write torn anywhere,
// through a journal beside it in the record layout of
// storage/ETblJournalRecord.h (file number 0: the byte space).
//
// Bytes the container had at its last commit are never overwritten in place
// before their old contents are safe: writes below that size are kept in
// memory in blocks (reads see them) until a commit. Writes past the
// committed size, and over bytes the container marks unused (pages that
// were free at the last commit, SetUnused), go straight: nothing committed
// refers to them. They wait in memory too (reads see them), at most
// kMaxLater bytes, and reach the byte space, unflushed, when that bound is
// passed (those written longest ago, pieces side by side in one write), with
// a commit, before the byte space is flushed (a checkpoint), at a spill and
// at the close; a cut drops those past it. A write of more than a quarter of
// the bound, or past the byte space's end, goes at once. Growing reaches the
// byte space at once, so that a full disk fails the call that needs the
// room. A commit (Flush) takes one of two paths, each a few named steps:
//
// Redo (Deferred, at most kMaxRedoBytes changed): 1. a redo record of the
// changed bytes (and of the bytes written straight since the last record,
// unless they pass kMaxInline: those are flushed to the byte space first),
// appended to the journal, which is flushed: the commit is durable; 2. the
// blocks and the waiting straight bytes written in place, unflushed. The
// records stay until a checkpoint (Checkpoint) flushes the byte space and
// empties the journal: before a commit that takes the rollback path, when
// the journal passes kMaxRedoJournal, and at the close.
//
// Rollback (any other commit): 1. the old bytes of what the commit
// overwrites, with the committed size, go to the journal as an image, which
// is flushed; 2. the blocks are written in place and the byte space flushed;
// 3. the journal is emptied and flushed: the commit is complete. A failure
// in step 2 writes the old bytes back at once.
//
// Blocks of more than kMaxPending bytes are spilled (while no statement
// records hold any): their image is appended to the journal, which is
// flushed, and they are written in place unflushed; the journal holds the
// way back to the last commit until the next commit, which takes the
// rollback path.
//
// A statement commit (CommitStatement) makes the changes survive the end of
// the process without waiting for the device: a redo record of the bytes
// changed since the last record (found as they are written, so that a page
// written again whole for a few changed bytes costs those bytes: a write of
// at most kMaxCompared bytes is compared with the byte space before it makes
// blocks, and makes none where it first changes nothing; a larger one's first
// write of a block it fills goes whole) and of the bytes written straight
// is appended unflushed, and the blocks stay in memory, away from the byte
// space, until a commit; the straight bytes wait as above. The record is
// then the statement's only write, and a page that several statements
// append to reaches the byte space once: a replay of the chain writes back
// every byte the statements since the last commit wrote straight, whether
// it reached the byte space or not. A write straight compares only over bytes the chain writes back (those written
// straight since the last commit, and a statement's growth, whose record
// cuts at its old end before its bytes): a later statement may write over
// them before its own record, and a replay must undo that. A power loss
// may lose such records from the end of the chain only: the byte space
// opens in the state of the last commit or of a later statement commit,
// never a mix. A commit while records hold changes goes through a redo
// record whatever its size.
//
// A cut below the committed size is committed at once, after the changes
// before it, as a redo record of the cut (only a container made anew cuts).
//
// Opening (the constructor) applies what the journal holds: a redo chain
// replayed first to last, an image chain rolled back last to first; then the
// byte space is flushed and the journal emptied. An empty journal, or one
// whose first record is torn, changed nothing. A read-only open sees the
// journal's state without writing, and refuses one it cannot show (a redo
// record that grew the byte space). A journal of another layout is never
// dropped: the open raises and leaves it.
//
// The file format of the container itself is unchanged.
//
// Thread-safety: none, as for the container that owns it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/LargePages.h"
#include "storage/ESFSEngine.h"
#include "storage/ETblJournalRecord.h"

namespace ember {

// The name of the journal beside a database file.
std::string ESFSJournalName(const std::string& FileName);

// Brings Data to the state the journal describes, without changing the
// journal (an open that keeps the container in memory); false when there
// was nothing to apply. Raises when the journal is of another layout or
// Data cannot take the bytes.
bool ESFSApplyJournal(TESFSStorage& Data, TESFSStorage& Journal);

class TESFSJournaledStorage : public TESFSStorage {
public:
    // Applies what the journal holds (see above): into the byte space, then
    // empties the journal; a read-only one only into what reads see (it
    // never writes either). Raises when that fails, or the journal is of
    // another layout (it stays). Deferred: commits may go through redo
    // records. An emptied journal keeps up to KeptJournal bytes of its file
    // for the next records (see TJournalLog).
    TESFSJournaledStorage(std::unique_ptr<TESFSStorage> Data, std::unique_ptr<TESFSStorage> Journal, bool ReadOnly,
                          bool Deferred = false, int64_t KeptJournal = 0);
    // Checkpoints (quietly: a failure leaves the records for the next open)
    // and cuts the emptied journal's file.
    ~TESFSJournaledStorage() override;

    int64_t GetSize() override;
    // Growing reaches the byte space at once (raises when it cannot grow),
    // which must show the new bytes as zeros, as a file does; a cut below
    // the committed size is committed (see above).
    void SetSize(int64_t NewSize) override;
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override;
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override;
    // Commits (see above). Raises rtl::Exception saying which step failed;
    // the byte space then holds its state from before the call (or, when even
    // that could not be written back, only a reopen restores it and further
    // commits are refused), and the changes stay pending.
    void Flush() override;
    // A statement commit (see above). True when it committed instead (not
    // Deferred, after a spill, or past its bounds). Raises as Flush.
    bool CommitStatement();

    // Whether changes wait for a commit.
    bool Pending() const { return !Blocks.empty(); }
    // Whether the journal holds redo records whose bytes may not be on the
    // disk in place yet.
    bool Deferring() const;
    // Flushes the byte space and empties the journal of its redo records.
    // Raises when the byte space cannot be flushed.
    void Checkpoint();
    // Count bytes from Position that nothing committed uses until the next
    // commit: writes there go straight to the byte space.
    void SetUnused(int64_t Position, int64_t Count);
    // The next read that goes to the byte space is about to be written back
    // changed (a page written in part): its bytes are kept (at most
    // kMaxKept bytes, the last kKeptReads such reads or writes straight) for
    // the write's comparison and for the next record, which then need no
    // read of their own; when kept bytes hold it already, it reads none
    // either. They stay in step with writes straight to the byte space and
    // are dropped by anything else that changes it.
    void KeepNextRead() { KeepNext = true; }
    // WriteAt for a writer that knows what it writes over: the bytes of
    // Buffer equal what reads see now except in Changed (ranges of the byte
    // space, start -> end, disjoint). Of the blocks this write fills that
    // are not in memory, those that hold none of Changed are left as they
    // are, the others made from Buffer, without a read of the byte space;
    // the next record holds only their bytes in Changed. Anything else goes
    // as WriteAt. A byte that differs outside Changed is not recorded.
    int32_t WriteKnown(int64_t Position, const void* Buffer, int32_t Count, const std::map<int64_t, int64_t>& Changed);

    // A commit goes through a redo record when its changed bytes fit this;
    // bytes written straight go in the record too while they fit kMaxInline;
    // past kMaxRedoJournal the records are checkpointed; blocks past
    // kMaxPending are spilled.
    static constexpr int64_t kMaxRedoBytes = int64_t{4} << 20;
    static constexpr int64_t kMaxInline = int64_t{1} << 20;
    static constexpr int64_t kMaxRedoJournal = int64_t{64} << 20;
    static constexpr int64_t kMaxPending = int64_t{64} << 20;
    // Bytes written straight wait in memory up to this many (see above).
    static constexpr int64_t kMaxLater = int64_t{512} << 10;

private:
    static constexpr int64_t kBlockSize = 512;
    // A pending block: its slot in Chunks, how many of its bytes lie below
    // the committed size, and whether it was made for a write that fills it
    // and is not read (its bytes are not set until that write).
    struct TBlock {
        size_t Slot = 0;
        int64_t Bytes = 0;
        bool Unread = false;
    };
    using TBlockIt = std::map<int64_t, TBlock>::const_iterator;
    // A run of consecutive pending blocks, moved with one call.
    struct TRun {
        int64_t Start = 0, Length = 0;
        TBlockIt First, Last;
    };
    // The pending blocks' memory: chunks of kChunkSlots slots (64 KB) from
    // the heap, added as blocks are made, so that growing never copies or
    // faults in anew the blocks already held, and a few statements' blocks
    // take memory the process has used before rather than fresh pages.
    static constexpr size_t kChunkSlots = size_t((int64_t{64} << 10) / kBlockSize);
    uint8_t* BlockData(const TBlock& B) const {
        return Chunks[B.Slot / kChunkSlots].get() + (B.Slot % kChunkSlots) * size_t(kBlockSize);
    }
    // Block Index in memory, for a write that puts [From, To) in blocks:
    // made with those after it up to To that are not in memory either, with
    // one read of the byte space unless the write fills them all (Unread);
    // or alone from its bytes Was, already read. Nullptr when it cannot be
    // read or a spill failed.
    TBlock* Block(int64_t Index, int64_t From, int64_t To, const uint8_t* Was = nullptr);
    // Reads from the pending blocks when they hold every byte asked for.
    bool ReadBlocks(int64_t Position, void* Buffer, int32_t Count);
    int64_t BlockBytes(int64_t Index) const;
    // Writes straight to the byte space, keeping pending blocks over the
    // same bytes in step, and notes in Direct what it changed (all of a
    // write past kMaxCompared bytes); the bytes written.
    int32_t WriteThrough(int64_t Position, const uint8_t* Buffer, int64_t Count);
    // The runs of pending blocks, each at most 1 MB.
    std::vector<TRun> Runs();
    // Copies Count bytes From into a block's bytes To (at Position of the
    // byte space), noting in Changes the runs that differ (all of them, in
    // Filled, for an unread block).
    void Change(int64_t Position, uint8_t* To, const uint8_t* From, size_t Count, bool Unread);
    // Gathers the run's new bytes (in Gather).
    const uint8_t* NewBytes(const TRun& Run);
    // Reads a run's old bytes from the byte space into Out.
    void OldBytes(const TRun& Run, uint8_t* Out);
    void RefuseBroken() const;
    // Count bytes of the byte space from Position as waiting (Later), kept
    // (see KeepNextRead) or grown zeros into Out; false when they do not
    // hold them all.
    bool KeptBytes(int64_t Position, uint8_t* Out, int64_t Count) const;
    // Reads Count bytes of the byte space from kept reads, else from the
    // byte space; false when they cannot be read whole.
    bool ReadData(int64_t Position, uint8_t* Out, int64_t Count);
    // Brings kept reads over the bytes just written straight up to date, and
    // keeps those bytes when none holds them all; when they wait in memory
    // (Waits), drops the kept reads over them instead.
    void KeepInStep(int64_t Position, const uint8_t* Buffer, int64_t Count, bool Waits);
    // Keeps Count bytes of the byte space from Position in place of the
    // oldest kept ones.
    void Keep(int64_t Position, const uint8_t* Bytes, int64_t Count);
    void ForgetKept() {
        for (TKept& k : Kept) k.Bytes.clear();
        Zeros.clear();
    }
    // The bytes [Start, End) are written: no longer known as zeros.
    void NotZeros(int64_t Start, int64_t End);

    // The paths and their steps (see above). RecordRedo builds the record in
    // Record (its size, 0 when nothing changed) and gives its ranges;
    // JournalImages starts from a flushed byte space (a checkpoint where
    // statement records wait) and appends, synced, the image of the runs
    // that change a byte (their ranges in Imaged); its size, 0 when nothing
    // changed.
    void Recover();
    // A read-only open's view of a redo chain, in blocks.
    void SeeRedo(const std::vector<TJournalRecord>& Chain);
    bool RedoFits(bool Statement);
    void CommitRedo(bool Durable);
    std::size_t RecordRedo(bool Durable, bool& FlushFirst, std::vector<std::pair<int64_t, int64_t>>& Ranges);
    // Writes the runs in place, those at most kMaxGap apart as one span.
    void ApplyBlocks(const std::vector<TRun>& Runs);
    void ApplyRun(const TRun& Run);
    static constexpr int64_t kMaxGap = int64_t{8} << 10;
    void CommitRollback();
    std::size_t JournalImages(std::vector<TRun>& Changed, std::map<int64_t, int64_t>& Imaged);
    void Spill();
    void CutCommitted(int64_t NewSize);
    // After a commit: the committed size and what goes straight start anew.
    void Committed();
    // Drops the pending blocks; their memory stays for the next commit
    // unless a large one made it large.
    void ClearBlocks();

    // The byte space, with the bytes written straight that wait (Later).
    class TLater;
    std::unique_ptr<TESFSStorage> Data;
    TLater* Later = nullptr;
    std::unique_ptr<TESFSStorage> Journal;
    TJournalLog Log;
    bool ReadOnly;
    bool Deferred;
    int64_t CommittedSize = 0;  // the size at the last commit
    int64_t SizeAtRecord = 0;   // and at the last record
    // Bytes below it hold the state of the last record unless written since
    // (no cut since the record reached below it).
    int64_t KeptBelow = 0;
    std::map<int64_t, TBlock> Blocks;
    // The ranges (start -> end, disjoint) of the blocks' bytes changed since
    // the last record, those of blocks filled unread since, and the runs of
    // one comparison.
    std::map<int64_t, int64_t> Changes, Filled;
    std::vector<std::pair<size_t, size_t>> Diff;
    // The ranges of the record being made (sorted, disjoint), kept from
    // record to record.
    std::vector<std::pair<int64_t, int64_t>> RecordRanges;
    // The pending blocks' bytes, kBlockSize per slot, the commit's record
    // and gathered runs, and the old bytes of a straight write: kept from
    // commit to commit, since fresh memory costs a fault per page.
    std::vector<std::unique_ptr<uint8_t[]>> Chunks;
    rtl::TLargeBuffer Record, Gather, Before;
    // The byte space's bytes a write compares with, before it makes blocks;
    // the blocks such writes left unchanged since the last commit (at most
    // kMaxUnchanged, then forgotten).
    std::vector<uint8_t> Was;
    // Reads kept for a write that follows (see KeepNextRead), the oldest
    // replaced first.
    struct TKept {
        int64_t Position = 0;
        std::vector<uint8_t> Bytes;
    };
    static constexpr size_t kKeptReads = 16;
    static constexpr int64_t kMaxKept = int64_t{64} << 10;
    TKept Kept[kKeptReads];
    size_t NextKept = 0;
    // Ranges (start -> end, disjoint) the byte space grew by and nothing
    // wrote since: zeros, read as kept bytes are. Each growth adds one (a
    // few per commit), and anything that changes the byte space otherwise
    // than a write straight drops them all.
    std::map<int64_t, int64_t> Zeros;
    static constexpr size_t kMaxZeros = 1024;
    bool KeepNext = false;
    // The write in progress through WriteKnown: its first byte and what
    // differs (nullptr for any other write).
    const std::map<int64_t, int64_t>* Known = nullptr;
    std::set<int64_t> Unchanged;
    static constexpr size_t kMaxUnchanged = 65536;
    static constexpr int64_t kMaxCompared = int64_t{256} << 10;
    size_t Slots = 0;
    // Ranges (start -> end, disjoint) that go straight: unused since the
    // last commit, or imaged by a spill; what went straight since the last
    // record; and what went straight since the last commit (whole: what a
    // write left as it was is in a record already) or a statement grew by,
    // which the records since and the next one hold: a replay of the chain
    // writes those bytes back, so only there may a write straight record
    // just what it changes.
    // Elsewhere the byte space's bytes (a free page's old ones, grown zeros)
    // are in no record, and a later statement's write straight over them
    // before its own record could not be undone.
    std::map<int64_t, int64_t> Straight, Direct, Replayed;
    // What the records of the journal's chain hold (a replay writes them:
    // bytes written straight over them go in the next record): noted as
    // each record is written, so that a statement's few ranges cost no
    // search, and merged only when needed or grown (NoteRecorded).
    std::vector<std::pair<int64_t, int64_t>> Recorded;
    size_t RecordedMerged = 0;
    void NoteRecorded(int64_t Start, int64_t End);
    // Statement records hold blocks that are not in place; spills' images
    // hold the way back to the last commit.
    bool Held = false;
    bool Spilled = false;
    std::string Broken;
};

// A journal file beside a database file: opened when first needed, created
// only when first written, deleted at the end when it is empty.
class TESFSJournalFile : public TESFSStorage {
public:
    TESFSJournalFile(std::string FileName, bool ReadOnly);
    ~TESFSJournalFile() override;
    int64_t GetSize() override;
    void SetSize(int64_t NewSize) override;
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override;
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override;
    // Raises rtl::EOSError when the data cannot reach the device.
    void Flush() override;

private:
    // Opens the file (Create: makes it when missing); false when it is not there.
    bool Open(bool Create);
    struct File;
    std::unique_ptr<File> F;
    std::string FileName;
    bool ReadOnly;
};

}  // namespace ember
