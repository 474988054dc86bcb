#pragma once
// A container's byte space that survives a crash or a write torn in half.
//
// Bytes the container had at its last commit are never overwritten in place
// before their old contents are safe: writes below that size are kept in
// memory (reads see them) until Flush commits them all as one step, as a
// rollback journal does:
//   1. the old bytes of every block the commit overwrites, and the old size,
//      go to the journal, which is then flushed to the device;
//   2. the blocks are written in place and the byte space flushed;
//   3. the journal is cut to 0 bytes and flushed: the commit is complete.
// A commit of at most 1 MB also records in its journal the state it leaves
// (see below) and skips the flush of step 3: should the cut journal come back
// after a crash, the byte space already holds that state, and the journal is
// dropped as left over instead of rolled back.
// Writes past the committed size go through at once (nothing refers to them
// until a commit does), and so does growing the byte space, so that a full
// disk still fails the call that needs the room. A journal that holds a
// complete, checked image when the byte space is opened again (a crash during
// step 2) is rolled back first: the byte space gets its old bytes and size
// back. An empty journal, or one that fails its check (a crash during step 1),
// changed nothing and is dropped.
//
// Journal (little-endian): "EMSFSJNL", the old size (8), the body length (8),
// a CRC-32 (4), the size of the state record (4, 0 for none), then the body:
// per region its offset (8), its length (4, at most 1 MB) and its old bytes,
// and the state record last. The CRC-32 covers the 16 bytes after the
// signature, the state record's size when it is not 0, and the body. The
// state record: the new size (8), then per range the commit writes in place
// or wrote straight (below) its offset (8), its length (8) and the CRC-32 of
// its new bytes (4). A journal holds a complete commit's leftover when the
// byte space is at least the new size and every range has its new bytes.
// The file format of the container itself is unchanged: a container without
// a journal beside it reads as before.
//
// Committed bytes the container marks unused (pages that were free at the
// last commit and are handed out again) are written at once as well: nothing
// committed refers to them, so their old contents need no saving. Ranges the
// last journal's state record or redo records cover are the exception: while
// that journal may still lie on the disk (its cut was not flushed), their
// writes wait for the next commit, whose flushed journal replaces it first.
//
// Shrinking is not journaled: the container shrinks its byte space only when
// it is made anew.
//
// A byte space opened with Deferred commits a small change (at most 128 KB of
// new bytes, in place and straight, counted together) with one flush: the
// change's new bytes and size go to the journal as a redo record, appended to
// the records before it; the journal alone is flushed (the change is durable
// from here on), then the bytes are written in place, and the device is asked
// to start writing them without waiting. A change whose bytes written
// straight pass 1 MB (more than a state record checks), while its bytes in
// place fit a record, commits with two flushes instead of the rollback
// path's three: the byte space is flushed first (its straight bytes are
// durable, and the records before are checkpointed with them), then the
// record of the bytes in place alone. The byte space is flushed and the
// journal emptied later, at a checkpoint: before a commit that takes the
// rollback path above, before a cut below the committed size, when the
// journal would pass 1 MB, when a commit flushes the byte space anyway, and
// when the byte space is closed. A redo record (little-endian): "EMSFSRDO",
// the journal's generation (8, drawn anew whenever the journal starts
// empty), its number in the generation (8, from 0), the new size (8), the
// body length (8), the number of ranges (4), a CRC-32 (4) of the 36 bytes
// after the signature and the body, then the body: per range its offset (8),
// its length (4) and its new bytes. An open replays the records in order, up
// to the first that fails its check or does not follow the one before (a
// crash while it was written: its change is not committed), then flushes the
// byte space and empties the journal. Bytes the records of the journal on
// disk hold are never written straight (see the exception below): a replay
// would take them back.
//
// Thread-safety: none, as for the container that owns it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/LargePages.h"
#include "storage/ESFSEngine.h"

