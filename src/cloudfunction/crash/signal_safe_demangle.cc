/*
 * Turns a mangled C++ name into a short readable outline: the names stay, parameter lists become
 * "()" and template arguments "<>". demangleOutline strips the prefix and any clone suffix, then
 * Outline reads the rest once from left to right, appending to the caller's string as it goes. A
 * form it does not handle makes it return false, and that result passes up through the callers.
 * The string may then already hold part of a name, so its text counts only on true.
 */
#include "cloudfunction/crash/signal_safe_demangle.h"

#include <cstddef>

namespace cloudfunction {
namespace {

struct OperatorCode {
  const char code[3];
  const char* text;
};
// Unary and binary forms have codes of their own but share a text: "ps" and "pl" both give
// "operator+".
constexpr OperatorCode kOperators[] = {
    {"nw", "operator new"},      {"na", "operator new[]"}, {"dl", "operator delete"},
    {"da", "operator delete[]"}, {"ps", "operator+"},      {"ng", "operator-"},
    {"ad", "operator&"},         {"de", "operator*"},      {"co", "operator~"},
    {"pl", "operator+"},         {"mi", "operator-"},      {"ml", "operator*"},
    {"dv", "operator/"},         {"rm", "operator%"},      {"an", "operator&"},
    {"or", "operator|"},         {"eo", "operator^"},      {"aS", "operator="},
    {"pL", "operator+="},        {"mI", "operator-="},     {"mL", "operator*="},
    {"dV", "operator/="},        {"rM", "operator%="},     {"aN", "operator&="},
    {"oR", "operator|="},        {"eO", "operator^="},     {"ls", "operator<<"},
    {"rs", "operator>>"},        {"lS", "operator<<="},    {"rS", "operator>>="},
    {"eq", "operator=="},        {"ne", "operator!="},     {"lt", "operator<"},
    {"gt", "operator>"},         {"le", "operator<="},     {"ge", "operator>="},
    {"ss", "operator<=>"},       {"nt", "operator!"},      {"aa", "operator&&"},
    {"oo", "operator||"},        {"pp", "operator++"},     {"mm", "operator--"},
    {"cm", "operator,"},         {"pm", "operator->*"},    {"pt", "operator->"},
    {"cl", "operator()"},        {"ix", "operator[]"},     {"qu", "operator?"},
    {"aw", "operator co_await"},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendNumber(std::pmr::string& out, std::size_t value) {
  // The largest 64-bit value has 20 digits.
  char room[20];
  out.append(decimalDigits(value, room));
}

// What a member function's name carries after its parameters.
struct Qualifiers {
  bool isConst = false;
  bool isVolatile = false;
  std::string_view reference;  // "", "&" or "&&"
};

// A cursor, at_, moves over the mangled text. Each reading method expects it at the start of its
// own construct and leaves it just past that on success; after false the position means nothing,
// except that special() leaves it unmoved when no thunk code is there.
class Outline {
 public:
  Outline(std::string_view s, std::pmr::string& out) : s_(s), out_(out) {}

  bool encoding() {
    Qualifiers q;
    if (!name(q)) return false;
    // What remains after the name is the parameter types, which are not read: "3foov" leaves "v"
    // and gives "foo()", while "3foo" leaves nothing and gives "foo".
    if (at_ < s_.size()) writeParameters(q);  // a function, not an object
    return true;
  }

  // Thunks: "non-virtual thunk to" / "virtual thunk to" an encoding.
  bool special() {
    if (peek(0) != 'T') return false;
    const char kind = peek(1);
    if (kind != 'h' && kind != 'v') return false;
    at_ += 2;
    // An "h" thunk carries one offset and a "v" thunk two, each ended by "_". In "Thn16_N1A1fEv"
    // the skip stops after "n16_", and encoding() then reads "A::f()".
    for (int offsets = kind == 'h' ? 1 : 2; offsets > 0; --offsets) {
      while (at_ < s_.size() && s_[at_] != '_') ++at_;
      if (at_ == s_.size()) return false;
      ++at_;
    }
    return true;
  }

 private:
  // Past the end this gives '\0', which matches no code letter, so callers can look ahead without
  // a bounds check.
  char peek(std::size_t ahead) const { return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0'; }

  void writeParameters(const Qualifiers& q) {
    out_.append("()");
    if (q.isConst) out_.append(" const");
    if (q.isVolatile) out_.append(" volatile");
    if (!q.reference.empty()) out_.append(" ").append(q.reference);
  }

  bool number(std::size_t& value) {
    if (!isDigit(peek(0))) return false;
    value = 0;
    while (isDigit(peek(0))) value = value * 10 + static_cast<std::size_t>(s_[at_++] - '0');
    return true;
  }

  // [number] "_", as discriminators and lambda and unnamed-type numbers end.
  bool numberedEnd(std::size_t& ordinal) {
    std::size_t n = 0;
    const bool given = number(n);
    if (peek(0) != '_') return false;
    ++at_;
    // The first one has no number and the second has 0: "_" gives 1, "0_" gives 2, "1_" gives 3.
    ordinal = given ? n + 2 : 1;
    return true;
  }

  bool sourceName(std::string_view& name) {
    std::size_t length = 0;
    // The length counts the characters after the digits, so it is checked against what is left
    // once number() has moved on.
    if (!number(length) || length > s_.size() - at_) return false;
    name = s_.substr(at_, length);
    at_ += length;
    return true;
  }

  bool name(Qualifiers& q) {
    if (peek(0) == 'N') return nested(q);
    if (peek(0) == 'Z') return local(q);
    if (peek(0) == 'S') {
      if (peek(1) != 't') return false;  // another substitution
      at_ += 2;
      out_.append("std::");
    }
    std::string_view last;
    if (!unqualified(last)) return false;
    // Only the argument list is read here; a function template's return type stays in the rest,
    // which encoding() takes as parameters.
    if (peek(0) == 'I') return templateArguments();
    return true;
  }

  bool nested(Qualifiers& q) {
    ++at_;
    // The qualifiers stand before the name but are written after the parameters, so they wait in
    // q: "NK1A1gEv" gives "A::g", then "() const". The "r" qualifier is dropped.
    for (;; ++at_) {
      const char c = peek(0);
      if (c == 'r') continue;
      if (c == 'V') {
        q.isVolatile = true;
      } else if (c == 'K') {
        q.isConst = true;
      } else {
        break;
      }
    }
    if (peek(0) == 'R') {
      q.reference = "&";
      ++at_;
    } else if (peek(0) == 'O') {
      q.reference = "&&";
      ++at_;
    }
    // Holds the latest plain name, which a constructor or destructor code repeats. Template
    // arguments leave it alone, so "N3VecIiEC1Ev" gives "Vec<>::Vec()".
    std::string_view last;
    bool first = true;
    while (peek(0) != 'E') {
      if (at_ >= s_.size()) return false;
      if (peek(0) == 'I') {
        if (first || !templateArguments()) return false;
        continue;
      }
      if (peek(0) == 'M') {  // a closure type in a member's initialiser
        ++at_;
        continue;
      }
      if (!first) out_.append("::");
      first = false;
      if (peek(0) == 'S') {
        if (peek(1) != 't') return false;
        at_ += 2;
        // No "::" here: the next component writes its own separator, as in "std::vector<>".
        out_.append("std");
        continue;
      }
      if (!unqualified(last)) return false;
    }
    ++at_;
    // An "N" closed before any component names nothing.
    return !first;
  }

  // "Z" encoding "E" entity [discriminator]: a name local to a function.
  bool local(Qualifiers& q) {
    ++at_;
    // The enclosing function's qualifiers are kept apart from q, which belongs to the inner name.
    // "Z4mainENKUlvE_clEv" gives "main()::{lambda()#1}::operator()() const", where the const is
    // the lambda's.
    Qualifiers outer;
    if (!name(outer)) return false;
    writeParameters(outer);
    if (!skipToClose()) return false;  // the function's parameters and the "E"
    out_.append("::");
    if (peek(0) == 's') {
      ++at_;
      out_.append("string literal");
    } else if (!name(q)) {
      return false;
    }
    // The discriminator is consumed but not written. Left in place, it would look like parameters
    // to encoding(): "Z3foovE1x_0" must give "foo()::x", without "()" at the end.
    if (peek(0) == '_') {  // discriminator: "_" digit or "__" number "_"
      ++at_;
      if (peek(0) == '_') {
        ++at_;
        std::size_t ignored = 0;
        if (!number(ignored) || peek(0) != '_') return false;
        ++at_;
      } else if (isDigit(peek(0))) {
        ++at_;
      } else {
        return false;
      }
    }
    return true;
  }

  bool unqualified(std::string_view& last) {
    const char c = peek(0);
    if (c == 'L') {  // internal linkage
      ++at_;
      return unqualified(last);
    }
    if (isDigit(c)) {
      std::string_view name;
      if (!sourceName(name)) return false;
      // An unnamed namespace is no class, so it does not become the name that a constructor
      // repeats.
      if (name.starts_with("_GLOBAL__N")) {
        out_.append("(anonymous namespace)");
      } else {
        out_.append(name);
        last = name;
      }
    } else if (c == 'C' && peek(1) >= '1' && peek(1) <= '5') {
      // A constructor code holds no name of its own, so without an earlier name there is nothing
      // to write.
      if (last.empty()) return false;
      at_ += 2;
      out_.append(last);
    } else if (c == 'D' && (peek(1) == '0' || peek(1) == '1' || peek(1) == '2' || peek(1) == '4' ||
                            peek(1) == '5')) {
      if (last.empty()) return false;
      at_ += 2;
      out_.append("~").append(last);
    } else if (c == 'U' && peek(1) == 't') {
      at_ += 2;
      std::size_t ordinal = 0;
      if (!numberedEnd(ordinal)) return false;
      out_.append("{unnamed type#");
      appendNumber(out_, ordinal);
      out_.append("}");
    } else if (c == 'U' && peek(1) == 'l') {
      at_ += 2;
      std::size_t ordinal = 0;
      // The parameters come first and are skipped, then the number is read: "UliE0_" gives
      // "{lambda()#2}".
      if (!skipToClose() || !numberedEnd(ordinal)) return false;
      out_.append("{lambda()#");
      appendNumber(out_, ordinal);
      out_.append("}");
    } else if (c == 'l' && peek(1) == 'i') {
      at_ += 2;
      std::string_view suffix;
      if (!sourceName(suffix)) return false;
      out_.append("operator\"\" ").append(suffix);
    } else if (c >= 'a' && c <= 'z') {
      const OperatorCode* found = nullptr;
      for (const OperatorCode& op : kOperators)
        if (op.code[0] == c && op.code[1] == peek(1)) found = &op;
      if (found == nullptr) return false;  // conversion and vendor operators among them
      at_ += 2;
      out_.append(found->text);
    } else {
      return false;
    }
    // A name may carry several tags; "3fooB5cxx11" gives "foo[abi:cxx11]".
    while (peek(0) == 'B') {  // ABI tags
      ++at_;
      std::string_view tag;
      if (!sourceName(tag)) return false;
      out_.append("[abi:").append(tag).append("]");
    }
    return true;
  }

  bool templateArguments() {
    ++at_;
    if (!out_.empty() && out_.back() == '<') out_.push_back(' ');  // "operator< <>"
    out_.append("<>");
    return skipToClose();
  }

  // Skips mangled types and expressions up to and past the "E" that closes
  // the group just opened, counting the groups opened inside it.
  bool skipToClose() {
    // The open groups are kept in a fixed array on the stack, so no memory is requested; nesting
    // deeper than 64 fails. Entry 0 stands for the group the caller has already opened.
    constexpr std::size_t kMaxDepth = 64;
    char open[kMaxDepth];
    std::size_t depth = 1;
    open[0] = '(';
    while (at_ < s_.size()) {
      const char c = s_[at_];
      auto push = [&](char kind, std::size_t skip) {
        at_ += skip;
        if (depth == kMaxDepth) return false;
        open[depth++] = kind;
        return true;
      };
      // A source name is skipped by its length, so that letters inside it are not read as codes:
      // the "E" in "4Edge" closes nothing.
      if (isDigit(c)) {
        std::string_view ignored;
        if (!sourceName(ignored)) return false;
        continue;
      }
      switch (c) {
        case 'E': {
          ++at_;
          const char closed = open[--depth];
          // Only lambdas opened inside this skip are marked 'U'. For the one that unqualified() is
          // reading, it reads the number itself.
          if (closed == 'U') {  // a lambda's number follows its parameters
            std::size_t ordinal = 0;
            if (!numberedEnd(ordinal)) return false;
          }
          if (depth == 0) return true;
          break;
        }
        case 'N':
        case 'I':
        case 'J':
        case 'F':
        case 'X':
        case 'Z':
          if (!push(c, 1)) return false;
          break;
        case 'L':
          ++at_;
          // A mangled function or object as an argument holds a whole encoding, so it is tracked
          // as a group up to its "E" instead of being read as a literal.
          if (peek(0) == '_' && peek(1) == 'Z') {
            if (!push('L', 2)) return false;
          } else if (peek(0) == 'Z') {
            if (!push('L', 1)) return false;
          } else {
            // A literal: its type, then its value up to the "E".
            if (isDigit(peek(0))) {
              std::string_view ignored;
              if (!sourceName(ignored)) return false;
            } else if (peek(0) == 'N') {
              // The literal's type is itself a nested name with its own "E". In "LN1A1BE0E" the
              // inner call ends after the first "E", and the loop below takes the "0" and the last
              // "E".
              ++at_;
              if (!skipToClose()) return false;
            } else if (peek(0) == 'S' && peek(1) != 't') {
              while (at_ < s_.size() && s_[at_] != '_') ++at_;
              ++at_;
            } else {
              // Steps over the type code alone: one letter in "Li3E", two in "LDnE".
              at_ += peek(0) == 'D' || peek(0) == 'S' ? 2 : 1;
            }
            while (at_ < s_.size() && s_[at_] != 'E') ++at_;
            if (at_ == s_.size()) return false;
            ++at_;
          }
          break;
        case 'S':
          ++at_;
          if (peek(0) == 't' || peek(0) == 'a' || peek(0) == 'b' || peek(0) == 's' ||
              peek(0) == 'i' || peek(0) == 'o' || peek(0) == 'd') {
            ++at_;
          } else {
            while (isDigit(peek(0)) || (peek(0) >= 'A' && peek(0) <= 'Z')) ++at_;
            if (peek(0) != '_') return false;
            ++at_;
          }
          break;
        case 'T':
        case 'A':
          // The digits must go here, or the check at the top of the loop would take them for a
          // name's length: in "A10_c" it would try to skip ten characters.
          ++at_;
          while (isDigit(peek(0))) ++at_;
          if (peek(0) == '_') ++at_;
          break;
        case 'U':
          if (peek(1) == 'l') {
            if (!push('U', 2)) return false;
          } else if (peek(1) == 't') {
            at_ += 2;
            std::size_t ordinal = 0;
            if (!numberedEnd(ordinal)) return false;
          } else {
            ++at_;  // a vendor qualifier, its name next
          }
          break;
        case 'D':
          switch (peek(1)) {
            case 'T':
            case 't':
            case 'O':
            case 'w':
            case 'X':
            case 'C':
              // These codes open a group that ends with "E", unlike the two-letter types handled
              // by the default below.
              if (!push('D', 2)) return false;
              break;
            case 'v':
              // A vector's size is consumed for the same reason as an array's: "Dv4_f" has no name
              // of length 4.
              at_ += 2;
              while (isDigit(peek(0))) ++at_;
              if (peek(0) == '_') ++at_;
              break;
            default: at_ += 2; break;
          }
          break;
        default: ++at_; break;
      }
    }
    // The text ended with a group still open.
    return false;
  }

  std::string_view s_;
  std::pmr::string& out_;
  std::size_t at_ = 0;
};

}  // namespace

bool demangleOutline(std::string_view mangled, std::pmr::string& out) {
  if (!mangled.starts_with("_Z")) return false;
  // Clone suffixes (".cold", ".isra.0", ...) follow the name.
  if (const std::size_t dot = mangled.find('.'); dot != std::string_view::npos)
    mangled = mangled.substr(0, dot);
  Outline outline(mangled.substr(2), out);
  // The prefix goes in before the target's name, since the text is only ever appended to.
  if (outline.special()) out.append("thunk to ");
  return outline.encoding();
}

}  // namespace cloudfunction
