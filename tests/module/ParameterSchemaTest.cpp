// SPDX-License-Identifier: Apache-2.0
// Parameter records checked against a declared schema: the exact messages of each fault,
// the syntax of integers, sizes and flags, defaults and the typed readers, and declarations
// that are refused.
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/module/XRWParameterSpec.h"

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using XRW::XRWParameterRecord;
using XRW::XRWParameterSchema;
using XRW::XRWParameterSpec;

// A source endpoint's parameters: one of each type, with and without limits and defaults.
XRWParameterSchema sampleSchema() {
    // The order of these calls matters to the tests: kKnown repeats the names in this order, and
    // the fault list reports declared parameters in it. The mix also matters: path is required,
    // block, count, sync and verify carry defaults, and label, offset and limit have neither, so
    // an unset offset can stand for the "not set and has no default" case.
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the file to read").require())
        .add(XRWParameterSpec::size("block", "bytes per transfer")
                 .byDefault("1MiB")
                 .between(4096, 64 << 20))
        .add(XRWParameterSpec::integer("count", "copies to make").byDefault("1").between(1, 16))
        .add(XRWParameterSpec::flag("sync", "fsync before success").byDefault("yes"))
        .add(XRWParameterSpec::enumeration("verify", {"none", "sha256"}, "digest to compare")
                 .byDefault("none"))
        .add(XRWParameterSpec::text("label", "free text"))
        .add(XRWParameterSpec::integer("offset", "signed offset"))
        .add(XRWParameterSpec::size("limit", "upper bound of bytes"));
    return schema;
}

// Tail of the message for an undeclared key, in the order sampleSchema() declares its parameters.
// Adding, renaming or moving a parameter there means changing this string too, or the unknown-key
// expectations fail.
const char* const kKnown =
    "; known parameters: path, block, count, sync, verify, label, offset, limit";
// Closes the description of a size parameter, after any limits. It is shared by the validation
// messages and the describe() text, so both must word the suffixes identically.
const char* const kSizeAccepts =
    "(digits with an optional suffix K, M, G, T, KiB, MiB, GiB or TiB)";

// One record and the single fault it should produce. An empty message doubles as the expected
// verdict, so a row can't ask for a failure without also stating its text.
struct ValidationCase {
    const char* what;
    XRWParameterRecord record;
    std::string message; // empty: valid
};

