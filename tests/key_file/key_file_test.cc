// The three key-file readers against one table of cases (tests/key_file/cases): the build's
// (cmake/KeyFile.cmake), camfw's (keyfile/key_file.cc) and the shell scripts' (tools/lib/key-file.sh).
// Each must take the same files, read the same key and IV from them, and refuse the rest with the
// same message, which names the file and the fault and never shows a piece of the key.
#include "keyfile/key_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The table's made-up key and IV, for its "ok" cases.
const std::string KEY = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
const std::string IV = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

struct Case {
  std::string name;
  std::string content;
  bool taken;
  std::string key, iv;  // when taken
  std::string fault;    // when refused
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string unescape(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') bytes += '\n';
    else if (c == 'r') bytes += '\r';
    else if (c == 't') bytes += '\t';
    else if (c == 'x') bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)), i += 2;
    else bytes += c;
  }
  return bytes;
}

std::vector<Case> read_cases() {
  std::vector<Case> cases;
  std::ifstream table(KEY_FILE_CASES);
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t first = line.find(" | "), last = line.rfind(" | ");
    if (first == std::string::npos || last <= first) throw std::runtime_error("not a case: " + line);
    Case c{line.substr(0, first), unescape(line.substr(first + 3, last - first - 3)), false, "", "", ""};
    std::string expected = line.substr(last + 3);
    if (expected == "ok") {
      c.taken = true, c.key = KEY, c.iv = IV;
    } else if (expected.rfind("ok ", 0) == 0) {
      std::istringstream values(expected.substr(3));
      c.taken = true;
      values >> c.key >> c.iv;
    } else {
      c.fault = expected;
    }
    cases.push_back(c);
  }
  return cases;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
  return hex;
}

