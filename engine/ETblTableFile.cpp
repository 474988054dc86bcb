/*
 * Reads, checks, writes and converts the table data file, and computes where each part of a record
 * image lies. OpenTable reads the first bytes, has RecognizeVersion choose between the two layouts
 * and passes the whole header region to Decode, which validates it and calls ComputeLayout.
 * EncodeTableHeaders writes the same byte positions that DecodeHeader and Decode read, so a change
 * to one side needs the same change on the other. The file position, record id and null flag
 * methods rely on the members ComputeLayout sets, so it must have run first. Conversion derives a
 * second definition with ConvertedToCurrent, and WriteConvertedTableFile copies the records from
 * one layout to the other.
 */
#include "engine/ETblTableFile.h"

#include "engine/ETblByteOrder.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ETblFileManage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace ember {

namespace bo = byteorder;

namespace {

constexpr double kOldestVersion = 1.11;
// File positions and sizes are handed to TAbstractFile as 32-bit signed numbers, so this is the
// largest that fits.
constexpr std::int64_t kMaxFilePos = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void RaiseVersion(std::string_view tableName, double version) {
    throw rtl::Exception("Error in TEmberDataManager.OpenTable - Invalid db engine version in file " +
                         std::string(tableName) + ".dat (version = " + FormatTableVersion(version) +
                         ", internalCurrentVersion = " + FormatTableVersion(emCurrentVersion) + ") !");
}

[[noreturn]] void RaiseDamaged(std::string_view tableName, const std::string& detail) {
    throw rtl::Exception("Error in TEmberDataManager.OpenTable - file " + std::string(tableName) +
                         ".dat is damaged: " + detail);
}

std::string Num(std::int64_t v) { return rtl::IntToStr(v); }

// The first bytes of a stored password check; a name slot's zero padding
// never starts this way.
constexpr std::string_view kPasswordCheckMagic = "PC";

// A version this engine reads: an old layout from 1.11 on, or the current
// version. The versions between (4.49 to 4.499) have no consistent layout.
bool IsReadableVersion(double v) {
    // A NaN read from a damaged header fails both ranges and is therefore refused as well.
    return (v > kOldestVersion && v < 4.49) || (v > 4.499 && v <= emCurrentVersion);
}

// Sums are done in 64 bits and narrowed here, so an oversized table raises instead of wrapping to
// a negative position.
std::int32_t ToFilePos(std::int64_t pos) {
    if (pos < 0 || pos > kMaxFilePos) throw rtl::Exception("TEmberDataManager - file position beyond 2 GB");
    return static_cast<std::int32_t>(pos);
}

// The fixed header in the old or the current layout; bytes holds all of it.
// False when the record-id name does not fit its slot.
bool DecodeHeader(std::string_view bytes, bool old, TableHeaderType& h) {
    // The name slot starts at offset 4 and is one byte larger than the longest name. The fields
    // after it therefore start at 4 + 24 = 28 in the old layout and at 4 + 256 = 260 in the
    // current one.
    h.LastRecordId = bo::GetInt32(bytes, 0);
    std::size_t p = 4;
    if (!bo::GetName(bytes, p, old ? emOldRecordIdNameLength : emMaxNameLength, h.RecordIdFieldName)) return false;
    p += old ? emOldRecordIdNameLength + 1 : emMaxNameLength + 1;
    h.PasswordCheck.clear();
    // The check shares the name slot, so it is looked for only when the name cannot reach it: a
    // name of 239 bytes leaves room (239 + 16 = 255), one of 240 does not. EncodeTableHeaders
    // applies the same test.
    if (!old && h.RecordIdFieldName.size() + emPasswordCheckSize <= emMaxNameLength) {
        const std::string_view check = bytes.substr(p - emPasswordCheckSize, emPasswordCheckSize);
        if (check.substr(0, 2) == kPasswordCheckMagic) h.PasswordCheck.assign(check);
    }
    h.FieldCount = bo::GetInt32(bytes, p);
    h.RecordCount = bo::GetInt32(bytes, p + 4);
    // The old layout has four more bytes between the record count and the version, which puts the
    // version at offset 40; in the current layout it is at 268.
    p += old ? 12 : 8;
    h.Version = bo::GetDouble(bytes, p);
    p += 8;
    h.AutoIncFlag = static_cast<std::uint8_t>(bytes[p]);
    h.BLOBCompression = static_cast<std::uint8_t>(bytes[p + 1]);
    h.Encrypted = bytes[p + 2] != 0;
    // The byte at p + 3 repeats the low byte of the stamp and is skipped; the full value follows
    // it.
    h.ChangeStamp = bo::GetInt32(bytes, p + 4);
    return true;
}

}  // namespace

