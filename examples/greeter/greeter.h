// The greeting function: the event record and the handler that the program
// entry (main.cc) hands to the runtime. Header-only so that tests can call
// the handler directly and through the adapter.
#pragma once

#include <string>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/text/format.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

// The event: two texts, read from the JSON keys "key1" and "key2". Declared
// outside any namespace, so JSON messages name it "main.DefineEvent".
struct DefineEvent {
  std::string Key1;
  std::string Key2;

  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("Key1", &DefineEvent::Key1).Json("key1"),
                              cf::record::field("Key2", &DefineEvent::Key2).Json("key2"));
  }
};

// Prints both fields on standard output, one line (one write) each, and
// greets Key1.
inline std::pair<std::string, cf::errors::Error> hello(
    const cf::functioncontext::ContextPtr& /*ctx*/, const DefineEvent& event) {
  cf::text::Println("key1:", event.Key1);
  cf::text::Println("key2:", event.Key2);
  return {cf::text::Sprintf("Hello %s!", event.Key1), nullptr};
}