// Runs validate() and problems() over the same rows, so the two must agree on whether a record is
// acceptable. Rows about other keys still set path, since leaving it out would add a second fault
// to the record.
TEST(ParameterSchemaTest, ValidationNamesTheKeyAndWhatItAccepts) {
    const XRWParameterSchema schema = sampleSchema();
    // The limits are declared as the plain numbers 4096 and 64 << 20 (67108864) but are printed in
    // the largest exact unit, as 4KiB and 64MiB.
    const std::string sizeRange =
        "expected a size in bytes from 4KiB to 64MiB " + std::string(kSizeAccepts);
    // The rows sit on the edges of the rules. "64MiB" and "16" equal their maxima and pass, so
    // limits are inclusive, while "65M", "17", "0" and "2K" (2048, under 4096) fall just outside.
    // An empty label is valid text but an empty path is not. 16777216T is 2^24 times 2^40, or
    // 2^64, one more than 64 bits hold. The NUL row passes an explicit length of 3, because a
    // string built from the bare literal would stop at "a". Control bytes in keys and values come
    // back escaped, such as \x1b.
    const std::vector<ValidationCase> cases = {
        {"only the required key", {{"path", "/src/a"}}, ""},
        {"every key",
         {{"path", "/a"},
          {"block", "64MiB"},
          {"count", "16"},
          {"sync", "Off"},
          {"verify", "sha256"},
          {"label", ""},
          {"offset", "-5"},
          {"limit", "0"}},
         ""},
        {"missing required key",
         {},
         "missing required parameter 'path' (the file to read); expected a path"},
        {"empty path", {{"path", ""}}, "parameter 'path': '' is empty; expected a path"},
        {"bad integer",
         {{"path", "/a"}, {"count", "ten"}},
         "parameter 'count': 'ten' is not an integer; expected an integer from 1 to 16"},
        {"integer above the maximum",
         {{"path", "/a"}, {"count", "17"}},
         "parameter 'count': '17' is out of range; expected an integer from 1 to 16"},
        {"integer below the minimum",
         {{"path", "/a"}, {"count", "0"}},
         "parameter 'count': '0' is out of range; expected an integer from 1 to 16"},
        {"integer overflow",
         {{"path", "/a"}, {"offset", "9223372036854775808"}},
         "parameter 'offset': '9223372036854775808' is out of range; expected an integer"},
        {"integer with trailing junk",
         {{"path", "/a"}, {"offset", "12abc"}},
         "parameter 'offset': '12abc' is not an integer; expected an integer"},
        {"unknown key near a known one",
         {{"path", "/a"}, {"blok", "4K"}},
         std::string("unknown parameter 'blok' (did you mean 'block'?)") + kKnown},
        {"unknown key differing in case only",
         {{"path", "/a"}, {"Verify", "none"}},
         std::string("unknown parameter 'Verify' (did you mean 'verify'?)") + kKnown},
        {"unknown key far from every known one",
         {{"path", "/a"}, {"colour", "red"}},
         std::string("unknown parameter 'colour'") + kKnown},
        {"unknown key with control bytes",
         {{"path", "/a"}, {"\x1b[2J", "x"}},
         std::string("unknown parameter '\\x1b[2J'") + kKnown},
        {"bad enumeration value",
         {{"path", "/a"}, {"verify", "md5"}},
         "parameter 'verify': 'md5' is not one of the choices; expected one of: none, sha256"},
        {"enumeration is case-sensitive",
         {{"path", "/a"}, {"verify", "SHA256"}},
         "parameter 'verify': 'SHA256' is not one of the choices; expected one of: none, sha256"},
        {"bad flag",
         {{"path", "/a"}, {"sync", "maybe"}},
         "parameter 'sync': 'maybe' is not a flag; expected a flag (true, false, yes, no, on, off, "
         "1 or 0)"},
        {"bad size suffix",
         {{"path", "/a"}, {"block", "4KB"}},
         "parameter 'block': '4KB' is not a size; " + sizeRange},
        {"size below the minimum",
         {{"path", "/a"}, {"block", "2K"}},
         "parameter 'block': '2K' is out of range; " + sizeRange},
        {"size above the maximum",
         {{"path", "/a"}, {"block", "65M"}},
         "parameter 'block': '65M' is out of range; " + sizeRange},
        {"negative size",
         {{"path", "/a"}, {"limit", "-1"}},
         "parameter 'limit': '-1' is not a size; expected a size in bytes " +
             std::string(kSizeAccepts)},
        {"size overflow",
         {{"path", "/a"}, {"limit", "16777216T"}},
         "parameter 'limit': '16777216T' is out of range; expected a size in bytes " +
             std::string(kSizeAccepts)},
        {"text with a NUL byte",
         {{"path", "/a"}, {"label", std::string("a\0b", 3)}},
         "parameter 'label': 'a\\x00b' contains a NUL byte; expected any text"},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker that no message equals: it shows that validate() leaves the error string alone
        // when the record is valid, rather than clearing it.
        std::string error = "untouched";
        EXPECT_EQ(schema.validate(c.record, &error), c.message.empty());
        // For a valid row the expected text is the marker itself, so this one comparison covers
        // both the untouched string and the exact message.
        EXPECT_EQ(c.message.empty() ? std::string("untouched") : c.message, error);
        // problems() returns the faults as a list, and an empty list has to mean the same as
        // validate() returning true.
        EXPECT_EQ(schema.problems(c.record).empty(), c.message.empty());
    }
}

// Fixes the order of several faults in one record. Undeclared keys come first, sorted by name,
// then declared parameters in schema order, so the result doesn't depend on how the record was
// written.
TEST(ParameterSchemaTest, ProblemsListsEveryFaultInAFixedOrder) {
    // Written out of order on purpose: zzz precedes aaa, yet aaa is reported first. The absent
    // path takes its place ahead of count and sync because it is declared before them.
    const XRWParameterRecord record{{"zzz", "1"}, {"count", "x"}, {"aaa", "2"}, {"sync", "2"}};
    const std::vector<std::string> expected = {
        std::string("unknown parameter 'aaa'") + kKnown,
        std::string("unknown parameter 'zzz'") + kKnown,
        "missing required parameter 'path' (the file to read); expected a path",
        "parameter 'count': 'x' is not an integer; expected an integer from 1 to 16",
        "parameter 'sync': '2' is not a flag; expected a flag (true, false, yes, no, on, off, 1 or "
        "0)",
    };
    EXPECT_EQ(sampleSchema().problems(record), expected);
}

