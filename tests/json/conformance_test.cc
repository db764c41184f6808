// The shared conformance corpus: y_ documents must be accepted, n_ ones
// refused with a SyntaxError, and i_ ones (either answer is allowed) must
// neither crash nor hang. The decoder also walks every accepted document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cloudfunction/json/json.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace record = cloudfunction::record;

namespace {

// CF_TESTDATA_DIR comes from the cache variable CLOUDFUNCTION_TESTDATA.
const std::filesystem::path kCorpus = CF_TESTDATA_DIR "/JSONTestSuite/test_parsing";

struct Anything {  // a record that every object fits
  static constexpr auto Fields() { return record::fields(); }
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Conformance, CorpusVerdicts) {
  if (!std::filesystem::is_directory(kCorpus)) {
    // Outside CI the corpus is optional; CI must not pass without it.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "no corpus at " << kCorpus << " (CI=true needs it; set CLOUDFUNCTION_TESTDATA)";
    GTEST_SKIP() << "no corpus at " << kCorpus << " (set CLOUDFUNCTION_TESTDATA to its folder)";
  }
  int seen[3] = {0, 0, 0};
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    std::string name = entry.path().filename().string();
    std::string data = readFile(entry.path());
    errors::Error err = json::Valid(data);
    if (name.starts_with("y_")) {
      ++seen[0];
      EXPECT_EQ(err, nullptr) << name << ": " << err->Error();
    } else if (name.starts_with("n_")) {
      ++seen[1];
      EXPECT_NE(std::dynamic_pointer_cast<const json::SyntaxError>(err), nullptr) << name;
    } else if (name.starts_with("i_")) {
      ++seen[2];
    }
    if (err) continue;
    // Decoding into targets that fit, and ones that do not, must not fail
    // beyond a mismatch.
    Anything record;
    std::string text;
    std::vector<std::map<std::string, std::string>> list;
    errors::Error e1 = json::Unmarshal(data, record);
    errors::Error e2 = json::Unmarshal(data, text);
    errors::Error e3 = json::Unmarshal(data, list);
    for (const errors::Error& e : {e1, e2, e3}) {
      if (!e) continue;
      EXPECT_NE(std::dynamic_pointer_cast<const json::UnmarshalTypeError>(e), nullptr) << name;
    }
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
}

}  // namespace