// Takes the raw number rather than the enum so that Decode can test a type byte from a file before
// casting it; an unknown code ends in the default branch.
std::int32_t emMinimumFieldSize(unsigned type) {
    switch (type) {
        case rtl::ftString:
        case rtl::ftBytes:
        case rtl::ftWideString: return 1;
        case rtl::ftSmallint:
        case rtl::ftWord:
        case rtl::ftBoolean: return 2;
        case rtl::ftInteger:
        case rtl::ftAutoInc: return 4;
        case rtl::ftFloat:
        case rtl::ftCurrency:
        case rtl::ftBCD:
        case rtl::ftDate:
        case rtl::ftTime:
        case rtl::ftDateTime:
        case rtl::ftLargeint: return 8;
        case rtl::ftBlob:
        case rtl::ftMemo:
        case rtl::ftGraphic:
        case rtl::ftFmtMemo: return 0;
        default: return -1;
    }
}

std::string FormatTableVersion(double version, char decimalSeparator) {
    // Fixed notation of the largest double needs over 300 digits, and a damaged header can hold
    // such a version, hence the large buffer.
    char buf[400];
    // Two decimals round: a refused version 4.499 appears in the message as 4.50.
    auto res = std::to_chars(buf, buf + sizeof buf, version, std::chars_format::fixed, 2);
    std::string s = res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("?");
    if (decimalSeparator != '.') std::replace(s.begin(), s.end(), '.', decimalSeparator);
    return s;
}

// Only the layout matters, not the exact version. Three fields take 56 + 3 * 32 = 152 bytes in the
// old layout and 284 + 3 * 267 = 1085 in the current one.
std::int64_t TTableDefinition::HeaderSizeFor(double version, std::int64_t fieldCount) {
    return IsOldTableLayout(version) ? emOldTableHeaderSize + emOldFieldHeaderSize * fieldCount
                                     : emTableHeaderSize + emFieldHeaderSize * fieldCount;
}

std::int32_t TTableDefinition::NullBitmapSizeFor(double version, std::int64_t fieldCount) {
    if (version < 1.24) return 8;
    // One bit per field, rounded up to whole bytes: 8 fields need 1 byte, 9 need 2, none need 0.
    return static_cast<std::int32_t>((fieldCount + 7) / 8);
}