// With nothing declared, an empty record passes and any key is a fault. The message then ends with
// a sentence of its own in place of the list of known parameters, which would be empty.
TEST(ParameterSchemaTest, AnEmptySchemaTakesNoParameters) {
    std::string error;
    EXPECT_TRUE(XRWParameterSchema().validate(XRWParameterRecord(), &error));
    EXPECT_FALSE(XRWParameterSchema().validate(XRWParameterRecord{{"path", "/a"}}, &error));
    EXPECT_EQ(error, "unknown parameter 'path'; this endpoint takes no parameters");
}

// The overflow field separates the two ways to fail: true for well-formed digits that don't fit
// the type, false for bad syntax. When ok is false, value is only a filler and is not compared.
struct IntegerCase {
    const char* text;
    bool ok;
    std::int64_t value;
    bool overflow;
};

// Checks the parser on its own, without limits from a spec. The whole text must be consumed: a
// single leading sign and leading zeros are fine, but blanks, hexadecimal, exponents and fractions
// are refused.
TEST(ParameterSpecTest, IntegerSyntax) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The pairs around the 64-bit limits matter most: 9223372036854775807 and -9223372036854775808
    // parse, and one step further on either side reports overflow. A lone sign has no digits, so
    // it is a syntax failure and not an overflow.
    const IntegerCase cases[] = {
        {"0", true, 0, false},
        {"+7", true, 7, false},
        {"-7", true, -7, false},
        {"007", true, 7, false},
        {"9223372036854775807", true, kMax, false},
        {"-9223372036854775808", true, kMin, false},
        {"9223372036854775808", false, 0, true},
        {"-9223372036854775809", false, 0, true},
        {"99999999999999999999999", false, 0, true},
        {"", false, 0, false},
        {"+", false, 0, false},
        {"-", false, 0, false},
        {"--1", false, 0, false},
        {" 1", false, 0, false},
        {"1 ", false, 0, false},
        {"1x", false, 0, false},
        {"0x10", false, 0, false},
        {"1e3", false, 0, false},
        {"1.0", false, 0, false},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 12345, so finding it afterwards proves that a failed parse didn't write
        // to the output.
        std::int64_t value = 12345;
        bool overflow = false;
        EXPECT_EQ(XRWParameterSpec::parseInteger(c.text, &value, &overflow), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345);
        // Checked on success as well: overflow starts as false and has to remain so for text that
        // parses.
        EXPECT_EQ(overflow, c.overflow);
    }
}

// Same layout as IntegerCase but unsigned, so the largest value is 18446744073709551615.
struct SizeCase {
    const char* text;
    bool ok;
    std::uint64_t value;
    bool overflow;
};

// Here overflow can arise in two places, in the digits themselves or in the multiplication by the
// suffix, and both must set the overflow flag instead of wrapping round.
TEST(ParameterSpecTest, SizeSyntax) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Short and long suffixes are both powers of 1024, so 4K and 4KiB are each 4096. Suffixes are
    // case-sensitive and must follow the digits directly, which rules out 4k, 4KB, 4Ki and "4 K".
    // Unlike integers, sizes take no sign, not even a plus. 16777215T is the last whole T that
    // fits; 16777216T and 17179869184G (2^34 times 2^30) both equal 2^64 and overflow.
    const SizeCase cases[] = {
        {"0", true, 0, false},
        {"4096", true, 4096, false},
        {"4K", true, 4096, false},
        {"4KiB", true, 4096, false},
        {"3M", true, 3u << 20, false},
        {"3MiB", true, 3u << 20, false},
        {"2G", true, std::uint64_t(2) << 30, false},
        {"2GiB", true, std::uint64_t(2) << 30, false},
        {"5T", true, std::uint64_t(5) << 40, false},
        {"5TiB", true, std::uint64_t(5) << 40, false},
        {"18446744073709551615", true, kMax, false},
        {"16777215T", true, std::uint64_t(16777215) << 40, false},
        {"18446744073709551616", false, 0, true},
        {"16777216T", false, 0, true},
        {"17179869184G", false, 0, true},
        {"", false, 0, false},
        {"K", false, 0, false},
        {"-1", false, 0, false},
        {"+1", false, 0, false},
        {"4k", false, 0, false},
        {"4KB", false, 0, false},
        {"4Ki", false, 0, false},
        {"4 K", false, 0, false},
        {"4K ", false, 0, false},
        {"1.5G", false, 0, false},
        {"4KK", false, 0, false},
        {"4P", false, 0, false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t value = 12345;
        bool overflow = false;
        EXPECT_EQ(XRWParameterSpec::parseSize(c.text, &value, &overflow), c.ok);
        // The expected value is unsigned in both branches, matching the type of the output; a
        // refused text leaves the starting 12345 in place.
        EXPECT_EQ(value, c.ok ? c.value : 12345u);
        EXPECT_EQ(overflow, c.overflow);
    }
}

