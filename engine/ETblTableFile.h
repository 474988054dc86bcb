#pragma once
// The table data file (tableName + ".dat"): the table header, one field
// header per stored field, then the records as fixed-size record images.
// Two layouts exist: the current one (version 4.5, 284-byte header and
// 267-byte field headers) and the old one (versions below 4.49, 56 and 32
// bytes). Everything read from a file is checked before use; a damaged or
// unknown file raises a plain exception naming the file.

#include "platform/FieldTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

class TAbstractFile;

inline constexpr double emCurrentVersion = 4.5;
// AutoIncFlag values: the record-id field is a visible AutoInc field, or hidden.
inline constexpr std::uint8_t emAutoIncVisible = 0xF0;
inline constexpr std::uint8_t emAutoIncHidden = 0xFC;

inline constexpr std::int32_t emTableHeaderSize = 284;
// The change stamp's bytes in an encoded header: its low byte, then all four.
inline constexpr std::size_t emStampBytes = 5;
inline constexpr std::int32_t emFieldHeaderSize = 267;
inline constexpr std::int32_t emOldTableHeaderSize = 56;
inline constexpr std::int32_t emOldFieldHeaderSize = 32;
// Longest name of the current layout, and the old layout's slots.
inline constexpr std::size_t emMaxNameLength = 255;
inline constexpr std::size_t emOldRecordIdNameLength = 23;
inline constexpr std::size_t emOldNameLength = 20;
// Largest record image accepted at create and open; anything bigger is a
// damaged header or a definition no cache page could hold.
inline constexpr std::int32_t emMaxRecordSize = 16 * 1024 * 1024;
// Bytes of the CRC text slot in a record image.
inline constexpr std::int32_t emCrcTextSize = 13;

struct TableHeaderType {
    std::int32_t LastRecordId = 0;
    std::string RecordIdFieldName;
    std::int32_t FieldCount = 0;
    std::int32_t RecordCount = 0;
    double Version = emCurrentVersion;
    std::uint8_t AutoIncFlag = emAutoIncHidden;
    std::uint8_t BLOBCompression = 0;
    bool Encrypted = false;
    std::int32_t ChangeStamp = 0;
    // An encrypted table's password check (emPasswordCheckSize bytes, empty
    // when the table has none). It lives in the last bytes of the record-id
    // name slot of the current layout, which readers skip past the name;
    // a name too long to leave room keeps no check.
    std::string PasswordCheck;
};

inline constexpr std::size_t emPasswordCheckSize = 16;

struct FieldHeaderType {
    std::string Name;
    rtl::TFieldType FieldType = rtl::ftUnknown;
    std::int32_t Size = 0;
    bool Required = false;
};

// Versions below 4.49 use the old layout.
constexpr bool IsOldTableLayout(double version) { return version < 4.49; }
// Name slots are short (21 bytes for fields and index names, 24 for the
// record-id field) for versions up to 4.499.
constexpr bool HasShortNameSlots(double version) { return version <= 4.499; }
// The BLOB types hold no field data; their values live in the BLOB files.
constexpr bool IsBLOBFieldType(rtl::TFieldType t) {
    return t == rtl::ftBlob || t == rtl::ftMemo || t == rtl::ftGraphic || t == rtl::ftFmtMemo;
}
// The size a stored field of this type has, or the narrowest it may have for
// the sized types (String 1, Bytes 1, WideString 1); 0 for the BLOB types; -1
// for types a table never stores. Serves both reading field headers and
// defining new tables.
std::int32_t emMinimumFieldSize(unsigned type);
// The types a key field may have: String through DateTime, WideString,
// Largeint (defined with the engine's registry routines, EmberTable.h).
bool emIsIndexableFieldType(rtl::TFieldType fieldType);

// A version as the engine's messages show it: two decimals and "." as the
// separator, or the given separator.
std::string FormatTableVersion(double version, char decimalSeparator = '.');

// The definition of an open table: its header, field headers and the record
// layout computed from them. The members carry the names the data manager
// and the dataset layer use.
class TTableDefinition {
public:
    TableHeaderType tableHeader;
    std::vector<FieldHeaderType> fieldHeaderList;

    // Byte offset of record 0 in the .dat file.
    std::int32_t headerSize = 0;
    bool hasBLOBs = false;
    std::int32_t BLOBFieldCount = 0;

