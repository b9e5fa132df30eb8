// The installation record and the transaction journal: exact written bytes
// (the same as Python's json module writes), the strict readers, the
// record's checks, and saving and loading active.json.

#include "installation/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "installation/journal.h"
#include "support/run_program.h"
#include "support/system_root.h"

namespace {

using installation::Installation;
using installation::Journal;
using installation::Snapshot;

// Validation and loading both report a record with wrong fields by this text. Refused paths and a
// file open to other writers give other messages, so the tests compare the exact string to tell
// the reasons apart.
constexpr const char *kDamaged = "安装记录损坏，请重新安装修复";

// A record that passes validate() as it stands, so a case that changes one field knows that this
// change alone caused the refusal. The schema is not set here: its default is written as 1.
Installation sample_record() {
  Installation record;
  record.directory = "C:\\Apps\\Varko";
  record.version = "2.1.0";
  record.sha256 = std::string(64, 'a');
  record.generation = "0f8fad5b-d9cb-469f-a165-70867728950e";
  record.files = {"varko.exe"};
  record.previous_directories = {};
  return record;
}

Journal sample_journal() {
  Journal journal;
  journal.old = sample_record();
  journal.old->previous_directories = {"D:\\旧\\Varko", "C:\\x"};
  journal.target = "C:\\Apps\\\"Varko\" \t\x01\x7f";
  journal.existing = {true, false, true};
  journal.database = true;
  // Set to false rather than left unset: an unset value leaves its key out of the journal, so only
  // a set one tests the writing and reading of that key.
  journal.service_registered = false;
  journal.registration.product = "C:\\Apps\\Varko";
  journal.registration.uninstall = {"Varko",      std::nullopt, "2.1.0",    "C:\\Apps",
                                    std::nullopt, "\"u\"",      "varko.exe"};
  return journal;
}

// What Python's json module writes for the same document.
std::string python_pretty(const std::string &json) {
  // mkstemp fills in the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char name[] = "/tmp/varko-json-XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(name, std::ios::binary) << json;
  // Python parses the text and writes it again. It keeps the key order it read, so the comparison
  // proves the indentation, separators and escapes but not the order of the keys; the tests with
  // literal text pin that. Text that is not valid JSON ends the script with an error and fails the
  // exit code check below.
  auto run = test_support::run_program(
      "/usr/bin/python3",
      {"-c",
       "import json,sys\n"
       "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "sys.stdout.buffer.write(json.dumps(doc, indent=2, ensure_ascii=False).encode('utf-8'))\n",
       name});
  ::unlink(name);
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  return run.standard_output;
}

TEST(InstallationRecordTest, WritesItsFixedPrettyForm) {
  Installation record = sample_record();
  record.previous_directories = {"C:\\Old"};
  auto text = record.serialize();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema\": 1,\n"
            "  \"directory\": \"C:\\\\Apps\\\\Varko\",\n"
            "  \"version\": \"2.1.0\",\n"
            "  \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"generation\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
                "  \"files\": [\n"
                "    \"varko.exe\"\n"
                "  ],\n"
                "  \"previousDirectories\": [\n"
                "    \"C:\\\\Old\"\n"
                "  ]\n"
                "}");
  // An empty list must stay on one line as [], as Python writes it even with an indent. The
  // searched text runs on to the closing brace, so it also shows that this key comes last.
  record.previous_directories.clear();
  EXPECT_NE(record.serialize()->find("\"previousDirectories\": []\n}"), std::string::npos);
}

TEST(InstallationRecordTest, PythonWritesTheSameBytes) {
  Journal journal = sample_journal();
  auto text = journal.serialize();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(python_pretty(*text), *text);
  // The second round covers the null record and the default registration, which the filled sample
  // does not reach.
  journal.old.reset();
  journal.registration = Snapshot{};
  text = journal.serialize();
  EXPECT_EQ(python_pretty(*text), *text);
  auto record = sample_record().serialize();
  EXPECT_EQ(python_pretty(*record), *record);
}