// Flag words match in any mix of case, unlike enumeration choices and size suffixes, but only as
// whole words without blanks.
TEST(ParameterSpecTest, FlagSyntax) {
    for (const char* yes : {"true", "yes", "on", "1", "TRUE", "Yes", "oN"}) {
        SCOPED_TRACE(yes);
        // Starts as the opposite of the expected result, so the check below passes only if
        // parseFlag() really stored true. The loop for the negative words does the same with true.
        bool value = false;
        EXPECT_TRUE(XRWParameterSpec::parseFlag(yes, &value));
        EXPECT_TRUE(value);
    }
    for (const char* no : {"false", "no", "off", "0", "FALSE", "No", "OFF"}) {
        SCOPED_TRACE(no);
        bool value = true;
        EXPECT_TRUE(XRWParameterSpec::parseFlag(no, &value));
        EXPECT_FALSE(value);
    }
    // Near misses: single letters, a cut or lengthened word, surrounding blanks, and numbers other
    // than exactly "1" or "0". "01" is refused although it equals 1 as a number, because the text
    // is compared and not evaluated.
    for (const char* bad : {"", "y", "n", "2", "tru", "truee", " yes", "yes ", "01", "enabled"}) {
        SCOPED_TRACE(bad);
        // Starting from true shows that a refused word is not quietly stored as false.
        bool value = true;
        EXPECT_FALSE(XRWParameterSpec::parseFlag(bad, &value));
        EXPECT_TRUE(value);
    }
}

// A unit is used only when it divides the size without remainder, so the text loses nothing. 1000
// is not a multiple of 1024 and stays in plain digits.
TEST(ParameterSpecTest, SizeTextUsesTheLargestExactUnit) {
    EXPECT_EQ(XRWParameterSpec::sizeText(0), "0");
    EXPECT_EQ(XRWParameterSpec::sizeText(1000), "1000");
    EXPECT_EQ(XRWParameterSpec::sizeText(4096), "4KiB");
    EXPECT_EQ(XRWParameterSpec::sizeText(3u << 20), "3MiB");
    // 2^40 + 1024 is not a whole number of TiB, GiB or MiB, so it falls back to KiB: 1099511628800
    // / 1024 = 1073741825.
    EXPECT_EQ(XRWParameterSpec::sizeText((std::uint64_t(1) << 40) + 1024), "1073741825KiB");
    EXPECT_EQ(XRWParameterSpec::sizeText(std::uint64_t(7) << 40), "7TiB");
}

// Defaults are added only where the key is absent: count stays "3" instead of becoming "1". The
// undeclared key extra passes through without complaint, and label, offset and limit stay absent
// because they have no default to fill in.
TEST(ParameterSchemaTest, WithDefaultsFillsOnlyMissingKeys) {
    const XRWParameterSchema schema = sampleSchema();
    const XRWParameterRecord given{{"path", "/a"}, {"count", "3"}, {"extra", "kept"}};
    const XRWParameterRecord expected{{"path", "/a"},    {"count", "3"},  {"extra", "kept"},
                                      {"block", "1MiB"}, {"sync", "yes"}, {"verify", "none"}};
    EXPECT_EQ(schema.withDefaults(given).values(), expected.values());
}