// An Integer and a String of size 20 give 24 data bytes and a 1-byte bitmap. The record id is then
// at 24, the bitmap at 28, the CRC text at 29, and the record takes 24 + 32 = 56 bytes. When this
// raises, some members have already changed, so the object must not be used further.
void TTableDefinition::ComputeLayout(std::string_view context, std::string_view tableName) {
    const std::int64_t count = static_cast<std::int64_t>(fieldHeaderList.size());
    fieldOffsets.assign(fieldHeaderList.size(), 0);
    std::int64_t dataSize = 0;
    BLOBFieldCount = 0;
    for (std::size_t i = 0; i < fieldHeaderList.size(); ++i) {
        // The sum may pass 32 bits before the record size is checked below; the clamp keeps the
        // cast in range until then.
        fieldOffsets[i] = static_cast<std::int32_t>(std::min<std::int64_t>(dataSize, kMaxFilePos));
        dataSize += std::max<std::int32_t>(fieldHeaderList[i].Size, 0);
        if (IsBLOBFieldType(fieldHeaderList[i].FieldType)) ++BLOBFieldCount;
    }
    const std::int64_t bitmap = NullBitmapSizeFor(tableHeader.Version, count);
    // The trailer holds the 4-byte record id, the bitmap and the 13-byte CRC text, hence the 17,
    // and is at least 32 bytes long. It grows only once the bitmap exceeds 15 bytes, that is from
    // 121 fields on.
    const std::int64_t trailer = std::max<std::int64_t>(bitmap + 17, 32);
    const std::int64_t record = dataSize + trailer;
    if (record > emMaxRecordSize) {
        throw rtl::Exception("Error in TEmberDataManager." + std::string(context) + " - record size of table " +
                             std::string(tableName) + " (" + Num(record) + " bytes) exceeds " +
                             Num(emMaxRecordSize) + " bytes");
    }
    fieldDataSize = static_cast<std::int32_t>(dataSize);
    nullBitmapSize = static_cast<std::int32_t>(bitmap);
    nullBitmapOffset = fieldDataSize + 4;
    crcOffset = nullBitmapOffset + nullBitmapSize;
    trailerSize = static_cast<std::int32_t>(trailer);
    recordSize = static_cast<std::int32_t>(record);
    calcFieldsOffset = recordSize + 8;
    recordBufferSize = calcFieldsOffset;
    headerSize = ToFilePos(HeaderSizeFor(tableHeader.Version, count));
    hasBLOBs = BLOBFieldCount > 0;
}

double TTableDefinition::RecognizeVersion(std::string_view bytes, std::int64_t fileSize, std::string_view tableName) {
    if (bytes.size() < 48) RaiseDamaged(tableName, "the file is shorter than its header");
    // In the current layout offset 40 lies inside the record-id name slot. After a short name it
    // holds zero padding, which reads as 0.0 and fails the range, so the test at offset 268 gets
    // its turn.
    const double at40 = bo::GetDouble(bytes, 40);
    if (at40 > kOldestVersion && at40 < emCurrentVersion + 0.001) return at40;
    // The version's eight bytes end at 276, so all of them must be present before they are read.
    if (fileSize > 272 && bytes.size() >= 276) {
        const double at268 = bo::GetDouble(bytes, 268);
        if (at268 > 4.499 && at268 < emCurrentVersion + 0.001) return at268;
        // A current-layout table of a newer engine: refuse it rather than
        // reading it in the old layout.
        if (std::isfinite(at268) && at268 >= emCurrentVersion + 0.001) RaiseVersion(tableName, at268);
    }
    // Offset 40 held no acceptable version if this is reached, so Decode reads that same value in
    // the old layout and refuses it, with the number found in the file in its message.
    return 2.1;  // provisional: the old layout's reading decides
}