TEST(InstallationRecordTest, ReadsOnlyTheSevenKeys) {
  const std::string hash(64, 'a');
  // The schema is pasted in as raw text, so a case can pass a number, a fraction or a quoted
  // string. The extra text goes in before the closing brace and brings its own leading comma.
  auto object = [&](const std::string &schema, const std::string &extra) {
    return "{\"schema\":" + schema + ",\"directory\":\"C:\\\\A\",\"version\":\"2.1.0\",\"sha256\":\"" + hash +
           "\",\"generation\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"files\":[\"varko.exe\"]" + extra +
           "}";
  };
  // Kept apart from the six fixed keys so that a case can leave the seventh out, repeat another
  // key after it or give it a wrong type.
  const std::string prev = ",\"previousDirectories\":[]";
  struct Case {
    std::string text;
    bool reads;
  };
  // Reading checks the shape only: schema 2 and the generation "g" both read, and validate() is
  // what refuses such values. A record may also be an array of its seven members in order; six are
  // too few. The schema must be an unsigned integer: 4294967296 is 2^32, one past the largest
  // 32-bit value. A repeated key is refused instead of the last one winning, and so are a byte
  // order mark and text after the document, while surrounding white space is allowed.
  const Case cases[] = {
      {object("1", prev), true},
      {" \t\r\n" + object("1", prev) + "\n ", true},
      {"[1,\"C:\\\\A\",\"2.1.0\",\"" + hash + "\",\"g\",[\"varko.exe\"],[]]", true},
      {"[1,\"C:\\\\A\",\"2.1.0\",\"" + hash + "\",\"g\",[\"varko.exe\"]]", false},
      {object("2", prev), true},  // read, then refused by the checks
      {object("-1", prev), false},
      {object("1.0", prev), false},
      {object("\"1\"", prev), false},
      {object("4294967296", prev), false},
      {object("1", ""), false},
      {object("1", prev + ",\"extra\":0"), false},
      {object("1", prev + ",\"version\":\"2.1.0\""), false},
      {object("1", ",\"previousDirectories\":null"), false},
      {object("1", ",\"previousDirectories\":[1]"), false},
      {object("1", prev) + "x", false},
      {"\xef\xbb\xbf" + object("1", prev), false},
      {"\"struct\"", false},
      {"null", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Installation::deserialize(c.text).has_value(), c.reads);
  }
}

TEST(InstallationRecordTest, ChecksWhatItRecords) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  struct Case {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
    // fresh sample, so no case sees the change of another.
    void (*change)(Installation &);
    const char *error;  // nullptr: valid
  };
  // The digest must be exactly 64 hex digits in either case, and the generation may be a UUID in
  // hyphenated, braced, URN or bare 32-digit form. The file list must be exactly "varko.exe",
  // compared with case. Path errors keep the message of the path check instead of the general one.
  const Case cases[] = {
      {"sample", [](Installation &) {}, nullptr},
      {"upper-case digest", [](Installation &r) { r.sha256 = std::string(64, 'F'); }, nullptr},
      {"braced generation", [](Installation &r) { r.generation = "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; },
       nullptr},
      {"urn generation",
       [](Installation &r) { r.generation = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }, nullptr},
      {"plain generation", [](Installation &r) { r.generation = "0f8fad5bd9cb469fa16570867728950e"; },
       nullptr},
      {"schema 2", [](Installation &r) { r.schema = 2; }, kDamaged},
      {"files case", [](Installation &r) { r.files = {"Varko.exe"}; }, kDamaged},
      {"two files",
       [](Installation &r) {
         r.files = {"varko.exe", "uninstall.exe"};
       },
       kDamaged},
      {"no files", [](Installation &r) { r.files.clear(); }, kDamaged},
      {"other generation", [](Installation &r) { r.generation = "not-a-uuid"; }, kDamaged},
      {"63 digits", [](Installation &r) { r.sha256 = std::string(63, 'a'); }, kDamaged},
      {"65 digits", [](Installation &r) { r.sha256 = std::string(65, 'a'); }, kDamaged},
      {"non-hex",
       [](Installation &r) {
         r.sha256 = std::string(64, 'a');
         // The length stays 64, so a check of the length alone would let this digest through.
         r.sha256[10] = 'g';
       },
       kDamaged},
      {"bad directory", [](Installation &r) { r.directory = "C:\\Windows\\x"; },
       "不能安装到系统、用户根目录或受保护服务数据目录"},
      {"bad previous",
       [](Installation &r) {
         // The bad path stands second, after a good one, so a check that stopped at the first
         // entry would fail here.
         r.previous_directories = {"C:\\ok", "C:\\a\\con"};
       },
       "安装目录含有不安全的路径片段"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Installation record = sample_record();
    c.change(record);
    auto checked = Installation::validate(record);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    }
  }
}