namespace ember {

// The name of the journal beside a database file.
std::string ESFSJournalName(const std::string& FileName);

// Reads a journal: false (and no call of Region) for an empty one, one that
// fails its check, whose regions do not fit its old size, whose old size is
// above the size of Data (a byte space never shrinks below the size a
// journal saved, so such a journal is not its own), or whose state record
// Data already holds (the commit completed). Otherwise OldSize receives the
// old size and Region each region's offset and old bytes, in the order they
// were saved. Raises only what Region or Data raise.
bool ESFSReadJournal(TESFSStorage& Journal, TESFSStorage& Data, int64_t& OldSize,
                     const std::function<void(int64_t Offset, const uint8_t* Bytes, int32_t Count)>& Region);

// Whether Journal starts with a redo record's signature.
bool ESFSIsRedoJournal(TESFSStorage& Journal);

// Calls Record, in order, for every redo record of the journal's valid
// chain (see above), each checked whole before the call: its new size and
// its ranges, which lie below that size. SizeNow is the container's size on
// the disk: a record cannot have grown it by more than a journal holds
// between checkpoints, so a larger new size ends the chain. Returns how many
// there were. Raises only what Record raises.
struct TESFSRedoRange {
    int64_t Offset;
    const uint8_t* Bytes;
    int32_t Count;
};
int64_t ESFSReadRedoRecords(TESFSStorage& Journal, int64_t SizeNow,
                            const std::function<void(int64_t NewSize, const std::vector<TESFSRedoRange>& Ranges)>& Record);

// Brings Data to the state a journal describes, without changing the
// journal: a rollback journal's regions and old size, or a redo journal's
// records; false when there was nothing to apply. Raises when Data cannot
// take the bytes.
bool ESFSRollBackInto(TESFSStorage& Data, TESFSStorage& Journal);

class TESFSJournaledStorage : public TESFSStorage {
public:
    // Rolls back what the journal holds from an interrupted commit: into the
    // byte space, then empties the journal; a read-only one only into what
    // reads see (it never writes either). Raises when the rollback fails.
    // Deferred: small commits go through redo records (see above).
    TESFSJournaledStorage(std::unique_ptr<TESFSStorage> Data, std::unique_ptr<TESFSStorage> Journal, bool ReadOnly,
                          bool Deferred = false);
    // Checkpoints (quietly: a failure leaves the records for the next open).
    ~TESFSJournaledStorage() override;

    int64_t GetSize() override;
    // Growing reaches the byte space at once (raises when it cannot grow).
    void SetSize(int64_t NewSize) override;
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override;
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override;
    // Commits (see above). Raises rtl::Exception saying which step failed;
    // the byte space then holds its state from before the call (or, when even
    // that could not be written back, only a reopen restores it and further
    // commits are refused), and the changes stay pending.
    void Flush() override;