// The typed readers take the record as given and look up the default themselves, so a caller need
// not run withDefaults() first. getText() serves paths and enumerations as well as free text.
TEST(ParameterSchemaTest, TypedReadersUseTheValueOrTheDefault) {
    const XRWParameterSchema schema = sampleSchema();
    const XRWParameterRecord defaults{{"path", "/src/a"}};
    EXPECT_EQ(schema.getText(defaults, "path"), "/src/a");
    // The default is held as the text "1MiB" and goes through the size syntax when read, giving
    // 1048576.
    EXPECT_EQ(schema.getSize(defaults, "block"), 1u << 20);
    EXPECT_EQ(schema.getInteger(defaults, "count"), 1);
    EXPECT_TRUE(schema.getFlag(defaults, "sync"));
    EXPECT_EQ(schema.getText(defaults, "verify"), "none");

    // Each value differs from its default or has none, so a reader that fell back to the default
    // would be noticed. "8K" must come back as 8192 and "+12" as 12.
    const XRWParameterRecord given{{"path", "/a"},
                                   {"block", "8K"},
                                   {"count", "+12"},
                                   {"sync", "off"},
                                   {"verify", "sha256"},
                                   {"offset", "-9"},
                                   {"limit", "18446744073709551615"}};
    EXPECT_EQ(schema.getSize(given, "block"), 8192u);
    EXPECT_EQ(schema.getInteger(given, "count"), 12);
    EXPECT_FALSE(schema.getFlag(given, "sync"));
    EXPECT_EQ(schema.getText(given, "verify"), "sha256");
    EXPECT_EQ(schema.getInteger(given, "offset"), -9);
    // This parameter declares no limits, so the full unsigned 64-bit range has to survive the
    // reader; a detour through a signed type would not hold this value.
    EXPECT_EQ(schema.getSize(given, "limit"), std::numeric_limits<std::uint64_t>::max());
}

// One call that must throw. The reader is chosen by number because the four getters return
// different types and so don't fit one plain function pointer.
struct ReaderFault {
    const char* what;
    XRWParameterRecord record;
    const char* key;
    int reader; // 0 getText, 1 getInteger, 2 getSize, 3 getFlag
    std::string message;
};

