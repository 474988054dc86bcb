#pragma once
// String collation and LIKE matching of the engine. Every ordering and
// equality of 8-bit strings goes through the four Collate*Comp routines. They
// compare by a 256-entry weight table built once at start-up from the user's
// locale, so each comparison is a byte loop; when the locale yields no usable
// table (a multi-byte code page such as UTF-8, or a locale that ties two
// characters) they use the locale's own comparison, or, where that orders by
// code point, an equal walk over the characters that converts nothing.
//
// Strings are taken by length and may hold NUL characters. The compares never
// modify their arguments and are safe to call from several threads once the
// tables are built. Only the sign of a compare's result carries meaning.
//
// Until BuildCollationTables runs (and after DoneCollation) the tables give
// plain byte order with ASCII case folding.

#include "platform/Locale.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ember {

// Builds the tables from the given locale. The provider must stay alive until
// DoneCollation, because the fallback compares and the WideString compares
// call it. Runs at start-up, before any compare and with no compare running.
void BuildCollationTables(const rtl::TLocaleProvider& locale);
// Start-up with the installed user locale (rtl::UserLocale()).
void InitCollation();
// Shut-down: back to byte order, and forgets the provider.
void DoneCollation();

// True when the compares use the weight table (not the locale's comparison).
bool CollationWeightsUsable();
// True when the locale was found to collate UTF-8 text by code point (as
// C.UTF-8 does): the compares then walk the strings themselves, without
// converting them, and give the locale's results.
bool CollationByCodePoint();

// Negative, 0 or positive: S1 before, equal to, or after S2.
int CollateStrComp(std::string_view S1, std::string_view S2);
// As CollateStrComp over at most the first MaxLen characters of each string.
int CollateStrLComp(std::string_view S1, std::string_view S2, std::size_t MaxLen);
// As CollateStrComp without regard to case.
int CollateStrIComp(std::string_view S1, std::string_view S2);
// As CollateStrIComp over at most the first MaxLen characters of each string.
int CollateStrLIComp(std::string_view S1, std::string_view S2, std::size_t MaxLen);

// The first N bytes of a sort key of S: where two such keys differ within
// the bytes that hold for both, they order their strings as CollateStrComp
// (CaseInsensitive: CollateStrIComp) does, and strings that compare equal
// give equal keys. The result is the number of leading bytes that hold
// (from 0, when the collation has no such key, to N); the rest of Out is
// zero. S holds no NUL character.
std::size_t CollateKeyPrefix(std::string_view S, bool CaseInsensitive, std::uint8_t* Out, std::size_t N);
// Changes whenever the collation is built or dropped, so that keys made
// under one collation are not taken for keys of the next.
std::uint32_t CollationGeneration();

// WideString comparison by the locale (string sort), with or without case:
// -1, 0 or 1.
int CollateWideStrComp(std::u16string_view S1, std::u16string_view S2, bool CaseInsensitive);

// SQL LIKE without an escape character: "%" matches any run of characters,
// "_" exactly one character; other characters compare by the collation
// (ignoring case when CaseInsensitive).
bool StrLike(std::string_view S, std::string_view Pattern, bool CaseInsensitive);
bool WideStrLike(std::u16string_view S, std::u16string_view Pattern, bool CaseInsensitive);

// A LIKE pattern held for many texts (the rows of a scan): what StrLike
// works out of the pattern at every call is worked out once, when the
// pattern, the case rule or the collation changes. Set copies the pattern
// (may raise std::bad_alloc; the object is then left without one);
// Matches(S) returns StrLike(S, pattern, CaseInsensitive) and needs a Set
// first. One object serves one thread at a time.
class TLikePattern {
public:
    void Set(std::string_view Pattern, bool CaseInsensitive);
    bool Matches(std::string_view S) const;

private:
    std::string pattern_;
    bool caseInsensitive_ = false;
    // The pattern is literal runs between '%' signs found as bytes.
    bool runs_ = false;
    bool held_ = false;
    // The collation's generation the pattern was worked out under.
    std::uint32_t generation_ = 0;
};

}  // namespace ember
