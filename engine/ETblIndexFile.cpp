/*
 * Turns index definitions and their record-number arrays into the bytes of an .idx file and back,
 * and makes, finds and removes definitions in memory. Loading reads the whole file, then decodes
 * the header, the definitions and the arrays in that order, and the state it returns tells how far
 * the content could be used. Saving runs the same layout the other way: one helper checks and
 * writes the head, another hands out the arrays in pieces, and both the in-memory and the on-disk
 * writer use the two. The table's version, not the stored one, decides the width of name slots and
 * whether an options byte is present. Position i means the same index in the definition list and
 * in the arrays, so the two must change together.
 */
#include "engine/ETblIndexFile.h"

#include "engine/ETblByteOrder.h"
#include "engine/ETblFieldNames.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"
#include "storage/ETblFileManage.h"

#include <algorithm>

namespace ember {

namespace bo = byteorder;

namespace {

// Stamp at offset 0 (4 bytes), index count at 4 (4 bytes), version as a double at 8 (8 bytes).
constexpr std::size_t kIndexFileHeaderSize = 16;

// Rounds up to whole bytes: 8 key fields need 1 byte, 9 need 2.
std::size_t BitBytes(std::int64_t fieldCount) { return static_cast<std::size_t>((fieldCount + 7) / 8); }

// The longest name a slot can hold; the slot itself takes one byte more. Reading and writing must
// both take it from here, or every offset after the first name shifts.
std::size_t NameCapacity(const TTableDefinition& table) {
    return HasShortNameSlots(table.tableHeader.Version) ? emOldNameLength : emMaxNameLength;
}

// Asked by both the decoder and the encoder, so that they agree on the length of a definition.
bool StoresOptions(const TTableDefinition& table) { return table.tableHeader.Version > 2.199; }

// Reads one definition at p; false when it is damaged or the file ends
// inside it.
bool DecodeDefinition(std::string_view bytes, std::size_t& p, const TTableDefinition& table, IndexHeaderType& d) {
    // p moves forward only after the bytes it passes were checked to exist, so it never exceeds
    // size and the unsigned size - p cannot wrap. After a false result p and d are left half
    // advanced and must not be used further.
    const std::size_t size = bytes.size();
    const std::size_t nameCap = NameCapacity(table);
    if (size - p < nameCap + 1) return false;
    if (!bo::GetName(bytes, p, nameCap, d.Name) || d.Name.empty()) return false;
    p += nameCap + 1;
    if (size - p < 4) return false;
    d.FieldCount = bo::GetInt32(bytes, p);
    p += 4;
    const auto tableFields = static_cast<std::int64_t>(table.fieldHeaderList.size());
    // A bound on a damaged count before it sizes any memory: a table of 3 fields admits at most (3
    // + 1) * (3 + 1) * 10 = 160 key fields. The arithmetic is in 64 bits.
    if (d.FieldCount < 1 || d.FieldCount > (tableFields + 1) * (tableFields + 1) * 10) return false;
    const std::size_t bits = BitBytes(d.FieldCount);
    // What must follow the count: the field numbers, two bit sets, two flag bytes and perhaps the
    // options. With 9 key fields and options that is 36 + 4 + 2 + 1 = 43 bytes. This one check
    // covers all the reads below.
    const std::size_t rest = 4 * static_cast<std::size_t>(d.FieldCount) + 2 * bits + 2 + (StoresOptions(table) ? 1 : 0);
    if (size - p < rest) return false;
    d.FieldNos.resize(static_cast<std::size_t>(d.FieldCount));
    for (std::int32_t& no : d.FieldNos) {
        no = bo::GetInt32(bytes, p);
        p += 4;
        // A key field is the record id or a stored field that can be ordered.
        if (no == -1) continue;
        // The range test must come before the type test, which uses no as a subscript.
        if (no < 0 || no >= tableFields) return false;
        if (!emIsIndexableFieldType(table.fieldHeaderList[static_cast<std::size_t>(no)].FieldType)) return false;
    }
    d.AscendingBits.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p),
                           bytes.begin() + static_cast<std::ptrdiff_t>(p + bits));
    p += bits;
    d.CaseInsensitiveBits.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(p + bits));
    p += bits;
    d.AllCaseInsensitive = bytes[p] != 0;
    d.AllDescending = bytes[p + 1] != 0;
    p += 2;
    d.Options = {};
    if (StoresOptions(table)) d.Options = rtl::TIndexOptions::FromBits(static_cast<std::uint8_t>(bytes[p++]));
    return true;
}

}  // namespace

