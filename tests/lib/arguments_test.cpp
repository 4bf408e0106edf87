/*
 * Checks how command arguments are read from a JSON payload and the exact wording of the errors. A
 * table pairs the name of a reader with a payload and either a value or an error text, and read()
 * turns that name into a call on Arguments. Readers do not report failure through their return
 * value: the error is kept in the Arguments object and is looked at after the read.
 */
#include "lib/arguments.h"

#include <functional>
#include <variant>

#include <gtest/gtest.h>

namespace {

using lib::Arguments;
using Value = std::variant<std::string, std::uint64_t, double, bool, std::vector<std::string>, std::monostate>;

// Exactly one of the last two fields matters in a row: when error is set, the value that came back
// is not compared.
struct Case {
  const char *reader;
  const char *payload;
  Value expected;     // the value read when no error is expected
  const char *error;  // the expected error text, or nullptr
};

// Reads key k with the named reader and wraps the result in one common type. A name that matches
// none of the tests falls through to texts, so a misspelt reader in the table would be read as a
// list.
Value read(Arguments &args, std::string_view reader) {
  if (reader == "text") return args.text("k");
  if (reader == "optional_text") {
    auto value = args.optional_text("k");
    // An absent or null key becomes monostate. A failed read may look the same here, which is why
    // the caller checks error() and not just the value.
    return value ? Value(*value) : Value(std::monostate{});
  }
  if (reader == "boolean") return args.boolean("k");
  if (reader == "optional_boolean") {
    auto value = args.optional_boolean("k");
    return value ? Value(*value) : Value(std::monostate{});
  }
  // Widened because Value has no 32-bit alternative.
  if (reader == "u32") return std::uint64_t{args.u32("k")};
  if (reader == "u64") return args.u64("k");
  if (reader == "optional_u64") {
    auto value = args.optional_u64("k");
    return value ? Value(*value) : Value(std::monostate{});
  }
  if (reader == "f64") return args.f64("k");
  return args.texts("k");
}

// The limits are tested on both sides: 4294967295 fits u32 and 4294967296 does not. One above the
// largest u64, 18446744073709551616, fits no JSON integer type and is parsed as a double, hence
// the floating point wording. 1.0 is refused as well, since the kind of number counts and not its
// value. A payload that is not an object is an error even for optional readers, while a missing or
// null key is not.
const Case kCases[] = {
    {"text", R"({"k":"abc","other":1})", std::string("abc"), nullptr},
    {"text", R"({})", {}, "command cmd missing required key k"},
    {"text", R"({"k":null})", {}, "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
    {"text", R"({"k":5})", {}, "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string"},
    {"text",
     R"({"k":"a\u0000b"})",
     {},
     "invalid args `k` for command `cmd`: invalid value: a string with a NUL character, expected a string without one"},
    {"text", R"(not json)", {}, "invalid args for command `cmd`: the payload is not a JSON object"},
    {"optional_boolean", R"({"k":tru)", {}, "invalid args for command `cmd`: the payload is not a JSON object"},
    {"optional_text", R"(["k"])", {}, "invalid args for command `cmd`: the payload is not a JSON object"},
    {"optional_u64", R"(null)", {}, "invalid args for command `cmd`: the payload is not a JSON object"},
    {"optional_text", R"({})", std::monostate{}, nullptr},
    {"optional_text", R"({"k":null})", std::monostate{}, nullptr},
    {"optional_text", R"({"k":"x"})", std::string("x"), nullptr},
    {"optional_text",
     R"({"k":true})",
     {},
     "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected a string"},
    {"boolean", R"({"k":false})", false, nullptr},
    {"boolean",
     R"({"k":"true"})",
     {},
     "invalid args `k` for command `cmd`: invalid type: a string, expected a boolean"},
    {"optional_boolean", R"({"k":null})", std::monostate{}, nullptr},
    {"u32", R"({"k":4294967295})", std::uint64_t{4294967295u}, nullptr},
    {"u32",
     R"({"k":4294967296})",
     {},
     "invalid args `k` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
    {"u32", R"({"k":-1})", {}, "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u32"},
    {"u32", R"({"k":1.5})", {}, "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u32"},
    {"u32", R"({"k":1.0})", {}, "invalid args `k` for command `cmd`: invalid type: floating point `1.0`, expected u32"},
    {"u32", R"({"k":"1"})", {}, "invalid args `k` for command `cmd`: invalid type: a string, expected u32"},
    {"u64", R"({"k":18446744073709551615})", std::uint64_t{18446744073709551615u}, nullptr},
    {"u64", R"({"k":-1})", {}, "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u64"},
    {"u64",
     R"({"k":18446744073709551616})",
     {},
     "invalid args `k` for command `cmd`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"optional_u64", R"({})", std::monostate{}, nullptr},
    {"optional_u64", R"({"k":7})", std::uint64_t{7}, nullptr},
    {"f64", R"({"k":3})", 3.0, nullptr},
    {"f64", R"({"k":-2.5})", -2.5, nullptr},
    {"f64", R"({"k":[1]})", {}, "invalid args `k` for command `cmd`: invalid type: a sequence, expected f64"},
    {"texts", R"({"k":["a","b"]})", std::vector<std::string>{"a", "b"}, nullptr},
    {"texts", R"({"k":"a"})", {}, "invalid args `k` for command `cmd`: invalid type: a string, expected a sequence"},
    {"texts",
     R"({"k":["a",1]})",
     {},
     "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a string"},
};

TEST(Arguments, ReadsEachTypeAndWordsItsErrors) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.payload);
    Arguments args("cmd", c.payload);
    // Must come before the look at error(), as a missing key or wrong type shows up only when it
    // is read.
    auto value = read(args, c.reader);
    if (c.error) {
      ASSERT_TRUE(args.error());
      EXPECT_EQ(*args.error(), c.error);
    } else {
      // gtest evaluates the streamed part only when the check fails, that is when an error exists,
      // so the dereference does not touch an empty optional.
      EXPECT_FALSE(args.error()) << *args.error();
      // Variants are equal only if they hold the same alternative, so this checks the type too:
      // the integer 3 read as f64 must come back as the double 3.0.
      EXPECT_EQ(value, c.expected);
    }
  }
}

TEST(Arguments, TheFirstFailingArgumentWins) {
  Arguments args("list_books", R"({"search":null,"offset":-1})");
  // Null is a legal value for an optional text, so this read leaves no error behind and the next
  // one is the first to fail.
  EXPECT_FALSE(args.optional_text("search"));
  args.boolean("recent");
  // -1 is wrong for u32 and limit below is missing, but recent has already failed; neither may
  // replace its message.
  args.u32("offset");
  args.u32("limit");
  ASSERT_TRUE(args.error());
  EXPECT_EQ(*args.error(), "command list_books missing required key recent");
}

}  // namespace
