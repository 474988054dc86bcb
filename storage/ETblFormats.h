#pragma once
// Converters between bytes and text. The engine's one road through them is the
// Base64 text of a record's or BLOB value's CRC-32; the other formats exist for
// completeness. Every format is a stateless class: its operations are
// class-level, so each format has exactly one constant instance and a format
// "class" is a pointer to it.

#include "platform/Exceptions.h"

#include <cstddef>
#include <initializer_list>
#include <string>

namespace ember {

// Raised by the formats: unknown format id or input a format cannot convert.
class EStringFormat : public rtl::Exception { using rtl::Exception::Exception; };

class TStringFormat;
using TStringFormatClass = const TStringFormat*;

// Format id of Base64, the default; the id -1 means it wherever an id is taken.
inline constexpr int DefaultStringFormat = 4196;

// Base: copies bytes unchanged (id 1).
class TStringFormat {
public:
    constexpr TStringFormat() = default;
    // Text in this format to bytes.
    virtual std::string StrToBin(const char* Value, std::size_t Size) const;
    // Bytes to text in this format.
    virtual std::string BinToStr(const void* Value, std::size_t Size) const;
    virtual const char* Name() const;
    virtual int FormatId() const;
    // Whether the input can be converted: text for StrToBin (TextInput), bytes
    // for BinToStr.
    virtual bool IsValid(const void* Value, std::size_t Size, bool TextInput) const;

    static TStringFormatClass Class();
};

// Hexadecimal, upper-case digits (id 16).
class TStringFormat_HEX : public TStringFormat {
public:
    constexpr TStringFormat_HEX() = default;
    std::string StrToBin(const char* Value, std::size_t Size) const override;
    std::string BinToStr(const void* Value, std::size_t Size) const override;
    const char* Name() const override;
    int FormatId() const override;
    bool IsValid(const void* Value, std::size_t Size, bool TextInput) const override;
    // The format's characters: the 16 digits first, then those tolerated in text.
    virtual const char* CharTable() const;

    static TStringFormatClass Class();
};

// Hexadecimal, lower-case digits (id 1016).
class TStringFormat_HEXL : public TStringFormat_HEX {
public:
    constexpr TStringFormat_HEXL() = default;
    const char* Name() const override;
    int FormatId() const override;
    const char* CharTable() const override;

    static TStringFormatClass Class();
};

// Base64 with the standard alphabet and "=" padding, no line breaks (id 4196).
class TStringFormat_MIME64 : public TStringFormat_HEX {
public:
    constexpr TStringFormat_MIME64() = default;
    std::string StrToBin(const char* Value, std::size_t Size) const override;
    std::string BinToStr(const void* Value, std::size_t Size) const override;
    const char* Name() const override;
    int FormatId() const override;
    const char* CharTable() const override;

    static TStringFormatClass Class();
};

// UU coding: lines of up to 45 bytes, each led by its byte count (id 21845).
class TStringFormat_UU : public TStringFormat {
public:
    constexpr TStringFormat_UU() = default;
    std::string StrToBin(const char* Value, std::size_t Size) const override;
    std::string BinToStr(const void* Value, std::size_t Size) const override;
    const char* Name() const override;
    int FormatId() const override;
    bool IsValid(const void* Value, std::size_t Size, bool TextInput) const override;
    // The 64 coding characters first, then those tolerated in text.
    virtual const char* CharTable() const;

    static TStringFormatClass Class();
};

// XX coding: UU with another alphabet (id 22616).
class TStringFormat_XX : public TStringFormat_UU {
public:
    constexpr TStringFormat_XX() = default;
    const char* Name() const override;
    int FormatId() const override;
    const char* CharTable() const override;

    static TStringFormatClass Class();
};

// Bytes to text in the format with the given id (-1: Base64; 0: no text).
// A negative Size means the zero-terminated text at Value.
std::string FormatToStr(const void* Value, std::ptrdiff_t Size, int Format = -1);
std::string FormatToStr(const std::string& Value, int Format = -1);

// Text in the format with the given id to bytes; text the format rejects
// raises EStringFormat.
std::string StrToFormat(const void* Value, std::ptrdiff_t Size, int Format = -1);
std::string StrToFormat(const std::string& Value, int Format = -1);

// The first registered format with this id (-1: the default), or nullptr.
TStringFormatClass GetStringFormat(int Id);

// Registers formats: one whose id is already registered replaces that entry,
// any other is appended. The six built-in formats are registered from the
// start (the list is a constant-initialised table, ready before any code runs).
void RegisterStringFormats(std::initializer_list<TStringFormatClass> Classes);

// Number of registered formats and the one at Index (0-based), for listing.
std::size_t StringFormatCount();
TStringFormatClass StringFormatAt(std::size_t Index);

}  // namespace ember
