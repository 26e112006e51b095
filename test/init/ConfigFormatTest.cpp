//===- test/init/ConfigFormatTest.cpp - The file format and the getters ---===//
#include "init/Config.h"
#include "platform/globals/NexoGlobals.h"
#include "test/support/TestSupport.h"

#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SourceMgr.h"

#include <gtest/gtest.h>

#include <map>

using namespace Q;
using TestSupport::EnvScope;

namespace {

using Entries = std::map<std::string, std::string>;

// Collects just the entries that came from the file. The sorted map makes the comparison
// independent of the order in which keys() lists them.
Entries entriesOf(const Config &config) {
  Entries result;
  for (const std::string &key : config.keys(ConfigSource::File))
    result[key] = config.find(key)->value.str();
  return result;
}

struct FormatCase {
  const char *name;
  const char *text;
  Entries entries;
  /// The rendered diagnostic for the buffer "vorlant.cfg", or empty.
  const char *error = "";
};

// Expected keys are the lower-cased section, a dot and the lower-cased key, so "[Sec]" with "X =
// Y" gives sec.x. Parsing stops at the first malformed line but keeps what came before: "a=1",
// "bad", "b=2" leaves a and no b.
const FormatCase FormatCases[] = {
    {"key before any section, then a section", "top = 1\n[Sec]\nX = Y\n", {{"top", "1"}, {"sec.x", "Y"}}},
    {"trimmed section name", "[  Sec Name\t]\nk=v\n", {{"sec name.k", "v"}}},
    {"text after the bracket ignored", "[s] ; anything ]\nk=v\n", {{"s.k", "v"}}},
    {"header without a closing bracket", "[s\nk=v", {{"s.k", "v"}}},
    {"empty header clears the section", "[s]\n[]\nk=v\n", {{"k", "v"}}},
    {"CRLF line ends", "[s]\r\nk = v\r\nj=w\r\n", {{"s.k", "v"}, {"s.j", "w"}}},
    {"form feed and vertical tab end lines", "a=1\fb=2\vc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"comments anywhere", "; c\n  # c\nk = v # c = d\nj = w;c\n", {{"k", "v"}, {"j", "w"}}},
    {"empty values", "k= \nj = ;comment\n", {{"k", ""}, {"j", ""}}},
    {"everything after the first equals sign", "a=b=c\nd = =\n", {{"a", "b=c"}, {"d", "="}}},
    {"later duplicates win, across repeated sections",
     "k=1\nk=2\n[s]\nk=3\n[t]\nx=1\n[s]\nk=4\n",
     {{"k", "2"}, {"s.k", "4"}, {"t.x", "1"}}},
    {"empty key part", "= top\n[s]\n = v\n", {{"", "top"}, {"s.", "v"}}},
    {"keys lower-cased, values kept", "[SeC]\nKeY = VaLuE\n", {{"sec.key", "VaLuE"}}},
    {"blank and whitespace lines", "\n \t \n\r\n\nk=v\n\n", {{"k", "v"}}},
    {"indented header is a malformed line",
     "k=v\n  [s]\n",
     {{"k", "v"}},
     "vorlant.cfg:2:1: error: malformed line: expected `key = value`\n  [s]\n^\n"},
    {"line ending at the equals sign",
     "[s]\nk =\nj = 1\n",
     {},
     "vorlant.cfg:2:1: error: malformed line: expected `key = value`\nk =\n^\n"},
    {"no equals sign",
     "a = 1\nplain words\n",
     {{"a", "1"}},
     "vorlant.cfg:2:1: error: malformed line: expected `key = value`\nplain words\n^\n"},
    {"equals sign only inside the comment",
     "k ;= v\n",
     {},
     "vorlant.cfg:1:1: error: malformed line: expected `key = value`\nk ;= v\n^\n"},
    {"malformed line with CRLF",
     "a=1\r\nbad\r\nb=2\r\n",
     {{"a", "1"}},
     "vorlant.cfg:2:1: error: malformed line: expected `key = value`\nbad\n^\n"},
};

// Names the case in test listings instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const FormatCase &c, std::ostream *out) { *out << '"' << c.name << '"'; }

class ConfigFormat : public ::testing::TestWithParam<FormatCase> {};

// Parses each text twice, with and without a source manager. The entries have to be the same both
// times; only the error text may differ.
TEST_P(ConfigFormat, ParsesWithExactDiagnostics) {
  const FormatCase &c = GetParam();
  llvm::SourceMgr sourceManager;
  unsigned id =
      sourceManager.AddNewSourceBuffer(llvm::MemoryBuffer::getMemBufferCopy(c.text, "vorlant.cfg"), llvm::SMLoc());
  Config config;
  // The parser gets the manager's own buffer, not c.text, because a source manager finds the file
  // and line of a text by its address. The same characters elsewhere would lose the
  // "vorlant.cfg:2:1" part.
  Result<void> result = parseConfigText(config, sourceManager.getMemoryBuffer(id)->getBuffer(), &sourceManager);
  // Checked before the error, so rows that fail also prove which entries survive.
  EXPECT_EQ(entriesOf(config), c.entries);
  if (*c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(std::string(result.errorText()), c.error);
  } else {
    EXPECT_TRUE(result.ok()) << result.errorText();
  }

  // Without a source manager the error is the message alone.
  Config plain;
  Result<void> plainResult = parseConfigText(plain, c.text);
  EXPECT_EQ(entriesOf(plain), c.entries);
  if (*c.error)
    EXPECT_EQ(std::string(plainResult.errorText()), "malformed line: expected `key = value`");
  else
    EXPECT_TRUE(plainResult.ok());
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigFormat, ::testing::ValuesIn(FormatCases),
                         [](const ::testing::TestParamInfo<FormatCase> &info) {
                           // Test names may hold letters, digits and underscores only, so "CRLF
                           // line ends" becomes CRLF_line_ends. Two rows whose names differ just
                           // in punctuation would clash. The cast keeps isalnum away from negative
                           // values.
                           std::string name;
                           for (const char *p = info.param.name; *p; ++p)
                             name += std::isalnum((unsigned char)*p) ? *p : '_';
                           return name;
                         });

TEST(ConfigFormat, TextOutsideTheSourceManagerGetsThePlainMessage) {
  llvm::SourceMgr sourceManager;
  sourceManager.AddNewSourceBuffer(llvm::MemoryBuffer::getMemBufferCopy("other=1\n", "other.cfg"), llvm::SMLoc());
  Config config;
  // This literal lies outside other.cfg, the one buffer the manager knows, so no position can be
  // given and the bare message must come back instead of a wrong place.
  Result<void> result = parseConfigText(config, "bad\n", &sourceManager);
  EXPECT_EQ(std::string(result.errorText()), "malformed line: expected `key = value`");
}

// Getters on a value that comes from the file (test keys no variable names).
Config withFileValue(llvm::StringRef key, llvm::StringRef value) {
  // A value set without a source counts as one from the file, which the precedence tests below
  // rely on.
  Config config;
  config.set(key, value);
  return config;
}

// The words yes, true, 1 and no, false, 0 count in any case. Anything else gives the default, also
// an empty value, "on" and " 1" with its space. Each known word is paired with the opposite
// default, so a fallback would show.
TEST(ConfigGetters, Bool) {
  struct Case {
    std::optional<const char *> value;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"", true, true},     {"YES", false, true},
      {"yes", false, true},       {"True", false, true},        {"1", false, true},   {"no", true, false},
      {"FALSE", true, false},     {"0", true, false},           {"on", false, false}, {"on", true, true},
      {"maybe", true, true},      {" 1", false, false},
  };
  for (const Case &c : cases) {
    // An absent key and a key with an empty value are separate cases, so the first uses a
    // configuration without entries.
    Config config = c.value ? withFileValue("t.flag", *c.value) : Config();
    EXPECT_EQ(getConfigBool(config, "t.flag", c.defaultValue), c.expected)
        << (c.value ? *c.value : "<absent>") << " default " << c.defaultValue;
  }
}

// Items are compared exactly, without trimming or case folding: "a, b" holds " b" but not "b". A
// trailing separator adds an empty item, while an empty value has no items at all. An empty
// separator leaves the whole value as one item.
TEST(ConfigGetters, ListMember) {
  struct Case {
    const char *value;
    const char *item;
    const char *separator;
    bool expected;
  } cases[] = {
      {"a,,b", "", ",", true},   {"a, b", "b", ",", false},   {"a, b", " b", ",", true}, {"a,b", "A", ",", false},
      {"x::y", "y", "::", true}, {"x::y", ":y", "::", false}, {"", "", ",", false},      {"a,b", "a,b", "", true},
      {"a,b", "a", "", false},   {"a,b,", "", ",", true},
  };
  for (const Case &c : cases) {
    Config config = withFileValue("t.list", c.value);
    EXPECT_EQ(isConfigListMember(config, "t.list", c.item, c.separator), c.expected)
        << "'" << c.value << "' item '" << c.item << "' separator '" << c.separator << "'";
  }
  EXPECT_FALSE(isConfigListMember(Config(), "t.list", "", ","));
}

TEST(ConfigGetters, StringOr) {
  EXPECT_EQ(getConfigStringOr(Config(), "t.s", "dflt"), "dflt");
  // An empty value gives the default too, just like an absent key.
  EXPECT_EQ(getConfigStringOr(withFileValue("t.s", ""), "t.s", "dflt"), "dflt");
  // The key is asked for in upper case and stored in lower case: lookups ignore case.
  EXPECT_EQ(getConfigStringOr(withFileValue("t.s", "v"), "T.S", "dflt"), "v");
  EXPECT_EQ(getConfigString(Config(), "t.s"), "");
}

// Overrides belong to the whole process, not to a Config, so the keys used here are erased after
// each test. One left behind would beat the environment and file values of the next test.
class Overrides : public ::testing::Test {
protected:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(Globals::getConfigOverridesMutex());
    Globals::getConfigOverrides().erase("t.prec");
    Globals::getConfigOverrides().erase("t.live");
  }
};