TemIntArray NewIndexArray(std::int32_t count) { return TemIntArray(count, 1000, 10000); }

TIndexFileContents DecodeIndexFile(std::string_view bytes, const TTableDefinition& table) {
    // Until the definitions have all been read, the result is an invalid one with no indexes,
    // carrying the table's own stamp and version; each early return hands that back.
    TIndexFileContents c;
    const IndexFileHeaderType empty{table.tableHeader.ChangeStamp, 0, table.tableHeader.Version};
    c.indexFileHeader = empty;
    if (bytes.size() < kIndexFileHeaderSize) return c;

    IndexFileHeaderType h;
    h.ChangeStamp = bo::GetInt32(bytes, 0);
    h.IndexCount = bo::GetInt32(bytes, 4);
    h.Version = bo::GetDouble(bytes, 8);
    // A negative count ends here too. A count that is far too large needs no check of its own:
    // nothing is reserved from it, and the loop stops at the first definition the bytes cannot
    // supply.
    if (h.IndexCount < 1) return c;

    std::size_t p = kIndexFileHeaderSize;
    for (std::int32_t k = 0; k < h.IndexCount; ++k) {
        IndexHeaderType d;
        if (!DecodeDefinition(bytes, p, table, d)) {
            c.indexList.clear();
            return c;  // State stays ifsInvalid; AtNameCount tells what was read
        }
        // Name[0] exists because DecodeDefinition refuses an empty name. The count survives a
        // later failure, although the list is cleared.
        if (d.Name[0] == '@') ++c.AtNameCount;
        c.indexList.push_back(std::move(d));
    }
    // The stored header is taken over only now, so its IndexCount always comes with a list of that
    // size.
    c.indexFileHeader = h;

    const std::int32_t records = table.tableHeader.RecordCount;
    c.indexArrays.reserve(c.indexList.size());
    // One empty array per definition, so that a stale result also has its arrays parallel to the
    // list.
    for (std::size_t i = 0; i < c.indexList.size(); ++i) c.indexArrays.push_back(NewIndexArray());
    // With no records there is nothing to order, so the stamp is not compared and the empty arrays
    // are already right.
    if (records <= 0) {
        c.State = TIndexFileContents::ifsValid;
        return c;
    }
    // In 64 bits the product cannot overflow, even with both counts at 2^31 - 1. Example: 1000000
    // records and 5 indexes need 20000000 bytes. Bytes beyond that are ignored.
    const std::uint64_t arraysBytes =
        std::uint64_t{4} * static_cast<std::uint64_t>(records) * static_cast<std::uint64_t>(h.IndexCount);
    if (h.ChangeStamp != table.tableHeader.ChangeStamp || bytes.size() - p < arraysBytes) {
        c.State = TIndexFileContents::ifsStale;
        return c;
    }
    // Each array must hold every record number exactly once.
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(records));
    // Since exactly records entries are read, it is enough that each is in range and none repeats.
    // With 3 records, the entries 2, 0, 2 fail at the third, whose seen mark is already set.
    for (TemIntArray& a : c.indexArrays) {
        a.SetSize(records);
        std::fill(seen.begin(), seen.end(), std::uint8_t{0});
        for (std::int32_t n = 0; n < records; ++n) {
            const std::int32_t recNo = bo::GetInt32(bytes, p);
            p += 4;
            if (recNo < 0 || recNo >= records || seen[static_cast<std::size_t>(recNo)] != 0) {
                // The arrays that passed are emptied as well: a stale result never carries some
                // filled arrays and some empty ones. The definitions stay usable.
                for (TemIntArray& b : c.indexArrays) b.SetSize(0);
                c.State = TIndexFileContents::ifsStale;
                c.ArraysDamaged = true;
                return c;
            }
            seen[static_cast<std::size_t>(recNo)] = 1;
            a.Items[static_cast<std::size_t>(n)] = recNo;
        }
    }
    c.State = TIndexFileContents::ifsValid;
    return c;
}