// Works on local objects and assigns the result only at the end, so a refused file leaves this
// definition as it was.
void TTableDefinition::Decode(std::string_view bytes, std::int64_t fileSize, std::string_view tableName) {
    const double recognized = RecognizeVersion(bytes, fileSize, tableName);
    const bool old = IsOldTableLayout(recognized);
    const std::size_t fixed = old ? emOldTableHeaderSize : emTableHeaderSize;
    if (bytes.size() < fixed || fileSize < static_cast<std::int64_t>(fixed))
        RaiseDamaged(tableName, "the file is shorter than its header");

    TableHeaderType h;
    if (!DecodeHeader(bytes, old, h)) RaiseDamaged(tableName, "the record-id field name is too long");

    // Recognition lets values slightly above 4.5 through; the exact limit is applied here. The
    // second test refuses a version that belongs to the other layout than the one just used to
    // read it.
    if (!IsReadableVersion(h.Version) || IsOldTableLayout(h.Version) != old) RaiseVersion(tableName, h.Version);
    if (h.FieldCount < 0) RaiseDamaged(tableName, "negative field count " + Num(h.FieldCount));
    if (h.RecordCount < 0) RaiseDamaged(tableName, "negative record count " + Num(h.RecordCount));
    // Versions below 1.24 keep an 8-byte null bitmap: more fields would put
    // their null flags into the CRC text or past the record image.
    if (NullBitmapSizeFor(h.Version, h.FieldCount) * std::int64_t{8} < h.FieldCount) {
        // For example, version 1.2 with 65 fields fails because 8 bytes hold only 64 flags.
        RaiseDamaged(tableName, "version " + FormatTableVersion(h.Version) + " keeps null flags for at most " +
                                    Num(std::int64_t{8} * NullBitmapSizeFor(h.Version, h.FieldCount)) +
                                    " fields, not " + Num(h.FieldCount));
    }
    // The loop below reads without further length checks, so the complete region must be in the
    // file and in bytes before it starts.
    const std::int64_t hs = HeaderSizeFor(h.Version, h.FieldCount);
    if (hs > fileSize || hs > static_cast<std::int64_t>(bytes.size()))
        RaiseDamaged(tableName, "the file is shorter than its " + Num(h.FieldCount) + " field headers");

    std::vector<FieldHeaderType> fields;
    fields.reserve(static_cast<std::size_t>(h.FieldCount));
    const std::size_t nameCap = old ? emOldNameLength : emMaxNameLength;
    std::size_t p = fixed;
    for (std::int32_t i = 0; i < h.FieldCount; ++i) {
        FieldHeaderType f;
        if (!bo::GetName(bytes, p, nameCap, f.Name))
            RaiseDamaged(tableName, "the name of field " + Num(i) + " is too long");
        p += nameCap + 1;
        // Behind the name slot come 11 bytes: the type, two skipped bytes, the size at 3, the
        // required flag at 7 and three more skipped bytes. With the slot this makes 21 + 11 = 32
        // or 256 + 11 = 267 bytes.
        const auto type = static_cast<std::uint8_t>(bytes[p]);
        f.Size = bo::GetInt32(bytes, p + 3);
        f.Required = bytes[p + 7] != 0;
        p += 11;
        const std::int32_t minimum = emMinimumFieldSize(type);
        if (minimum < 0)
            RaiseDamaged(tableName, "field \"" + f.Name + "\" has the unknown type " + Num(type));
        // The upper limit applies to each field on its own; ComputeLayout then checks the sum,
        // which many valid fields can still exceed.
        if (f.Size < minimum || f.Size > emMaxRecordSize)
            RaiseDamaged(tableName, "field \"" + f.Name + "\" has the invalid size " + Num(f.Size));
        f.FieldType = static_cast<rtl::TFieldType>(type);
        fields.push_back(std::move(f));
    }

    TTableDefinition def;
    def.tableHeader = std::move(h);
    def.fieldHeaderList = std::move(fields);
    def.ComputeLayout("OpenTable", tableName);
    // The level matters only when there are BLOB fields, so a table without them opens whatever
    // this byte holds.
    if (def.hasBLOBs && def.tableHeader.BLOBCompression > 3)
        RaiseDamaged(tableName, "unknown BLOB compression level " + Num(def.tableHeader.BLOBCompression));
    // Only a file that is too short is refused. Extra bytes at the end are accepted here, and
    // OpenTable cuts them.
    const std::int64_t needed = def.DataFileSize();
    if (needed > fileSize) {
        RaiseDamaged(tableName, "it holds fewer bytes (" + Num(fileSize) + ") than its " +
                                    Num(def.tableHeader.RecordCount) + " records need (" + Num(needed) + ")");
    }
    *this = std::move(def);
}