TEST_F(Overrides, OverrideBeatsEnvironmentBeatsFile) {
  Config config = withFileValue("t.prec", "file");
  // Every call uses the same config, and a lookup stores the value it finds there. The order of
  // the calls below is therefore part of the test.
  auto expect = [&](const char *value, ConfigSource source) {
    ConfigLookup lookup = lookupConfigValueWithSource(config, "T.Prec");
    ASSERT_TRUE(lookup.value);
    EXPECT_EQ(*lookup.value, value);
    EXPECT_EQ(lookup.source, source);
  };
  expect("file", ConfigSource::File);
  {
    // The variable for t.prec is the key in upper case with the dot as an underscore, after the
    // prefix VORLANT_.
    EnvScope env{{"VORLANT_T_PREC", "env"}};
    expect("env", ConfigSource::Environment);
    setConfigOverride("T.PREC", "override");
    expect("override", ConfigSource::Override);
  }
  // The override stays; once it is gone, the copy keeps the last value it
  // was given (its source has gone away).
  expect("override", ConfigSource::Override);
  {
    // Other code may use the map at the same time, so direct access takes its mutex. The braces
    // release it before the next lookup.
    std::lock_guard<std::mutex> lock(Globals::getConfigOverridesMutex());
    Globals::getConfigOverrides().erase("t.prec");
  }
  expect("override", ConfigSource::Override);
  // Another copy has its own entries.
  EXPECT_EQ(getConfigString(withFileValue("t.prec", "file"), "t.prec"), "file");
}

