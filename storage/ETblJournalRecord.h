#pragma once
// The records of the engine's two journals: the journal beside a database
// file (storage/ESFSJournal.h) and a table's journal in a folder
// (engine/ETblJournal.h) write one layout, made, read and applied here.
//
// A journal holds a chain of records, written since it was last emptied.
// A record (little-endian):
//    0  "EmberJr3"
//    8  kind (1): 1 a redo record (new bytes, replayed first to last), 2 a
//       rollback image (old bytes, applied last to first)
//    9  three zero bytes
//   12  body length (4), at most kJournalMaxBody
//   16  generation (8): drawn anew whenever the journal starts empty
//   24  number in the chain (8), from 0
//   32  CRC-32 (4) of bytes 8 to 31 and of the body
//   36  body: per file the record changes (each once): its number (1), the
//       size it is cut to first when longer (8; kJournalNoCut cuts nothing),
//       its size after (8), its number of ranges (4), and per range
//       (ascending, disjoint, ending at or below that size) its offset (8),
//       its length (4, at least 1) and its bytes.
// An entry applied to a file cuts it to its cut, writes its ranges, then
// gives it its size when it is shorter, or when it is longer and the cut is
// not above that size (ApplyJournalEntry). A redo record holds the new bytes
// of a commit; an image the old bytes of what a commit overwrites or cuts
// off, with the file's old size as its cut and size.
//
// The chain is the records that follow each other from the journal's start:
// the first record's kind and generation, numbers 0, 1, 2 and on, every one
// complete and its check holding. It ends at the first that does not follow:
// a record torn by a crash, one never written (bytes of an earlier chain
// behind the last), or the end of the file. A journal is written so that a
// record is on the device before anything it describes reaches a file:
// whatever a crash leaves of a record that does not follow changed nothing.
//
// A journal's start tells an empty journal (fewer than 8 bytes, or 8 bytes
// each either zero or the signature's byte there: emptied, or a first record
// torn over an emptied start) from a chain and from bytes of another layout,
// which no journal of this version wrote and which recovery never takes for
// empty (see TJournalStart).
//
// Thread-safety: the functions share nothing; a TJournalLog is used by one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/LargePages.h"

namespace ember {

class TESFSStorage;

enum class TJournalKind : std::uint8_t { Redo = 1, Image = 2 };

constexpr std::size_t kJournalHeaderSize = 36;
constexpr std::size_t kJournalEntryHead = 21;  // file (1), cut (8), size (8), range count (4)
constexpr std::size_t kJournalRangeHead = 12;  // offset (8), length (4)
constexpr std::int64_t kJournalNoCut = INT64_MAX;
// The longest body a reader accepts: it allocates that much for one record.
constexpr std::int64_t kJournalMaxBody = std::int64_t{1} << 30;

struct TJournalRange {
    std::int64_t Offset = 0;
    const std::uint8_t* Bytes = nullptr;
    std::int64_t Count = 0;
};

struct TJournalEntry {
    std::uint8_t File = 0;
    std::int64_t Cut = kJournalNoCut;
    std::int64_t Size = 0;
    std::vector<TJournalRange> Ranges;
};

struct TJournalHeader {
    TJournalKind Kind = TJournalKind::Redo;
    std::uint32_t BodyLength = 0;
    std::uint64_t Generation = 0;
    std::uint64_t Number = 0;
};

// A record read from a journal: its bytes, and its entries pointing into
// them (moving the record keeps them valid).
struct TJournalRecord {
    TJournalHeader Header;
    std::vector<std::uint8_t> Bytes;
    std::vector<TJournalEntry> Entries;
};

// Builds one record in a buffer. Range hands out room for a range's bytes,
// valid until the next call; the buffer grows as needed (its memory is kept
// by its owner from record to record). Finish fills in the counts, the
// length and the check, and returns the record's size.
class TJournalRecordBuilder {
public:
    TJournalRecordBuilder(rtl::TLargeBuffer& Out, TJournalKind Kind, std::uint64_t Generation, std::uint64_t Number);
    void Entry(std::uint8_t File, std::int64_t Cut, std::int64_t Size);
    std::uint8_t* Range(std::int64_t Offset, std::int64_t Count);
    std::size_t Finish();

private:
    void CloseEntry();
    rtl::TLargeBuffer& Out;
    std::size_t EntryAt = 0;
    std::uint32_t Ranges = 0;
    bool Open = false;
};

// Reads the 36-byte header at Bytes: false unless it starts with the
// signature, names a kind, has its zero bytes and a body length in range.
// Pure.
bool DecodeJournalHeader(const std::uint8_t* Bytes, TJournalHeader& Header);

// Decodes a whole record (Size bytes, header and body): false unless its
// header reads, its body is Size - kJournalHeaderSize bytes, its check
// holds and every entry and range is in order and in range. The entries
// point into Bytes. Pure: no other effect, whatever the bytes.
bool DecodeJournalRecord(const std::uint8_t* Bytes, std::size_t Size, TJournalHeader& Header,
                         std::vector<TJournalEntry>& Entries);

// What a journal's first bytes are (Size of them, at least the first 8 when
// there are that many): nothing to recover, the start of a record, or bytes
// of another layout. Pure.
enum class TJournalStart { Empty, Chain, Unknown };
TJournalStart ClassifyJournalStart(const std::uint8_t* Bytes, std::size_t Size);

// The journal's chain, read one record at a time (each checked whole before
// the next is read); End receives where it ends. An empty journal, or one
// whose first record does not hold, gives none. Raises rtl::Exception when
// the journal's start is of another layout (TJournalStart::Unknown), and
// what Journal raises.
std::vector<TJournalRecord> ReadJournalChain(TESFSStorage& Journal, std::int64_t* End = nullptr);

// Brings File to the state after Entry (see above). Raises rtl::Exception
// naming What when File does not take it.
void ApplyJournalEntry(TESFSStorage& File, const TJournalEntry& Entry, const std::string& What);

// Applies a chain: a redo chain's records first to last, an image chain's
// last to first (the first image of a range holds its oldest bytes); File
// gives the file of a number (it raises for a number it does not know).
void ApplyJournalChain(const std::vector<TJournalRecord>& Chain,
                       const std::function<TESFSStorage&(std::uint8_t File)>& File);

// The runs [from, to) of n bytes where now differs from was, in order; runs
// at most 8 bytes apart are one (a range of its own costs its 12-byte head).
void ChangedRuns(const std::uint8_t* Now, const std::uint8_t* Was, std::size_t N,
                 std::vector<std::pair<std::size_t, std::size_t>>& Runs);

// Reads exactly Count bytes at Position (false when fewer are there);
// writes all of them (raises "cannot write <What> at <position>").
bool ReadExactly(TESFSStorage& S, std::int64_t Position, std::uint8_t* Buffer, std::int64_t Count);
void WriteExactly(TESFSStorage& S, std::int64_t Position, const std::uint8_t* Buffer, std::int64_t Count,
                  const std::string& What);

// Adds [Start, End) to disjoint ranges (start -> end), merged with those it
// touches.
void AddJournalRange(std::map<std::int64_t, std::int64_t>& Ranges, std::int64_t Start, std::int64_t End);

// The records a journal file holds since it was last emptied, and the
// appending of more: each record either reaches the file whole, or the
// journal is cut back to the records before it (a cut that fails marks the
// log broken: its owner must not write a record after that one). Unsynced
// records grow the file a megabyte ahead of them (its zeros end any chain),
// so that most are written inside it. The file is used by the log alone.
//
// Emptying writes zeros over the journal's start (WriteJournalZeros): a
// chain ends there at once and for good, whatever part of the zeros a crash
// keeps, where a cut of the file that a crash takes back only in part could
// leave the first records of a chain whose changes are long in place, and
// replaying only those would take the files back. For the same reason the
// zeros reach the device before a new record is written over the chain. A file longer than
// KeptBytes is cut once the zeros are flushed; a shorter one keeps its
// blocks, so that the next records are written over blocks the file has,
// and their sync writes data only, not the file's size and block map. The
// bytes behind the zeros can never be taken for a chain (see above).
class TJournalLog {
public:
    // Name: the journal's name in messages.
    TJournalLog(TESFSStorage& File, std::string Name, std::int64_t KeptBytes = 0);

