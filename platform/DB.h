#pragma once
// The class library's data-access definitions that the engine uses before
// the dataset framework exists: field definitions, index definitions and
// index options (stored as one byte in index files). The field-type
// enumeration itself lives in FieldTypes.h, which typed values share.

#include "platform/Classes.h"
#include "platform/FieldTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtl {

// True when Ordinal (as read from a file) is a member of TFieldType.
constexpr bool IsFieldTypeOrdinal(unsigned ordinal) { return ordinal <= ftLargeint; }

// Index options; bit i of the stored byte is the member of ordinal i.
enum TIndexOption : std::uint8_t {
    ixPrimary = 0,
    ixUnique = 1,
    ixDescending = 2,
    ixCaseInsensitive = 3,
    ixExpression = 4,
    ixNonMaintained = 5,
};
using TIndexOptions = TSet<TIndexOption, 6>;

// ---------------------------------------------------------------------------
// Field and index definitions. Each collection owns its definitions; names
// are unique within a collection without regard to ASCII letter case, and
// an empty name is allowed (the engine reports it with its own message).
// Renaming a definition to a name another one has raises EDatabaseError
// "Duplicate name '<name>' in <collection class>".

class TFieldDefs;

class TFieldDef {
public:
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name);
    TFieldType DataType() const { return dataType_; }
    void SetDataType(TFieldType value) { dataType_ = value; }
    // The defined size: characters of a string field, bytes of a bytes
    // field, 0 for the types whose size is fixed.
    int Size() const { return size_; }
    void SetSize(int value) { size_ = value; }
    bool Required() const { return required_; }
    void SetRequired(bool value) { required_ = value; }
    // Position within the collection, from 0.
    int Index() const;

private:
    friend class TFieldDefs;
    explicit TFieldDef(TFieldDefs& collection) : collection_(&collection) {}

    TFieldDefs* collection_;
    std::string name_;
    TFieldType dataType_ = ftUnknown;
    int size_ = 0;
    bool required_ = false;
};

class TFieldDefs {
public:
    TFieldDefs() = default;
    TFieldDefs(const TFieldDefs&) = delete;
    TFieldDefs& operator=(const TFieldDefs&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    // An index outside the collection raises EListError.
    TFieldDef& Items(int index) const;
    TFieldDef& operator[](int index) const { return Items(index); }

    // A new definition without a name, appended.
    TFieldDef& AddFieldDef();
    // Appends a definition; an empty name raises EDatabaseError
    // "Field name missing", a name in use the duplicate-name error.
    TFieldDef& Add(const std::string& name, TFieldType dataType, int size = 0,
                   bool required = false);
    // Position of the definition named Name (ASCII case ignored), or -1.
    int IndexOf(const std::string& name) const;
    // The same, looking at position Hint first (any value allowed).
    int IndexOf(const std::string& name, int hint) const;
    // The definition named Name, or EDatabaseError "Field '<name>' not found".
    TFieldDef& Find(const std::string& name) const;
    void Delete(int index);
    void Clear() { items_.clear(); }
    // Replaces every definition by a copy of Source's.
    void Assign(const TFieldDefs& source);

private:
    friend class TFieldDef;
    std::vector<std::unique_ptr<TFieldDef>> items_;
};

class TIndexDefs;

class TIndexDef {
public:
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name);
    // Key fields, separated by ";" (or ",").
    const std::string& Fields() const { return fields_; }
    void SetFields(const std::string& value) { fields_ = value; }
    // The key fields sorted descending, and those compared without regard to case.
    const std::string& DescFields() const { return descFields_; }
    void SetDescFields(const std::string& value) { descFields_ = value; }
    const std::string& CaseInsFields() const { return caseInsFields_; }
    void SetCaseInsFields(const std::string& value) { caseInsFields_ = value; }
    TIndexOptions Options() const { return options_; }
    void SetOptions(TIndexOptions value) { options_ = value; }
    int Index() const;

private:
    friend class TIndexDefs;
    explicit TIndexDef(TIndexDefs& collection) : collection_(&collection) {}

    TIndexDefs* collection_;
    std::string name_;
    std::string fields_;
    std::string descFields_;
    std::string caseInsFields_;
    TIndexOptions options_;
};

class TIndexDefs {
public:
    TIndexDefs() = default;
    TIndexDefs(const TIndexDefs&) = delete;
    TIndexDefs& operator=(const TIndexDefs&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    TIndexDef& Items(int index) const;
    TIndexDef& operator[](int index) const { return Items(index); }

    TIndexDef& AddIndexDef();
    // Appends a definition; a name in use raises the duplicate-name error.
    TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options);
    int IndexOf(const std::string& name) const;
    // The definition named Name, or EDatabaseError "Index '<name>' not found".
    TIndexDef& Find(const std::string& name) const;
    void Delete(int index);
    void Clear() { items_.clear(); }
    void Assign(const TIndexDefs& source);

private:
    friend class TIndexDef;
    std::vector<std::unique_ptr<TIndexDef>> items_;
};

}  // namespace rtl