TIndexFileContents LoadIndexFile(TAbstractFile& idxFile, const TTableDefinition& table) {
    // A size of 0 or less gives an empty string, which decodes as ifsInvalid.
    const std::int32_t size = idxFile.GetSize();
    std::string bytes(static_cast<std::size_t>(std::max(size, 0)), '\0');
    idxFile.SetPosition(0);
    idxFile.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    return DecodeIndexFile(bytes, table);
}

namespace {

// The header and the definitions of an .idx file; stored gets the number
// of arrays that follow them.
std::string EncodeIndexHead(IndexFileHeaderType& header, const std::vector<IndexHeaderType>& indexList,
                            std::span<const TemIntArray> indexArrays, const TTableDefinition& table,
                            std::int32_t& stored) {
    // Stamping with the table's current value is what lets a later load accept the arrays. The
    // caller's header is changed even when a check below raises.
    header.ChangeStamp = table.tableHeader.ChangeStamp;
    // IndexCount includes temporary indexes, while the count written to the file does not: three
    // definitions, one of them named with "$", have IndexCount 3 and stored 2.
    if (header.IndexCount != static_cast<std::int64_t>(indexList.size())) {
        throw rtl::Exception("Error in TEmberDataManager.SaveIndexesToDisk - indexCount <> indexList.Count! IndexCount = " +
                             rtl::IntToStr(header.IndexCount) +
                             ", indexList.Count = " + rtl::IntToStr(static_cast<std::int64_t>(indexList.size())));
    }
    const std::int32_t records = table.tableHeader.RecordCount;
    stored = 0;
    for (std::size_t i = 0; i < indexList.size(); ++i) {
        if (indexList[i].IsTemporary()) continue;
        ++stored;
        // The decoder expects exactly records entries per array, and EncodeIndexArrays reads that
        // many without checking, so a missing or differently sized array must be refused here.
        if (records > 0 && (i >= indexArrays.size() || indexArrays[i].Count != records)) {
            throw rtl::Exception("Error in TEmberDataManager.SaveIndexesToDisk - index \"" + indexList[i].Name +
                                 "\" is not built");
        }
    }

    std::string out;
    bo::PutInt32(out, header.ChangeStamp);
    bo::PutInt32(out, stored);
    bo::PutDouble(out, header.Version);
    const std::size_t nameCap = NameCapacity(table);
    for (const IndexHeaderType& d : indexList) {
        if (d.IsTemporary()) continue;
        const std::size_t bits = BitBytes(d.FieldCount);
        bo::PutName(out, d.Name, nameCap);
        bo::PutInt32(out, d.FieldCount);
        // Short lists are filled up, field numbers with -1 and bit sets with 0, so that each
        // definition has the length its FieldCount promises to the decoder.
        for (std::int32_t i = 0; i < d.FieldCount; ++i)
            bo::PutInt32(out, static_cast<std::size_t>(i) < d.FieldNos.size() ? d.FieldNos[static_cast<std::size_t>(i)] : -1);
        for (const std::vector<std::uint8_t>* set : {&d.AscendingBits, &d.CaseInsensitiveBits})
            for (std::size_t b = 0; b < bits; ++b) out.push_back(static_cast<char>(b < set->size() ? (*set)[b] : 0));
        out.push_back(d.AllCaseInsensitive ? '\1' : '\0');
        out.push_back(d.AllDescending ? '\1' : '\0');
        // Readers of tables up to version 2.199 expect no options byte.
        if (StoresOptions(table)) out.push_back(static_cast<char>(d.Options.Bits()));
    }
    return out;
}

// Calls put(bytes, n) with the arrays of the stored definitions, in order,
// a piece at a time: a whole table's arrays need no buffer of their own.
template <class Put>
void EncodeIndexArrays(const std::vector<IndexHeaderType>& indexList, std::span<const TemIntArray> indexArrays,
                       std::int32_t records, Put put) {
    // A piece is 64 KB on the stack. For 40000 records put is called with 16384, 16384 and 7232
    // entries.
    constexpr std::size_t kPiece = 16384;
    std::uint8_t piece[4 * kPiece];
    // Relies on EncodeIndexHead having accepted the same lists: indexArrays[i] is not checked
    // again. A skipped temporary index still uses up its position i.
    for (std::size_t i = 0; i < indexList.size(); ++i) {
        if (indexList[i].IsTemporary()) continue;
        const std::int32_t* items = indexArrays[i].Items.data();
        for (std::size_t n = 0; n < static_cast<std::size_t>(records);) {
            const std::size_t count = std::min(kPiece, static_cast<std::size_t>(records) - n);
            for (std::size_t k = 0; k < count; ++k) rtl::PutLE32(piece + 4 * k, static_cast<std::uint32_t>(items[n + k]));
            put(piece, 4 * count);
            n += count;
        }
    }
}

}  // namespace