    // Record layout.
    std::vector<std::int32_t> fieldOffsets;
    std::int32_t fieldDataSize = 0;
    std::int32_t nullBitmapSize = 0;
    std::int32_t nullBitmapOffset = 0;
    std::int32_t crcOffset = 0;
    std::int32_t trailerSize = 0;
    std::int32_t recordSize = 0;
    std::int32_t calcFieldsOffset = 0;
    // A dataset's record buffer; the dataset layer enlarges it by its
    // calculated fields.
    std::int32_t recordBufferSize = 0;

    // The header and field headers at the start of the .dat file, in the
    // layout of tableHeader.Version.
    static std::int64_t HeaderSizeFor(double version, std::int64_t fieldCount);
    // The record id and null bitmap trailer of a record image.
    static std::int32_t NullBitmapSizeFor(double version, std::int64_t fieldCount);

    // Computes headerSize, the layout members, hasBLOBs and BLOBFieldCount
    // from fieldHeaderList and tableHeader.Version (FieldCount must match
    // the list). A record above emMaxRecordSize raises "Error in
    // TEmberDataManager.<context> - ..." naming tableName.
    void ComputeLayout(std::string_view context, std::string_view tableName);

    // Reads and checks the header and field headers of the .dat file and
    // computes the layout. A file of a version above 4.5 (or of no
    // recognisable version) raises "Error in TEmberDataManager.OpenTable -
    // Invalid db engine version in file <table>.dat (version = v,
    // internalCurrentVersion = 4.50) !"; any other damage raises "Error in
    // TEmberDataManager.OpenTable - file <table>.dat is damaged: ...". A file
    // longer than its records is cut to size unless it is read-only.
    void OpenTable(TAbstractFile& datFile, std::string_view tableName);
    // The same from the file's first bytes (all of the header region must
    // be there) and its size; nothing is cut.
    void Decode(std::string_view bytes, std::int64_t fileSize, std::string_view tableName);

    // The version a file's first bytes carry (the recognition rules, with a
    // newer current-layout file refused). bytes holds the file's first
    // min(size, 284) bytes.
    static double RecognizeVersion(std::string_view bytes, std::int64_t fileSize, std::string_view tableName);

    // Reads the fixed header of the .dat file in the layout of the table's
    // Version (a file shorter than that raises the file's read error).
    void ReadTableHeader(TAbstractFile& datFile, TableHeaderType& header) const;

    // The header and all field headers in the layout of tableHeader.Version.
    // stampAt, when given, gets the offset of the change stamp's
    // emStampBytes bytes in them.
    std::string EncodeTableHeaders(std::size_t* stampAt = nullptr) const;
    // Writes them from offset 0 of the .dat file.
    void SaveTableHeaders(TAbstractFile& datFile) const;

    // headerSize + RecordCount x recordSize, the size of a closed .dat file.
    std::int64_t DataFileSize() const;
    // Offset of record recNo (from 0) in the .dat file.
    std::int64_t RecordPosition(std::int32_t recNo) const;

    // -1 for the record-id field, else the field's number (the first one of
    // that name); -2 when absent and raiseIfNotFound is false, otherwise
    // "Error in TEmberDataManager.InternalGetFieldNo - field "<name>" not
    // found!". Names compare without regard to ASCII case.
    std::int32_t InternalGetFieldNo(std::string_view fieldName, bool raiseIfNotFound) const;
    // ftAutoInc for -1 and FieldCount (the record-id field), else the
    // field's type; other numbers raise.
    rtl::TFieldType GetFieldType(std::int32_t fieldNo) const;

    // The record image's record id and null flags.
    std::int32_t GetRecordId(const std::uint8_t* image) const;
    void SetRecordId(std::uint8_t* image, std::int32_t recordId) const;
    bool IsFieldNull(const std::uint8_t* image, std::int32_t fieldNo) const;
    void SetFieldNull(std::uint8_t* image, std::int32_t fieldNo, bool isNull) const;

    // The same table in the current layout (version 4.5) with its layout
    // recomputed.
    TTableDefinition ConvertedToCurrent(std::string_view tableName) const;
    // The refusals of a conversion: a read-only table, and a table with
    // BLOB fields below version 1.249.
    void CheckConvertible(bool readOnly) const;
};

// Writes the .dat file of to (the current-layout definition of the table
// that from describes) into dst: its header, then every record of src
// re-laid into the new record layout. src is left untouched, so the caller
// replaces the old file only once the new one is complete.
void WriteConvertedTableFile(TAbstractFile& src, const TTableDefinition& from, TAbstractFile& dst,
                             const TTableDefinition& to);

}  // namespace ember