std::string folded(const std::string& text) {  // CMake wraps long messages
  std::string out;
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// What a reader made of a file: taken, with the SHA-256 of "<key hex> <iv hex>", or refused, with
// everything it printed (white space folded).
struct Verdict {
  bool taken = false;
  std::string digest;
  std::string said;
};

// The readers, each run as a user of it would; `as_nobody` drops root's privileges first, so that a
// file's permissions hold.
enum class Reader { cmake, cpp, shell };
const char* name_of(Reader reader) { return reader == Reader::cmake ? "cmake" : reader == Reader::cpp ? "cpp" : "shell"; }
void PrintTo(Reader reader, std::ostream* os) { *os << name_of(reader); }

std::vector<std::string> as_user(std::vector<std::string> argv, bool as_nobody) {
  if (as_nobody && geteuid() == 0) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The cmake and shell readers, by their place in the source tree, and the files they include.
const std::string CMAKE_READER = "tests/key_file/read_key_file.cmake";
const std::string SHELL_READER = "tests/key_file/read_key_file.sh";
const std::string READER_FILES[] = {CMAKE_READER, "cmake/KeyFile.cmake", SHELL_READER, "tools/lib/key-file.sh"};

// A copy of the readers under `root`, laid out as in the source tree, that any user can read: the clone
// may lie where only root can reach it (under /root, mode 700), and nobody must still run them.
std::string readers_anyone_can_run(const std::string& root) {
  for (const std::string& file : READER_FILES) {
    std::filesystem::path copy = std::filesystem::path(root) / file;
    std::filesystem::create_directories(copy.parent_path());
    for (auto folder = copy.parent_path(); folder.string().size() >= root.size(); folder = folder.parent_path()) {
      chmod(folder.c_str(), 0755);
    }
    test::write_file(copy.string(), test::read_file(SOURCE_DIR "/" + file), 0644);
  }
  return root;
}

// `readers`: the source tree, or a copy of the readers laid out as in it.
Verdict read_with(Reader reader, const std::string& path, bool as_nobody = false,
                  const std::string& readers = SOURCE_DIR) {
  Verdict verdict;
  if (reader == Reader::cpp) {
    // In a child when privileges must go; the verdict comes back through a file.
    test::TempDir dir;
    chmod(dir.path().c_str(), 0777);  // for the child, when it is nobody
    std::string result = dir / "verdict";
    bool ran = test::passes_in_child([&] {
      if (as_nobody && geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
        ADD_FAILURE() << "cannot become nobody";
        return;
      }
      PackageKey key;
      std::string error;
      bool taken = read_key_file(path, key, error);
      std::ofstream(result) << (taken ? "taken\n" + sha256_hex(key.key_hex + " " + key.iv_hex) : "refused\n" + error);
    });
    if (!ran) return verdict;
    std::string text = test::read_file(result);
    verdict.taken = text.rfind("taken\n", 0) == 0;
    (verdict.taken ? verdict.digest : verdict.said) = folded(text.substr(text.find('\n') + 1));
    return verdict;
  }
  test::Ran ran = reader == Reader::cmake
                      ? test::run_capturing(as_user({CMAKE_PROGRAM, "-DFILE=" + path, "-P", readers + "/" + CMAKE_READER}, as_nobody))
                      : test::run_capturing(as_user({"bash", readers + "/" + SHELL_READER, path}, as_nobody));
  verdict.taken = ran.status == 0;
  if (verdict.taken) verdict.digest = folded(ran.out + ran.err);
  else verdict.said = folded(ran.out + ran.err);
  return verdict;
}

class KeyFileCases : public testing::TestWithParam<std::tuple<Reader, Case>> {};

TEST_P(KeyFileCases, TakenOrRefusedAsTheTableSays) {
  const auto& [reader, c] = GetParam();
  test::TempDir dir;
  std::string path = dir / (c.name + ".key");
  test::write_file(path, c.content);
  Verdict verdict = read_with(reader, path);
  if (c.taken) {
    ASSERT_TRUE(verdict.taken) << "refused: " << verdict.said;
    EXPECT_TRUE(verdict.digest == sha256_hex(c.key + " " + c.iv)) << "read another key or IV";
  } else {
    ASSERT_FALSE(verdict.taken) << "a file the table refuses was taken";
    EXPECT_NE(verdict.said.find("Installer key file " + path + ": " + c.fault), std::string::npos) << verdict.said;
    for (const std::string& secret : {KEY, IV}) {
      for (size_t at = 0; at + 16 <= secret.size(); ++at) {
        EXPECT_EQ(upper(verdict.said).find(upper(secret.substr(at, 16))), std::string::npos) << "the message shows the key";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyFileCases,
                         testing::Combine(testing::Values(Reader::cmake, Reader::cpp, Reader::shell),
                                          testing::ValuesIn(read_cases())),
                         [](const testing::TestParamInfo<std::tuple<Reader, Case>>& info) {
                           return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
                         });

// A folder, a missing file or an unreadable one: the message gives the system's reason.
class KeyFileReasons : public testing::TestWithParam<Reader> {};

TEST_P(KeyFileReasons, AFileThatCannotBeReadGivesTheSystemsReason) {
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string folder = dir / "folder.key", missing = dir / "missing.key", unreadable = dir / "unreadable.key";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  test::write_file(unreadable, KEY + " " + IV + "\n", 0);
  std::string readers = readers_anyone_can_run(dir / "readers");
  struct {
    std::string path;
    const char* reason;
  } cases[] = {{folder, "Is a directory"}, {missing, "No such file or directory"}, {unreadable, "Permission denied"}};
  for (const auto& c : cases) {
    Verdict verdict = read_with(GetParam(), c.path, true, readers);
    EXPECT_FALSE(verdict.taken) << c.path;
    EXPECT_NE(verdict.said.find("Installer key file " + c.path + ": cannot be read (" + c.reason + ")"), std::string::npos)
        << verdict.said;
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, KeyFileReasons, testing::Values(Reader::cmake, Reader::cpp, Reader::shell),
                         [](const testing::TestParamInfo<Reader>& info) { return name_of(info.param); });

}  // namespace