std::string EncodeIndexFile(IndexFileHeaderType& header, const std::vector<IndexHeaderType>& indexList,
                            std::span<const TemIntArray> indexArrays, const TTableDefinition& table) {
    std::int32_t stored = 0;
    std::string out = EncodeIndexHead(header, indexList, indexArrays, table, stored);
    const std::int32_t records = table.tableHeader.RecordCount;
    if (records > 0) {
        // Reserving once spares the string repeated growth while the pieces are appended.
        out.reserve(out.size() + 4 * static_cast<std::size_t>(records) * static_cast<std::size_t>(stored));
        EncodeIndexArrays(indexList, indexArrays, records,
                          [&out](const std::uint8_t* bytes, std::size_t n) { out.append(reinterpret_cast<const char*>(bytes), n); });
    }
    return out;
}

void SaveIndexesToDisk(TAbstractFile& idxFile, IndexFileHeaderType& header,
                       const std::vector<IndexHeaderType>& indexList, std::span<const TemIntArray> indexArrays,
                       const TTableDefinition& table) {
    std::int32_t stored = 0;
    // The head is built, and the lists thereby checked, before the file is cut: an exception here
    // or from the size check leaves the old file as it was.
    const std::string head = EncodeIndexHead(header, indexList, indexArrays, table, stored);
    // A negative count would turn into a huge unsigned one in the size below.
    const std::int32_t records = std::max<std::int32_t>(table.tableHeader.RecordCount, 0);
    const std::uint64_t size = head.size() + std::uint64_t{4} * static_cast<std::uint64_t>(records) * static_cast<std::uint64_t>(stored);
    // File sizes are 32-bit signed here. With 100000000 records, 5 indexes take about 2.0 GB and
    // pass, 6 take 2.4 GB and are refused.
    if (size > 0x7FFFFFFFu) throw rtl::Exception("Error in TEmberDataManager.SaveIndexesToDisk - index file beyond 2 GB");
    idxFile.SetSize(0);
    idxFile.SetPosition(0);
    // The arrays follow the header in pieces: a file that keeps its writes
    // for a commit makes room for all of them at once.
    idxFile.ExpectWrites(0, static_cast<std::int64_t>(size));
    idxFile.WriteBuffer(head.data(), static_cast<std::int32_t>(head.size()));
    if (records > 0)
        EncodeIndexArrays(indexList, indexArrays, records, [&idxFile](const std::uint8_t* bytes, std::size_t n) {
            idxFile.WriteBuffer(bytes, static_cast<std::int32_t>(n));
        });
}

