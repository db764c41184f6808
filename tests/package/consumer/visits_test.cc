// The visit counter's test, in process through the runtime's harness.
#include "visits.h"

#include <cstdio>
#include <string>

#include "cloudfunction/testing.h"

namespace {

// Sends three events to countVisit through the harness and compares the replies as text; a
// mismatch is printed and counted here rather than ending the run, and main turns the count into
// the exit status.
int failures = 0;

void expect(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return;
  std::fprintf(stderr, "%s: got %s, want %s\n", what.c_str(), got.c_str(), want.c_str());
  ++failures;
}

}  // namespace

int main() {
  expect("first visit", cf::test::Invoke(countVisit, R"({"page":"home"})").Payload,
         R"({"page":"home","visits":1})");
  // Gives 2 only because it follows the call above: countVisit keeps its counts in a static map
  // for the life of the process.
  expect("second visit", cf::test::Invoke(countVisit, R"({"page":"home"})").Payload,
         R"({"page":"home","visits":2})");
  cf::test::Reply none = cf::test::Invoke(countVisit, "{}");
  expect("no page", none.Error ? none.Error->Message : "(no error)", "no page");
  return failures == 0 ? 0 : 1;
}
