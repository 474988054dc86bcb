#pragma once
// Index definitions and the index file (tableName + ".idx"): a header with
// the change stamp, the definitions, and when the table has records one
// array of physical record numbers per definition, in key order. The arrays
// are trusted only when the stored stamp is the table's and each is a
// permutation of the record numbers; a damaged file is reported so that the
// caller falls back to the default indexes.

#include "engine/ETblTableFile.h"
#include "platform/DB.h"
#include "storage/ETblArrays.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

struct IndexHeaderType {
    std::string Name;
    std::int32_t FieldCount = 0;
    // Key fields in key order; -1 is the record id.
    std::vector<std::int32_t> FieldNos;
    // Bit j (bit j mod 8 of byte j div 8): key field j ascending, or
    // compared without regard to case. (FieldCount + 7) div 8 bytes each.
    std::vector<std::uint8_t> AscendingBits;
    std::vector<std::uint8_t> CaseInsensitiveBits;
    bool AllCaseInsensitive = false;
    bool AllDescending = false;
    // The options given when the index was added (stored as one byte, bit i
    // the option of ordinal i).
    rtl::TIndexOptions Options;

    bool IsAscending(std::int32_t j) const { return (AscendingBits[static_cast<std::size_t>(j / 8)] >> (j % 8) & 1) != 0; }
    bool IsCaseInsensitive(std::int32_t j) const {
        return (CaseInsensitiveBits[static_cast<std::size_t>(j / 8)] >> (j % 8) & 1) != 0;
    }
    // Temporary indexes ("$" names) live only in memory.
    bool IsTemporary() const { return !Name.empty() && Name[0] == '$'; }
};

struct IndexFileHeaderType {
    std::int32_t ChangeStamp = 0;
    std::int32_t IndexCount = 0;
    double Version = emCurrentVersion;
};

// A new index array as the engine makes them.
TemIntArray NewIndexArray(std::int32_t count = 0);

// What an .idx file held.
struct TIndexFileContents {
    enum TState : std::uint8_t {
        // definitions and arrays read and checked
        ifsValid,
        // definitions read; the arrays must be rebuilt from the records
        // (stamp not the table's, arrays missing or damaged)
        ifsStale,
        // the file is damaged or empty: fall back to the default indexes
        ifsInvalid,
    };
    TState State = ifsInvalid;
    IndexFileHeaderType indexFileHeader;
    std::vector<IndexHeaderType> indexList;
    // One per definition, RecordCount entries each, when ifsValid.
    std::vector<TemIntArray> indexArrays;
    // Definitions read whose name begins with "@" (decides whether the
    // fallback recreates the automatic indexes).
    std::int32_t AtNameCount = 0;
    // The stored arrays were damaged although the stamp matched: the file
    // should be rewritten once the arrays are rebuilt.
    bool ArraysDamaged = false;
};

// Reads and checks an .idx file for the table described by table. Nothing
// read is trusted: names must fit their slots, key field counts and numbers
// must name fields of the table (or -1) of indexable types, and every array
// must hold each record number exactly once.
TIndexFileContents LoadIndexFile(TAbstractFile& idxFile, const TTableDefinition& table);
TIndexFileContents DecodeIndexFile(std::string_view bytes, const TTableDefinition& table);

// The whole .idx file: the header (with the table's change stamp and the
// number of definitions written), every definition whose name does not
// begin with "$", and, when the table has records, their arrays (each must
// hold RecordCount entries: build them first). header.ChangeStamp becomes
// the table's stamp. An IndexCount that is not the list's size raises
// "Error in TEmberDataManager.SaveIndexesToDisk - indexCount <>
// indexList.Count! IndexCount = n, indexList.Count = m".
std::string EncodeIndexFile(IndexFileHeaderType& header, const std::vector<IndexHeaderType>& indexList,
                            std::span<const TemIntArray> indexArrays, const TTableDefinition& table);
// Cuts the file to 0 bytes and writes it anew.
void SaveIndexesToDisk(TAbstractFile& idxFile, IndexFileHeaderType& header,
                       const std::vector<IndexHeaderType>& indexList, std::span<const TemIntArray> indexArrays,
                       const TTableDefinition& table);

// The stamp stored in an .idx file, -1 when it holds fewer than 16 bytes.
std::int32_t ReadIndexFileStamp(TAbstractFile& idxFile);

// A new definition as AddIndex makes it (before the index is built):
// fields, descFields and caseInsFields are field lists; ixDescending and
// ixCaseInsensitive in options apply to every key field. Raises ETblException
// 1067 for a key name the table lacks, and "Error in TEmberDataManager.
// InternalAddIndex - ..." for an empty name, a name too long for the table's
// version, an empty key list, a name already used (without regard to ASCII
// case) and a key field whose type cannot be indexed. The name is cut to 255
// characters.
IndexHeaderType MakeIndexDefinition(const TTableDefinition& table, const std::vector<IndexHeaderType>& indexList,
                                    std::string_view indexName, std::string_view fields, rtl::TIndexOptions options,
                                    std::string_view descFields, std::string_view caseInsFields);

// The indexes CreateDefaultIndexes adds: "@" + the record-id field's name
// (unique); with autoIndexes, for every field that is not Bytes or BLOB, in
// order, "@@" + name (case-insensitive, String and WideString fields only)
// and "@" + name.
std::vector<IndexHeaderType> DefaultIndexDefinitions(const TTableDefinition& table, bool autoIndexes);

// The number of the index named indexName (without regard to ASCII case),
// -1 when none.
std::int32_t FindIndexByName(const std::vector<IndexHeaderType>& indexList, std::string_view indexName);

// Checks and removes an index definition and its array; the result is the
// number it had, and the later indexes move down by one. Raises for a
// closed table, an empty or unknown name, the last index ("TEmberDataManager.
// DeleteIndex - last index deleted!", nothing removed) and index 0, the
// record-id index that bookmarks and key checks use. indexArrays and
// indexBuilt, when not empty, are kept parallel to indexList.
std::int32_t DeleteIndexDefinition(bool isOpen, std::vector<IndexHeaderType>& indexList,
                                   IndexFileHeaderType& header, std::vector<TemIntArray>& indexArrays,
                                   std::vector<std::uint8_t>& indexBuilt, std::string_view indexName);

}  // namespace ember