void TTableDefinition::OpenTable(TAbstractFile& datFile, std::string_view tableName) {
    const std::int64_t size = datFile.GetSize();
    // At most 284 bytes are read at first, enough for the fixed header of either layout. A smaller
    // file gives a shorter buffer, which the length checks then refuse.
    std::string bytes(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(size, 0), emTableHeaderSize)),
                      '\0');
    datFile.SetPosition(0);
    datFile.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // Learn how long the header region is, then read all of it.
    const double version = RecognizeVersion(bytes, size, tableName);
    const bool old = IsOldTableLayout(version);
    const std::size_t fixed = old ? emOldTableHeaderSize : emTableHeaderSize;
    if (bytes.size() < fixed) RaiseDamaged(tableName, "the file is shorter than its header");
    // The field count directly follows the record-id name slot, at 28 or 260, and is needed before
    // Decode to know how much to read.
    const std::int32_t fieldCount = bo::GetInt32(bytes, old ? 28 : 260);
    if (fieldCount < 0) RaiseDamaged(tableName, "negative field count " + Num(fieldCount));
    // Any version of the recognized layout gives the same size, so a representative one is enough.
    const std::int64_t hs = HeaderSizeFor(old ? 2.1 : emCurrentVersion, fieldCount);
    // Must come before the resize: a damaged count could otherwise ask for far more memory than
    // the file has bytes.
    if (hs > size) RaiseDamaged(tableName, "the file is shorter than its " + Num(fieldCount) + " field headers");
    if (hs > static_cast<std::int64_t>(bytes.size())) {
        bytes.resize(static_cast<std::size_t>(hs));
        datFile.SetPosition(0);
        datFile.ReadBuffer(bytes.data(), static_cast<std::int32_t>(hs));
    }
    Decode(bytes, size, tableName);
    // Cutting waits until Decode has accepted the header, because the target size comes from its
    // counts; a refused file keeps its length.
    if (size > DataFileSize() && !datFile.ReadOnly()) datFile.SetSize(ToFilePos(DataFileSize()));
}

// Rereads the fixed header of a table that is already open, taking the layout from the known
// version instead of recognizing it again. The counts and the version are returned as stored,
// without Decode's checks, and header changes only after a successful read.
void TTableDefinition::ReadTableHeader(TAbstractFile& datFile, TableHeaderType& header) const {
    const bool old = IsOldTableLayout(tableHeader.Version);
    std::string bytes(old ? emOldTableHeaderSize : emTableHeaderSize, '\0');
    datFile.SetPosition(0);
    datFile.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    TableHeaderType h;
    if (!DecodeHeader(bytes, old, h)) {
        throw rtl::Exception("Error in TEmberDataManager.ReadTableHeader - the record-id field name in " +
                             datFile.FileName() + " is too long");
    }
    header = std::move(h);
}

std::string TTableDefinition::EncodeTableHeaders(std::size_t* stampAt) const {
    // The count is written to the header and the list supplies the field headers; if they
    // differed, a reader would look for the records at the wrong offset.
    if (tableHeader.FieldCount != static_cast<std::int64_t>(fieldHeaderList.size())) {
        throw rtl::Exception("Error in TEmberDataManager.SaveTableHeaders - FieldCount = " + Num(tableHeader.FieldCount) +
                             ", fieldHeaderList.Count = " + Num(static_cast<std::int64_t>(fieldHeaderList.size())));
    }
    const double v = tableHeader.Version;
    const bool shortNames = HasShortNameSlots(v);
    std::string out;
    out.reserve(static_cast<std::size_t>(HeaderSizeFor(v, tableHeader.FieldCount)));
    bo::PutInt32(out, tableHeader.LastRecordId);
    bo::PutName(out, tableHeader.RecordIdFieldName, shortNames ? emOldRecordIdNameLength : emMaxNameLength);
    const std::string& check = tableHeader.PasswordCheck;
    // The end of out is the end of the name slot at this moment, so the check must be put in
    // before anything else is appended. It replaces padding only, as the length test keeps it
    // clear of the name.
    if (!shortNames && check.size() == emPasswordCheckSize && check.compare(0, 2, kPasswordCheckMagic) == 0 &&
        tableHeader.RecordIdFieldName.size() + emPasswordCheckSize <= emMaxNameLength)
        out.replace(out.size() - emPasswordCheckSize, emPasswordCheckSize, check);
    bo::PutInt32(out, tableHeader.FieldCount);
    bo::PutInt32(out, tableHeader.RecordCount);
    // Fills the old layout's extra four bytes so that the version lands at offset 40.
    if (IsOldTableLayout(v)) bo::PutInt32(out, 0);
    bo::PutDouble(out, v);
    out.push_back(static_cast<char>(tableHeader.AutoIncFlag));
    out.push_back(static_cast<char>(tableHeader.BLOBCompression));
    out.push_back(tableHeader.Encrypted ? '\1' : '\0');
    // The stamp's bytes start at offset 279 in the current layout and at 51 in the old one.
    if (stampAt != nullptr) *stampAt = out.size();
    out.push_back(static_cast<char>(static_cast<std::uint32_t>(tableHeader.ChangeStamp) & 0xFF));
    bo::PutInt32(out, tableHeader.ChangeStamp);
    for (const FieldHeaderType& f : fieldHeaderList) {
        bo::PutName(out, f.Name, shortNames ? emOldNameLength : emMaxNameLength);
        out.push_back(static_cast<char>(f.FieldType));
        // The zero bytes here and after the required flag keep the 11-byte tail that Decode steps
        // through.
        out.append(2, '\0');
        bo::PutInt32(out, f.Size);
        out.push_back(f.Required ? '\1' : '\0');
        out.append(3, '\0');
    }
    return out;
}