// The readers don't rely on an earlier validate(): each call checks its own key and throws
// std::invalid_argument. Missing, undeclared and unacceptable values give the same words as
// validation; an unset optional key and a reader of the wrong type have messages of their own.
TEST(ParameterSchemaTest, TypedReadersRefuseWithTheValidationMessage) {
    const XRWParameterSchema schema = sampleSchema();
    // In the two sync rows the record is fine and the default "yes" could be read as a flag. The
    // fault is in the calling code, which asks for a size or a text, so the message names the
    // getter.
    const std::vector<ReaderFault> cases = {
        {"missing required key",
         {},
         "path",
         0,
         "missing required parameter 'path' (the file to read); expected a path"},
        {"optional key without default",
         {{"path", "/a"}},
         "offset",
         1,
         "parameter 'offset' is not set and has no default"},
        {"undeclared key",
         {{"path", "/a"}},
         "blok",
         2,
         std::string("unknown parameter 'blok' (did you mean 'block'?)") + kKnown},
        {"bad value",
         {{"path", "/a"}, {"count", "99"}},
         "count",
         1,
         "parameter 'count': '99' is out of range; expected an integer from 1 to 16"},
        {"reader of another type",
         {{"path", "/a"}},
         "sync",
         2,
         "parameter 'sync' is flag, read with getSize"},
        {"flag read as text",
         {{"path", "/a"}},
         "sync",
         0,
         "parameter 'sync' is flag, read with getText"},
    };
    for (const ReaderFault& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The returned values are dropped, since only the exception matters here.
            switch (c.reader) {
            case 0:
                schema.getText(c.record, c.key);
                break;
            case 1:
                schema.getInteger(c.record, c.key);
                break;
            case 2:
                schema.getSize(c.record, c.key);
                break;
            default:
                schema.getFlag(c.record, c.key);
                break;
            }
            // Reached only when the getter returned normally. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            // One side is a C string and the other a std::string, so this compares the characters
            // and not the pointers.
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// One spec that add() must refuse. The message leaves out the common "bad parameter declaration: "
// prefix, which the test puts in front.
struct DeclarationFault {
    const char* what;
    XRWParameterSpec spec;
    std::string message;
};

// A bad declaration doesn't throw. The schema drops that spec, remembers the message, goes on
// accepting later specs, and then refuses records until the declaration is corrected in the code.
TEST(ParameterSchemaTest, BadDeclarationsAreLeftOutAndReported) {
    // The "taken name" row clashes with the path spec that the loop adds first, so it depends on
    // that setup. In the last row the default goes through the same check as a user's value: "4"
    // lies outside 1 to 3, and the usual range message follows "the default of parameter 'n'".
    const std::vector<DeclarationFault> cases = {
        {"empty name", XRWParameterSpec::text("", "x"),
         "parameter name '' is not valid: it must start with a letter and hold only letters, "
         "digits, '-', '_' and '.'"},
        {"name with '='", XRWParameterSpec::text("a=b", "x"),
         "parameter name 'a=b' is not valid: it must start with a letter and hold only letters, "
         "digits, '-', '_' and '.'"},
        {"name starting with a digit", XRWParameterSpec::text("1st", "x"),
         "parameter name '1st' is not valid: it must start with a letter and hold only letters, "
         "digits, '-', '_' and '.'"},
        {"taken name", XRWParameterSpec::integer("path", "again"),
         "parameter 'path' is declared twice"},
        {"enumeration without choices", XRWParameterSpec::enumeration("mode", {}, "x"),
         "parameter 'mode' is an enumeration without choices"},
        {"choices on text",
         [] {
             // text() is given only a name and a description, so the contradiction is made by
             // setting the public choices field directly.
             XRWParameterSpec spec = XRWParameterSpec::text("mode", "x");
             spec.choices = {"a"};
             return spec;
         }(),
         "parameter 'mode' has choices but is not an enumeration"},
        {"limits on a flag", XRWParameterSpec::flag("fast", "x").atLeast(1),
         "parameter 'fast' has limits but is not an integer or a size"},
        {"minimum above maximum", XRWParameterSpec::integer("n", "x").between(5, 4),
         "parameter 'n' has a minimum above its maximum"},
        {"negative size limit", XRWParameterSpec::size("s", "x").atLeast(-1),
         "parameter 's' is a size with a negative limit"},
        {"required with a default", XRWParameterSpec::path("dir", "x").require().byDefault("/"),
         "parameter 'dir' is both required and given a default"},
        {"default it does not accept",
         XRWParameterSpec::integer("n", "x").between(1, 3).byDefault("4"),
         "the default of parameter 'n': '4' is out of range; expected an integer from 1 to 3"},
    };
    for (const DeclarationFault& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh schema for each row, because a remembered declaration error would carry over
        // into the next one.
        XRWParameterSchema schema;
        schema.add(XRWParameterSpec::path("path", "the file").require()).add(c.spec);
        // Added after the bad spec to show that one refusal neither stops later declarations nor
        // is erased by them.
        schema.add(XRWParameterSpec::text("later", "a good spec after the bad one"));
        EXPECT_EQ(schema.definitionError(), "bad parameter declaration: " + c.message);
        // Fatal on a mismatch, since the next line indexes the second element. The two specs left
        // are path and later, also in the row that declares path twice.
        ASSERT_EQ(schema.specs().size(), 2u);
        EXPECT_EQ(schema.specs()[1].name, "later");
        std::string error;
        // The record itself is complete, with its one required key set, so the refusal can come
        // only from the declaration error.
        EXPECT_FALSE(schema.validate(XRWParameterRecord{{"path", "/a"}}, &error));
        EXPECT_EQ(error, schema.definitionError());
    }
}

// Describes the specs in declaration order, with the prefix put in front of each line, including
// the indented ones.
TEST(ParameterSchemaTest, DescribeListsEverySpec) {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the file to read").require())
        .add(XRWParameterSpec::size("block", "bytes per transfer").byDefault("64K").atMost(1 << 20))
        .add(XRWParameterSpec::enumeration("verify", {"none", "sha256"}, ""))
        .add(XRWParameterSpec::integer("level", "compression level").atLeast(0));
    // The default is quoted as it was written, '64K', while the limit 1 << 20 is rendered as 1MiB.
    // The empty description of verify leaves no blank line behind. A parameter that is neither
    // required nor given a default is marked optional, and a one-sided limit reads "of at most" or
    // "of at least".
    EXPECT_EQ(schema.describe("| "), "| path (path, required)\n"
                                     "|     the file to read\n"
                                     "|     accepts a path\n"
                                     "| block (size, default '64K')\n"
                                     "|     bytes per transfer\n"
                                     "|     accepts a size in bytes of at most 1MiB " +
                                         std::string(kSizeAccepts) +
                                         "\n"
                                         "| verify (enumeration, optional)\n"
                                         "|     accepts one of: none, sha256\n"
                                         "| level (integer, optional)\n"
                                         "|     compression level\n"
                                         "|     accepts an integer of at least 0\n");
}

// The key decides how to read the value field: with a key it is the stored value, with a null key
// it is the error text.
struct AssignmentCase {
    const char* text;
    const char* key;   // null: refused
    const char* value; // or the message
};

// assign() takes one KEY=VALUE argument and splits it at the first '=', so "expr=a=b" stores "a=b"
// under expr. An empty value is allowed but an empty key is not.
TEST(ParameterRecordTest, AssignmentsFromACommandLine) {
    const AssignmentCase cases[] = {
        {"path=/srv/a", "path", "/srv/a"},
        {"label=", "label", ""},
        {"expr=a=b", "expr", "a=b"},
        {"path=/again", nullptr, "parameter 'path' is given twice"},
        {"path", nullptr, "'path' is not KEY=VALUE"},
        {"=x", nullptr, "'=x' has no key"},
        {"", nullptr, "'' is not KEY=VALUE"},
        {"\x1b]0;title\x07", nullptr, "'\\x1b]0;title\\x07' is not KEY=VALUE"},
    };
    // Shared by the rows, so their order matters: "path=/again" is refused only because the first
    // row has already stored path.
    XRWParameterRecord record;
    for (const AssignmentCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A copy taken before the call, to prove that a refused argument leaves the record exactly
        // as it was, including the first value of a repeated key.
        const XRWParameterRecord before = record;
        std::string error = "untouched";
        EXPECT_EQ(record.assign(c.text, &error), c.key != nullptr);
        if (c.key != nullptr) {
            EXPECT_EQ(error, "untouched");
            // Stops the test on null, because the next line dereferences the pointer.
            ASSERT_NE(record.get(c.key), nullptr);
            EXPECT_EQ(*record.get(c.key), c.value);
        } else {
            EXPECT_EQ(error, c.value);
            EXPECT_EQ(record, before);
        }
    }
    // Only path, label and expr were accepted; the five refused arguments added nothing.
    EXPECT_EQ(record.values().size(), 3u);
}

// Covers direct access to the record, without a schema: keys are case-sensitive, and get() returns
// a pointer that is null for an absent key, which keeps absence distinct from an empty value.
TEST(ParameterRecordTest, KeysAndValues) {
    XRWParameterRecord record{{"a", "1"}};
    EXPECT_TRUE(record.has("a"));
    EXPECT_FALSE(record.has("A"));
    ASSERT_NE(record.get("a"), nullptr);
    EXPECT_EQ(*record.get("a"), "1");
    // set() replaces an existing value silently, where assign() refuses a repeated key. The count
    // of two below confirms that no second entry for "a" appears.
    record.set("a", "2");
    record.set("bytes", "4096");
    EXPECT_EQ(*record.get("a"), "2");
    EXPECT_EQ(record.values().size(), 2u);
    EXPECT_TRUE(record.erase("a"));
    // The result tells whether something was removed, so erasing an absent key is harmless and
    // returns false.
    EXPECT_FALSE(record.erase("a"));
    EXPECT_EQ(record.get("a"), nullptr);

    // Handed on as the base record and found again by the endpoint.
    boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> base(new XRWParameterRecord(record));
    // dynamic_cast needs a polymorphic base and gives null if the object is of another type, hence
    // the fatal check before the comparison. The pointer owns nothing and stays valid only while
    // base holds the copy, which by now contains just bytes=4096.
    const auto* back = dynamic_cast<const XRWParameterRecord*>(base.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, record);
}

} // namespace