// A variable set to nothing still beats the file. The optional tells this from an absent value: it
// is present and holds an empty text.
TEST_F(Overrides, EmptyEnvironmentValueCounts) {
  EnvScope env{{"VORLANT_T_PREC", ""}};
  ConfigLookup lookup = lookupConfigValueWithSource(withFileValue("t.prec", "file"), "t.prec");
  ASSERT_TRUE(lookup.value);
  EXPECT_EQ(*lookup.value, "");
  EXPECT_EQ(lookup.source, ConfigSource::Environment);
}

// A StringRef does not own its text, so the config has to keep each text it has handed out, even
// after the key changes. Long and one-letter values alternate, so a buffer that was reused or
// freed would be likely to show.
TEST_F(Overrides, ValueHandedOutStaysValidWhenTheKeyChanges) {
  Config config;
  std::vector<llvm::StringRef> seen;
  {
    EnvScope env{{"VORLANT_T_LIVE", std::string(64, 'a')}};
    seen.push_back(getConfigString(config, "t.live"));
    ::setenv("VORLANT_T_LIVE", "b", 1);
    seen.push_back(getConfigString(config, "t.live"));
  }
  // The variable is gone with its scope, so from here on the override supplies the value.
  setConfigOverride("t.live", std::string(100, 'c'));
  seen.push_back(getConfigString(config, "t.live"));
  setConfigOverride("t.live", "d");
  seen.push_back(getConfigString(config, "t.live"));
  // Same value again: the text handed out before is the one handed out now.
  llvm::StringRef again = getConfigString(config, "t.live");
  // Compares addresses, not characters: looking up an unchanged value must not store another copy.
  EXPECT_EQ(again.data(), seen.back().data());

  // Every text handed out still reads as it did: none was written over.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::string(64, 'a'));
  EXPECT_EQ(seen[1], "b");
  EXPECT_EQ(seen[2], std::string(100, 'c'));
  EXPECT_EQ(seen[3], "d");

  // A copy owns its texts: they outlive the copy it was made from.
  Config copy = config;
  // Replacing the source drops its texts, so a copy that merely pointed at them would fail the
  // checks below.
  config = Config();
  EXPECT_EQ(copy.find("t.live")->value, "d");
  EXPECT_EQ(copy.find("t.live")->source, ConfigSource::Override);
}

TEST(ConfigLookup, KeyThatIsNoVariableNameSkipsTheEnvironment) {
  // getenv("VORLANT_A=B") would find VORLANT_A=B=x and answer "x".
  EnvScope env{{"VORLANT_A", "B=x"}};
  EXPECT_FALSE(lookupConfigValue(Config(), "a=b"));
  // The counterpart: the key "a" is a proper name and finds that same variable with its whole
  // value.
  EXPECT_EQ(lookupConfigValue(Config(), "a").value_or(""), "B=x");
}

TEST(ConfigLookup, SourceNames) {
  EXPECT_EQ(getConfigSourceName(ConfigSource::Unset), "unset");
  EXPECT_EQ(getConfigSourceName(ConfigSource::Override), "override");
  EXPECT_EQ(getConfigSourceName(ConfigSource::Environment), "environment");
  EXPECT_EQ(getConfigSourceName(ConfigSource::Derived), "derived");
  EXPECT_EQ(getConfigSourceName(ConfigSource::File), "file");
}

} // namespace