// Gives each test its own system root with the directories that hold active.json. The helpers
// return host paths, while load() and save() work with the Windows paths inside that root.
class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // mkdir makes one level at a time, so the program directory has to come before the
    // installation directory inside it.
    ASSERT_EQ(::mkdir(root_.native("drives/C/Program Files/Varko").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_.native("drives/C/Program Files/Varko/installation").c_str(), 0755), 0);
  }
  std::string native_record() {
    return root_.native("drives/C/Program Files/Varko/installation/active.json");
  }
  std::string native_pending() {
    return root_.native("drives/C/Program Files/Varko/installation/active.pending");
  }

  test_support::TemporarySystemRoot root_;
};

TEST_F(RecordFileTest, SavesAndLoadsTheRecord) {
  // The result has two layers: the outer one carries an error, the inner one says whether there is
  // a record. A missing file is a success with no record, not damage.
  auto none = Installation::load();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  auto path = installation::installation_record_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "C:\\Program Files\\Varko\\installation\\active.json");
  // A leftover pending copy of an interrupted save is overwritten.
  std::ofstream(native_pending()) << "leftover that is longer than nothing at all";
  Installation record = sample_record();
  record.previous_directories = {"C:\\Old\\Varko"};
  ASSERT_TRUE(Installation::save(*path, record).has_value());
  EXPECT_NE(::access(native_record().c_str(), F_OK), -1);
  EXPECT_EQ(::access(native_pending().c_str(), F_OK), -1);
  auto loaded = Installation::load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  // The first dereference opens the result, the second the optional record inside it.
  EXPECT_EQ(**loaded, record);

  std::ifstream in(native_record());
  std::stringstream written;
  written << in.rdbuf();
  // The whole file is compared, so a trailing newline or a rest of the longer old content would
  // show up here.
  EXPECT_EQ(written.str(), *record.serialize());
}

TEST_F(RecordFileTest, RefusesDamagedUnprotectedAndUnwritableRecords) {
  auto path = *installation::installation_record_path();
  // This parses as JSON but lacks six keys, so the reader refuses it. The chmod below fixes the
  // mode whatever the umask is, so that the permissions cannot be the reason.
  std::ofstream(native_record()) << "{\"schema\":1}";
  ::chmod(native_record().c_str(), 0644);
  EXPECT_EQ(Installation::load().error(), kDamaged);

  Installation record = sample_record();
  record.sha256 = "short";
  // This text is well formed and only its digest is wrong: serialize() does not check the fields,
  // and load() has to do so after reading. Truncating keeps the file's 0644 mode from above.
  std::ofstream(native_record(), std::ios::trunc) << *record.serialize();
  EXPECT_EQ(Installation::load().error(), kDamaged);

  // Puts a valid record back first, so that the 0666 mode set next is the only thing wrong and the
  // error must differ from the one for damage.
  ASSERT_TRUE(Installation::save(path, sample_record()).has_value());
  ::chmod(native_record().c_str(), 0666);
  auto unprotected = Installation::load();
  ASSERT_FALSE(unprotected.has_value());
  EXPECT_NE(unprotected.error(), kDamaged);

  // A path that is not UTF-8 is never written, and nothing is touched.
  record = sample_record();
  // The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 does not allow.
  record.previous_directories = {"C:\\bad\xed\xa0\x80"};
  EXPECT_EQ(record.serialize().error(), installation::kInvalidPathText);
  // serialize() reports the invalid path text, but save() replaces that with a message of its own.
  EXPECT_EQ(Installation::save(path, record).error(), "无法生成安装记录");
  EXPECT_EQ(::access(native_pending().c_str(), F_OK), -1);
}

TEST(JournalTest, ReadsBackWhatItWrites) {
  // One journal has its members filled and the other is all defaults, so both set and unset
  // optional values make the round trip.
  for (Journal journal : {sample_journal(), Journal{}}) {
    auto text = journal.serialize();
    ASSERT_TRUE(text.has_value());
    auto read = Journal::deserialize(*text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, journal);
  }
  Journal first;
  first.target = "C:\\Apps";
  // One entry is enough here: the journal does not insist on the seven values that restoring a
  // registration requires. The text below also shows that an unset record or product is written as
  // null, while an unset service registration has no key at all.
  first.registration.uninstall = {std::nullopt};
  EXPECT_EQ(*first.serialize(),
            "{\n"
            "  \"old\": null,\n"
            "  \"target\": \"C:\\\\Apps\",\n"
            "  \"existing\": [\n"
            "    false,\n"
            "    false,\n"
            "    false\n"
            "  ],\n"
            "  \"database\": false,\n"
            "  \"registration\": {\n"
            "    \"product\": null,\n"
            "    \"uninstall\": [\n"
            "      null\n"
            "    ]\n"
            "  }\n"
            "}");
  Journal bad = sample_journal();
  bad.target = "C:\\\xff";
  EXPECT_EQ(bad.serialize().error(), installation::kInvalidPathText);
  bad = sample_journal();
  // This time the bad bytes, a lone low surrogate, sit in the nested record, whose error must come
  // out through the journal's serialize().
  bad.old->directory = "C:\\\xed\xb0\x80";
  EXPECT_EQ(bad.serialize().error(), installation::kInvalidPathText);
}