    bool Empty() const { return End == 0; }
    TJournalKind Kind() const { return ChainKind; }
    std::uint64_t Generation() const { return ChainGeneration; }
    // The number the next record takes.
    std::uint64_t Next() const { return NextNumber; }
    // The bytes of the records (where the next one goes).
    std::int64_t Length() const { return End; }
    // Records were written since the journal was last flushed.
    bool Unsynced() const { return Dirty; }
    // A failed append could not be taken back: no record may follow.
    const std::string& Broken() const { return BrokenBy; }

    // Starts a record of Kind in Out, next in the chain (a new generation
    // when the journal is empty).
    TJournalRecordBuilder Begin(rtl::TLargeBuffer& Out, TJournalKind Kind);
    // Appends the record Begin started (Size bytes of Out); with Sync the
    // journal is flushed after it. Raises rtl::Exception naming the journal
    // and the reason; the journal then holds the records before it (or the
    // log is broken, see above).
    void Append(const rtl::TLargeBuffer& Out, std::size_t Size, bool Sync);
    // Flushes the journal when records were written since its last flush.
    void Sync();
    // Drops every record (see above); with Sync the emptying is flushed
    // (and a long file cut after), without it the zeros are flushed before
    // the next record is written over them, or at the next Sync.
    void Clear(bool Sync);
    // Goes on with a chain already in the file (its kind, generation, the
    // number of its records and where they end).
    void Adopt(TJournalKind Kind, std::uint64_t Generation, std::uint64_t Next, std::int64_t End);

private:
    TESFSStorage& File;
    std::string Name;
    std::int64_t KeptBytes;
    std::int64_t End = 0;
    TJournalKind ChainKind = TJournalKind::Redo;
    std::uint64_t ChainGeneration = 0, NextNumber = 0;
    bool Dirty = false;
    // Zeros written over a chain are not flushed yet; the file's contents are
    // known (else the first Clear writes zeros whatever it holds).
    bool ZerosUnsynced = false;
    bool Known = false;
    // The file's size as this log last set or read it (-1: not known).
    std::int64_t FileSize = -1;
    std::string BrokenBy;
};

// Writes zeros over the first record's start: the journal then reads as
// empty, whatever part of the zeros a crash keeps. Raises naming Name.
void WriteJournalZeros(TESFSStorage& Journal, const std::string& Name);

// A journal generation unlike any before it: the time, a count and the
// system's random source, mixed.
std::uint64_t NewJournalGeneration();

}  // namespace ember