    // Whether changes wait for a commit.
    bool Pending() const { return !Blocks.empty(); }
    // A statement commit: the changes survive the end of the process
    // without waiting for the device. True when it made them durable (a
    // commit as Flush).
    bool CommitStatement();
    // Whether the journal holds redo records whose bytes may not be on the
    // disk in place yet.
    bool Deferring() const { return JournalEnd > 0; }
    // Flushes the byte space and empties the journal of its redo records.
    // Raises when the byte space cannot be flushed.
    void Checkpoint();
    // Count bytes from Position that nothing committed uses until the next
    // commit: writes there go straight to the byte space.
    void SetUnused(int64_t Position, int64_t Count);

private:
    static constexpr int64_t kBlockSize = 4096;
    // A pending block: its slot in Arena and how many of its bytes lie below
    // the committed size.
    struct TBlock {
        size_t Slot = 0;
        int64_t Bytes = 0;
    };
    uint8_t* BlockData(const TBlock& B) const { return Arena.Data() + B.Slot * size_t(kBlockSize); }
    // The in-memory copy of block Index (loaded from the byte space first);
    // nullptr when it cannot be read.
    uint8_t* Block(int64_t Index);
    // The bytes of block Index below the committed size.
    int64_t BlockBytes(int64_t Index) const;
    // A run of consecutive pending blocks that changes something, moved
    // with one call.
    struct TRun {
        int64_t Start = 0, Length = 0;
        size_t Old = 0;  // where its old bytes lie in Image
        std::map<int64_t, TBlock>::const_iterator First, Last;
    };
    // Gathers the run's new bytes (in Gather).
    const uint8_t* NewBytes(const TRun& Run);
    // Commits through a redo record; false (nothing done) when the change
    // does not fit one.
    bool CommitRedo(const std::vector<TRun>& Changed);
    // True when the commit went through a redo record (the byte space is
    // not flushed then).
    bool Commit();
    // Drops the pending blocks; their memory stays for the next commit
    // unless a large one made it large.
    void ClearBlocks();
    // Writes straight to the byte space, keeping pending blocks over the
    // same bytes in step; the bytes written.
    int32_t WriteThrough(int64_t Position, const uint8_t* Buffer, int64_t Count);

    std::unique_ptr<TESFSStorage> Data;
    std::unique_ptr<TESFSStorage> Journal;
    bool ReadOnly;
    int64_t Committed = 0;  // the size at the last commit
    std::map<int64_t, TBlock> Blocks;
    // The pending blocks' bytes, kBlockSize per slot, and the commit's
    // journal image and gathered runs: kept from commit to commit, since
    // fresh memory costs a fault per page.
    rtl::TLargeBuffer Arena, Image, Gather;
    size_t Slots = 0;
    std::map<int64_t, int64_t> Unused;  // start -> end, disjoint
    // What went straight to the byte space since the last commit, and the
    // ranges the state record of the last journal written covers.
    std::map<int64_t, int64_t> Direct, Recorded;
    // Set by a cut below the committed size: this commit records no state.
    bool Unrecordable = false;
    bool Deferred = false;
    // The end of the redo records in the journal (0: none), their
    // generation, the number of the next one, and the record being built.
    int64_t JournalEnd = 0;
    uint64_t Generation = 0, NextRecord = 0;
    rtl::TLargeBuffer Record;
    std::string Broken;
};

// A writer's journal that keeps its file's blocks from journal to journal:
// emptying it writes zeros over its first bytes (no reader takes them for a
// signature) instead of cutting the file, so that the next journal is written
// over blocks the file has, and its flush writes data only, not the file's
// size and block map. Past the journal the file may hold bytes of an earlier
// one: behind redo records they stay (a replay ends at the first record that
// does not follow, see above); a rollback journal's length is its file's, so
// its flush cuts them first. A file longer than KeptBytes is cut when the
// journal is emptied, which bounds the room a large commit's journal keeps;
// the close cuts an emptied one, so that the file goes with it.
//
// Whatever a crash keeps of its writes, the file reads as the journal would
// read had it been cut: emptied (zeros at the start), or as it was before.
// Raises what File raises, and rtl::Exception when File takes fewer bytes.
class TESFSKeptJournal : public TESFSStorage {
public:
    explicit TESFSKeptJournal(std::unique_ptr<TESFSStorage> File, int64_t KeptBytes = 2 << 20);
    ~TESFSKeptJournal() override;
    // The journal's length: 0 once emptied, whatever the file still holds.
    int64_t GetSize() override;
    void SetSize(int64_t NewSize) override;
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override;
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override;
    void Flush() override;

private:
    // Learns the file's size at the first use.
    void Know();
    std::unique_ptr<TESFSStorage> File;
    int64_t KeptBytes;
    bool Known = false;
    // The journal's length, the file's, and whether the journal starts with
    // a redo record.
    int64_t Length = 0, FileSize = 0;
    bool Redo = false;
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