std::int32_t ReadIndexFileStamp(TAbstractFile& idxFile) {
    // The whole header must be present although only its first four bytes are read, the same
    // minimum DecodeIndexFile sets.
    if (idxFile.GetSize() < static_cast<std::int32_t>(kIndexFileHeaderSize)) return -1;
    char head[4];
    idxFile.SetPosition(0);
    idxFile.ReadBuffer(head, 4);
    return bo::GetInt32(std::string_view(head, 4), 0);
}

IndexHeaderType MakeIndexDefinition(const TTableDefinition& table, const std::vector<IndexHeaderType>& indexList,
                                    std::string_view indexName, std::string_view fields, rtl::TIndexOptions options,
                                    std::string_view descFields, std::string_view caseInsFields) {
    // Key names are resolved before anything else is checked, so an unknown field raises 1067 even
    // if the index name is bad as well. Names in descFields or caseInsFields that are not key
    // fields match nothing and have no effect. The list is only read; adding the result to it is
    // the caller's part.
    const std::vector<std::string> keys = emSplitFieldNameList(fields);
    const std::vector<std::string> descNames = emSplitFieldNameList(descFields);
    const std::vector<std::string> ciNames = emSplitFieldNameList(caseInsFields);
    auto listed = [](const std::vector<std::string>& names, const std::string& key) {
        for (const std::string& n : names)
            if (rtl::SameText(n, key)) return true;
        return false;
    };
    std::vector<std::int32_t> fieldNos;
    for (const std::string& key : keys) {
        const std::int32_t no = table.InternalGetFieldNo(key, false);
        // Only -2 means an unknown name; -1 is the record id and goes into the key as it is.
        if (no == -2) throw ETblException(1067, {key});
        fieldNos.push_back(no);
    }

    // Cut before the checks, so two names that differ only beyond the cut count as the same name.
    const std::string name(indexName.substr(0, emMaxNameLength));
    const auto raise = [](const std::string& problem) {
        throw rtl::Exception("Error in TEmberDataManager.InternalAddIndex - " + problem);
    };
    if (name.empty()) raise("name is empty.");
    if (table.tableHeader.Version <= 4.49 && name.size() > emOldNameLength) raise("name length > .253");
    if (keys.empty()) raise("empty field name list");
    if (FindIndexByName(indexList, name) >= 0) raise("index \"" + name + "\" already exists!");

    IndexHeaderType d;
    d.Name = name;
    d.FieldCount = static_cast<std::int32_t>(keys.size());
    d.Options = options;
    d.AllDescending = options.Contains(rtl::ixDescending);
    d.AllCaseInsensitive = options.Contains(rtl::ixCaseInsensitive);
    d.AscendingBits.assign(BitBytes(d.FieldCount), 0);
    d.CaseInsensitiveBits.assign(BitBytes(d.FieldCount), 0);
    // Every key field starts as ascending, and the loop below clears the descending ones. Bits
    // past the last field stay 0: 10 fields give the bytes 0xFF and 0x03.
    for (std::int32_t j = 0; j < d.FieldCount; ++j)
        d.AscendingBits[static_cast<std::size_t>(j / 8)] |= static_cast<std::uint8_t>(1u << (j % 8));
    for (std::size_t j = 0; j < keys.size(); ++j) {
        const std::int32_t no = fieldNos[j];
        d.FieldNos.push_back(no);
        if (no == -1) continue;  // the record id keeps ascending, case-sensitive bits
        const rtl::TFieldType type = table.GetFieldType(no);
        if (!emIsIndexableFieldType(type)) raise("unsupported field type!");
        const auto bit = static_cast<std::uint8_t>(1u << (j % 8));
        // For the keys A, B, C with B listed as descending, the byte goes from 7 to 5. An index
        // that is descending as a whole has the bits cleared as well as its flag set.
        if (d.AllDescending || listed(descNames, keys[j])) d.AscendingBits[j / 8] &= static_cast<std::uint8_t>(~bit);
        const bool ci = d.AllCaseInsensitive || listed(ciNames, keys[j]);
        // Only text has case, so for other types the bit stays 0 even when AllCaseInsensitive is
        // set.
        if (ci && (type == rtl::ftString || type == rtl::ftWideString)) d.CaseInsensitiveBits[j / 8] |= bit;
    }
    return d;
}