void TTableDefinition::SaveTableHeaders(TAbstractFile& datFile) const {
    // Encoding comes first, so a field count mismatch raises before the file is touched.
    const std::string bytes = EncodeTableHeaders();
    datFile.SetPosition(0);
    datFile.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

std::int64_t TTableDefinition::DataFileSize() const {
    // Widened before multiplying, since the product of two 32-bit numbers can exceed 32 bits. Two
    // fields in the current layout and three 56-byte records give 818 + 168 = 986.
    return std::int64_t{headerSize} + std::int64_t{tableHeader.RecordCount} * recordSize;
}

// The number is not checked against RecordCount; passing RecordCount itself gives the position
// just behind the last record.
std::int64_t TTableDefinition::RecordPosition(std::int32_t recNo) const {
    return std::int64_t{headerSize} + std::int64_t{recNo} * recordSize;
}

std::int32_t TTableDefinition::InternalGetFieldNo(std::string_view fieldName, bool raiseIfNotFound) const {
    // The record-id name is compared first, so it wins over a stored field of the same name.
    if (rtl::SameText(fieldName, tableHeader.RecordIdFieldName)) return -1;
    for (std::size_t i = 0; i < fieldHeaderList.size(); ++i)
        if (rtl::SameText(fieldName, fieldHeaderList[i].Name)) return static_cast<std::int32_t>(i);
    if (!raiseIfNotFound) return -2;
    throw rtl::Exception("Error in TEmberDataManager.InternalGetFieldNo - field \"" + std::string(fieldName) +
                         "\" not found!");
}

rtl::TFieldType TTableDefinition::GetFieldType(std::int32_t fieldNo) const {
    const auto count = static_cast<std::int32_t>(fieldHeaderList.size());
    // The record id answers to two numbers: -1, as InternalGetFieldNo returns it, and the one just
    // past the last stored field.
    if (fieldNo == -1 || fieldNo == count) return rtl::ftAutoInc;
    if (fieldNo < 0 || fieldNo > count) {
        throw rtl::Exception("Error in TEmberDataManager.GetFieldType - field number " + Num(fieldNo) +
                             " is out of range");
    }
    return fieldHeaderList[static_cast<std::size_t>(fieldNo)].FieldType;
}

// The record id directly follows the field data, so its offset is fieldDataSize.
std::int32_t TTableDefinition::GetRecordId(const std::uint8_t* image) const {
    return bo::GetInt32(std::string_view(reinterpret_cast<const char*>(image) + fieldDataSize, 4), 0);
}

void TTableDefinition::SetRecordId(std::uint8_t* image, std::int32_t recordId) const {
    auto v = static_cast<std::uint32_t>(recordId);
    // Writes the low byte first whatever the machine's byte order: id 258 becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) image[fieldDataSize + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// Field 10 is bit 2 of bitmap byte 1. Only stored fields have a flag, so -1 for the record id must
// not be passed here or to SetFieldNull.
bool TTableDefinition::IsFieldNull(const std::uint8_t* image, std::int32_t fieldNo) const {
    return (image[nullBitmapOffset + fieldNo / 8] >> (fieldNo % 8) & 1) != 0;
}

void TTableDefinition::SetFieldNull(std::uint8_t* image, std::int32_t fieldNo, bool isNull) const {
    std::uint8_t& b = image[nullBitmapOffset + fieldNo / 8];
    const auto bit = static_cast<std::uint8_t>(1u << (fieldNo % 8));
    b = isNull ? static_cast<std::uint8_t>(b | bit) : static_cast<std::uint8_t>(b & ~bit);
}

// Field sizes stay the same, so the field data and the record id keep their offsets. From a
// version below 1.24 the bitmap can shrink, for instance from 8 bytes to 2 for ten fields, which
// moves the CRC text 6 bytes forward.
TTableDefinition TTableDefinition::ConvertedToCurrent(std::string_view tableName) const {
    TTableDefinition to = *this;
    to.tableHeader.Version = emCurrentVersion;
    to.ComputeLayout("ConvertToCurrentTable", tableName);
    return to;
}

void TTableDefinition::CheckConvertible(bool readOnly) const {
    if (readOnly) throw rtl::Exception("Error in TEmberDataManager.ConvertToCurrentTable - table is in ReadOnly mode!");
    if (hasBLOBs && tableHeader.Version < 1.249) {
        throw rtl::Exception(
            "Error in TEmberDataManager.ConvertToCurrentTable - this table format is not supported, version = " +
            FormatTableVersion(tableHeader.Version, rtl::FormatSettings().DecimalSeparator) +
            "\r\nPlease contact Lumetra support to convert this table.");
    }
}

void WriteConvertedTableFile(TAbstractFile& src, const TTableDefinition& from, TAbstractFile& dst,
                             const TTableDefinition& to) {
    // The copy below uses the source's data size for both images, so a difference would shift the
    // record id and the trailer in the new file.
    if (from.fieldDataSize != to.fieldDataSize || from.tableHeader.RecordCount != to.tableHeader.RecordCount)
        throw rtl::Exception("Error in TEmberDataManager.ConvertToCurrentTable - definitions do not match");
    const std::string header = to.EncodeTableHeaders();
    dst.SetSize(0);
    dst.SetPosition(0);
    dst.WriteBuffer(header.data(), static_cast<std::int32_t>(header.size()));

    const std::int32_t total = from.tableHeader.RecordCount;
    // Moves about 64 KB at a time: 1170 records of 56 bytes, or a single one when a record is
    // larger than that. The divisor is never zero for a computed layout, as the trailer alone
    // takes 32 bytes.
    const std::int32_t batch = std::max<std::int32_t>(1, 65536 / from.recordSize);
    // Bitmap sizes may differ between versions, and the smaller one still has a bit for each
    // field.
    const std::int32_t bitmap = std::min(from.nullBitmapSize, to.nullBitmapSize);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(batch) * static_cast<std::size_t>(from.recordSize));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(batch) * static_cast<std::size_t>(to.recordSize));
    for (std::int32_t first = 0; first < total; first += batch) {
        const std::int32_t n = std::min(batch, total - first);
        src.SetPosition(ToFilePos(from.RecordPosition(first)));
        src.ReadBuffer(in.data(), n * from.recordSize);
        // Clears what the previous batch left, so that trailer bytes not copied below are written
        // as zeros.
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        for (std::int32_t r = 0; r < n; ++r) {
            const std::uint8_t* a = in.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(from.recordSize);
            std::uint8_t* b = out.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(to.recordSize);
            // Field data and record id keep their places; the null bitmap
            // keeps its flags, and the CRC text moves behind it.
            std::copy_n(a, from.fieldDataSize + 4, b);
            std::copy_n(a + from.nullBitmapOffset, bitmap, b + to.nullBitmapOffset);
            std::copy_n(a + from.crcOffset, emCrcTextSize, b + to.crcOffset);
        }
        dst.SetPosition(ToFilePos(to.RecordPosition(first)));
        dst.WriteBuffer(out.data(), n * to.recordSize);
    }
    // Sets the exact final size, also for a table without records, where the loop writes nothing.
    dst.SetSize(ToFilePos(to.DataFileSize()));
    dst.Flush();
}

}  // namespace ember