TEST(JournalTest, ReadsByItsAcceptanceRules) {
  const std::string record = *sample_record().serialize();
  const std::string registration = "{\"product\":\"p\",\"uninstall\":[null,\"x\"]}";
  // The old member is passed with its trailing comma, so an empty string drops the key entirely.
  // The extra text comes last and starts with a comma.
  auto journal = [&](const std::string &old_member, const std::string &existing, const std::string &reg,
                     const std::string &extra = "") {
    return "{" + old_member + "\"target\":\"C:\\\\T\",\"existing\":" + existing + ",\"database\":true," +
           "\"registration\":" + reg + extra + "}";
  };
  const std::string three = "[true,false,true]";
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown keys are refused in the journal and in its old record, but skipped inside the
  // registration, even with nested values. The old record and the product may be missing; the
  // uninstall list may not. The existing list needs exactly three booleans, and 1 or 0 does not
  // count as one. The array form has five members and no place for the service's registration, so
  // a sixth is refused. To add a key to the old record, its case cuts off the closing brace and
  // writes a new one.
  const Case cases[] = {
      {journal("\"old\":null,", three, registration), true},
      {journal("", three, registration), true},
      {journal("\"old\":" + record + ",", three, registration), true},
      {journal("", three, registration, ",\"extra\":1"), false},
      {journal("", three, registration, ",\"serviceRegistered\":false"), true},
      {journal("", three, registration, ",\"serviceRegistered\":0"), false},
      {journal("", three, registration, ",\"serviceRegistered\":null"), false},
      {journal("\"old\":" + record.substr(0, record.size() - 1) + ",\"extra\":1},", three, registration),
       false},
      {journal("", three, "{\"uninstall\":[],\"extra\":{\"a\":[1,2]}}"), true},
      {journal("", three, "{\"uninstall\":[]}"), true},
      {journal("", three, "{\"product\":null}"), false},
      {journal("", three, "[\"p\",[\"a\",null]]"), true},
      {journal("", three, "[\"p\"]"), false},
      {journal("", three, "{\"product\":1,\"uninstall\":[]}"), false},
      {journal("", three, "{\"uninstall\":[1]}"), false},
      {journal("", "[true,false]", registration), false},
      {journal("", "[true,false,true,true]", registration), false},
      {journal("", "[1,0,1]", registration), false},
      {journal("\"old\":null,\"old\":null,", three, registration), false},
      {"[null,\"C:\\\\T\",[true,true,true],false," + registration + "]", true},
      {"[null,\"C:\\\\T\",[true,true,true],false,[null,[]]]", true},
      {"[" + record + ",\"C:\\\\T\",[true,true,true],false,[null,[]]]", true},
      {"[null,\"C:\\\\T\",[true,true,true],false]", false},
      {"[null,\"C:\\\\T\",[true,true,true],false,[null,[]],true]", false},
      {"{\"target\":\"C:\\\\T\",\"existing\":[true,true,true],\"database\":false}", false},
      {journal("", three, registration) + " x", false},
      {"true", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto read = Journal::deserialize(c.text);
    // The error exists only when reading failed, so it must not be asked for when a text was read
    // that should have been refused.
    EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
  }
  auto without_product = Journal::deserialize(journal("", three, "{\"uninstall\":[\"a\"]}"));
  ASSERT_TRUE(without_product.has_value());
  EXPECT_FALSE(without_product->registration.product.has_value());
  EXPECT_FALSE(without_product->old.has_value());
  // A journal from before the service's registration was kept says nothing
  // of it; one that says is read as it says.
  EXPECT_FALSE(without_product->service_registered.has_value());
  auto unregistered = Journal::deserialize(journal("", three, registration, ",\"serviceRegistered\":false"));
  ASSERT_TRUE(unregistered.has_value());
  // Compared with a set optional, because false and unset mean different things here and a plain
  // truth test would mix them up.
  EXPECT_EQ(unregistered->service_registered, std::optional<bool>(false));
}

}  // namespace