std::vector<IndexHeaderType> DefaultIndexDefinitions(const TTableDefinition& table, bool autoIndexes) {
    std::vector<IndexHeaderType> list;
    const std::string& id = table.tableHeader.RecordIdFieldName;
    // The record-id index must come first: DeleteIndexDefinition protects it by its number 0.
    // Passing the growing list to each call makes a name that comes up twice raise.
    list.push_back(MakeIndexDefinition(table, list, "@" + id, id, rtl::ixUnique, {}, {}));
    if (!autoIndexes) return list;
    for (const FieldHeaderType& f : table.fieldHeaderList) {
        if (f.FieldType == rtl::ftBytes || IsBLOBFieldType(f.FieldType)) continue;
        if (f.FieldType == rtl::ftString || f.FieldType == rtl::ftWideString)
            list.push_back(MakeIndexDefinition(table, list, "@@" + f.Name, f.Name, rtl::ixCaseInsensitive, {}, {}));
        // A String field City thus gets "@@City" and then "@City"; an Integer field gets the
        // second kind only.
        list.push_back(MakeIndexDefinition(table, list, "@" + f.Name, f.Name, {}, {}, {}));
    }
    return list;
}

// The first match counts. MakeIndexDefinition checks new names with this same comparison, so names
// differing only in case cannot both be added through it.
std::int32_t FindIndexByName(const std::vector<IndexHeaderType>& indexList, std::string_view indexName) {
    for (std::size_t i = 0; i < indexList.size(); ++i)
        if (rtl::SameText(indexList[i].Name, indexName)) return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t DeleteIndexDefinition(bool isOpen, std::vector<IndexHeaderType>& indexList,
                                   IndexFileHeaderType& header, std::vector<TemIntArray>& indexArrays,
                                   std::vector<std::uint8_t>& indexBuilt, std::string_view indexName) {
    if (!isOpen) throw rtl::Exception("Error in TEmberDataManager.DeleteIndex - table is not opened.");
    if (indexName.empty()) throw rtl::Exception("Error in TEmberDataManager.DeleteIndex - name is empty.");
    const std::int32_t no = FindIndexByName(indexList, indexName);
    if (no < 0) {
        throw rtl::Exception("Error in TEmberDataManager.DeleteIndex - index \"" + std::string(indexName) +
                             "\" doesn't exist!");
    }
    // Refuse before anything is removed, so the table keeps its indexes.
    if (indexList.size() == 1) throw rtl::Exception("TEmberDataManager.DeleteIndex - last index deleted!");
    // Reached only when other indexes exist; a sole index is refused above with its own message.
    if (no == 0) {
        throw rtl::Exception("Error in TEmberDataManager.DeleteIndex - index \"" + std::string(indexName) +
                             "\" is the record-id index and cannot be deleted!");
    }
    const auto at = static_cast<std::size_t>(no);
    indexList.erase(indexList.begin() + static_cast<std::ptrdiff_t>(at));
    // The count must follow the list, or the next save raises on the mismatch.
    header.IndexCount -= 1;
    // Each parallel list is tested on its own, as it may be empty or shorter than the definitions.
    if (at < indexArrays.size()) indexArrays.erase(indexArrays.begin() + static_cast<std::ptrdiff_t>(at));
    if (at < indexBuilt.size()) indexBuilt.erase(indexBuilt.begin() + static_cast<std::ptrdiff_t>(at));
    // Numbers held elsewhere need adjusting: after index 2 of 0..4 is removed, the former 3 and 4
    // are 2 and 3.
    return no;
}

}  // namespace ember
