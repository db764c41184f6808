// Text formatting: "%s", "%d" and "%v", the line printer and the plain
// printer.
//
// "%v" writes text unchanged, integers in decimal, booleans as true/false,
// an absent value as "<nil>", an error value as its message, a value with a
// String() text form as that text, a record (record.h) as "{" and its field
// values by "%v" joined by single spaces and "}", a reference to a record
// given directly as "&" and the record's form (a reference met inside
// another value is written as its address), a list as "[a b c]" and a map
// as "map[k:v k:v]" in ascending key order. "%s" writes text, error
// messages and String() forms, and anything else as "%v" does; "%d" writes
// integers, and anything else as "%!d(" and its "%v" form and ")".
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloudfunction/record/record.h"

namespace cloudfunction::text {

namespace detail {

// An error value: an object whose Error() yields its message.
template <class T>
concept ErrorObject = std::is_class_v<T> && requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string>;
};

// What a std::shared_ptr, or a class derived from one (errors::Error), refers to.
template <class T>
std::type_identity<T> sharedPointee(const std::shared_ptr<T>*);
std::type_identity<void> sharedPointee(...);

template <class T>
struct SmartPointee {
  using type = void;
};
template <class T>
requires std::is_class_v<T>
struct SmartPointee<T> {
  using type = typename decltype(sharedPointee(static_cast<const T*>(nullptr)))::type;
};
template <class T, class D>
struct SmartPointee<std::unique_ptr<T, D>> {
  using type = T;
};
template <class T>
struct SmartPointee<T*> {
  using type = T;
};

template <class T>
using PointeeOf = typename SmartPointee<std::remove_cvref_t<T>>::type;

template <class T>
concept Pointer =
    !std::is_void_v<PointeeOf<T>> && !std::is_same_v<std::remove_cvref_t<T>, const char*> &&
    !std::is_same_v<std::remove_cvref_t<T>, char*>;

// A reference to an error value, such as errors::Error.
template <class T>
concept ErrorHandle = Pointer<T> && ErrorObject<std::remove_cv_t<PointeeOf<T>>>;

template <class T>
concept HasTextForm = std::is_class_v<T> && requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept CharArray =
    std::is_array_v<T> && std::is_same_v < std::remove_cv_t<std::remove_extent_t<T>>,
char > ;

template <class T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> || CharArray<T>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept Sequence = requires(const T& v) {
  v.begin();
  v.end();
  typename T::value_type;
}
&&!Text<T> && !requires { typename T::mapped_type; };

template <class T>
concept Mapping = requires(const T& v) {
  v.begin();
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
void appendInteger(std::string& out, T value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void appendFloat(std::string& out, double value, bool single);
void appendAddress(std::string& out, const void* address);

template <class T>
void appendV(std::string& out, const T& value, bool topLevel);

template <class T>
void appendRecord(std::string& out, const T& value) {
  out.push_back('{');
  bool first = true;
  record::forEachField<T>([&](const auto& field) {
    if (!first) out.push_back(' ');
    first = false;
    appendV(out, field.of(value), false);
  });
  out.push_back('}');
}

template <class T>
void appendV(std::string& out, const T& value, bool topLevel) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (ErrorHandle<U>) {
    if (value)
      out += value->Error();
    else
      out += "<nil>";
  } else if constexpr (ErrorObject<U>) {
    out += value.Error();
  } else if constexpr (HasTextForm<U>) {
    out += value.String();
  } else if constexpr (Text<U>) {
    if constexpr (CharArray<U>) {
      out.append(value, std::char_traits<char>::length(value));
    } else if constexpr (std::is_pointer_v<U>) {
      if (value == nullptr)
        out += "<nil>";
      else
        out += value;
    } else {
      out += value;
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_enum_v<U>) {
    appendInteger(out, static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (Integer<U>) {
    appendInteger(out, value);
  } else if constexpr (std::is_floating_point_v<U>) {
    appendFloat(out, static_cast<double>(value), std::is_same_v<U, float>);
  } else if constexpr (IsComplex<U>::value) {
    out.push_back('(');
    appendFloat(out, static_cast<double>(value.real()), false);
    if (!(value.imag() < 0)) out.push_back('+');
    appendFloat(out, static_cast<double>(value.imag()), false);
    out += "i)";
  } else if constexpr (IsOptional<U>::value) {
    if (value)
      appendV(out, *value, topLevel);
    else
      out += "<nil>";
  } else if constexpr (Pointer<U>) {
    using P = std::remove_cv_t<PointeeOf<U>>;
    if (!value) {
      out += "<nil>";
    } else if constexpr (record::Record<P>) {
      if (topLevel) {
        out.push_back('&');
        appendRecord(out, *value);
      } else {
        appendAddress(out, &*value);
      }
    } else {
      appendAddress(out, static_cast<const void*>(&*value));
    }
  } else if constexpr (record::Record<U>) {
    appendRecord(out, value);
  } else if constexpr (Mapping<U>) {
    std::vector<const typename U::value_type*> entries;
    for (const auto& entry : value) entries.push_back(&entry);
    if constexpr (!std::is_same_v<U, std::map<typename U::key_type, typename U::mapped_type>>) {
      std::sort(entries.begin(), entries.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
    }
    out += "map[";
    bool first = true;
    for (const auto* entry : entries) {
      if (!first) out.push_back(' ');
      first = false;
      appendV(out, entry->first, false);
      out.push_back(':');
      appendV(out, entry->second, false);
    }
    out.push_back(']');
  } else if constexpr (std::is_array_v<U> || Sequence<U>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(' ');
      first = false;
      appendV(out, element, false);
    }
    out.push_back(']');
  } else if constexpr (std::is_pointer_v<U>) {
    // Function pointers and other raw addresses.
    if (value == nullptr)
      out += "<nil>";
    else
      appendAddress(out, reinterpret_cast<const void*>(value));
  } else {
    // A value with no text form and no field list: its address cannot be
    // taken as "%v" would, so only its presence is shown.
    out += "{...}";
  }
}

template <class T>
void appendS(std::string& out, const T& value) {
  appendV(out, value, true);
}

template <class T>
void appendD(std::string& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Integer<U> || std::is_enum_v<U>) {
    appendV(out, value, true);
  } else {
    out += "%!d(";
    appendV(out, value, true);
    out += ")";
  }
}

// One operand of Sprintf, with its type erased.
struct Arg {
  const void* value;
  void (*v)(std::string&, const void*);
  void (*s)(std::string&, const void*);
  void (*d)(std::string&, const void*);
};

template <class T>
Arg makeArg(const T& value) {
  return Arg{
      &value,
      [](std::string& out, const void* p) { appendV(out, *static_cast<const T*>(p), true); },
      [](std::string& out, const void* p) { appendS(out, *static_cast<const T*>(p)); },
      [](std::string& out, const void* p) { appendD(out, *static_cast<const T*>(p)); },
  };
}

void formatInto(std::string& out, std::string_view format, std::span<const Arg> args);

// Texts that can be read where they lie, as a std::string_view with the
// same bytes as "%v" writes.
template <class T>
concept ViewText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || CharArray<T>;
template <class T>
std::string_view textView(const T& value) {
  if constexpr (CharArray<T>)
    return {value, std::char_traits<char>::length(value)};
  else
    return value;
}

// Sprintf of texts alone: a short result whose directives are all %s, %v
// or %% is written in one walk of the format; any other goes through
// formatInto.
std::string formatTexts(std::string_view format, std::span<const std::string_view> texts);

// The length of an operand that is text, 0 for any other: with the format's
// length, room enough for the usual result, reserved at once so that a long
// text is copied once and not again when the buffer grows.
template <class T>
std::size_t textLength(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    return value.size();
  else
    return 0;
}

}  // namespace detail

template <class T>
std::string FormatValue(const T& value) {
  std::string out;
  detail::appendV(out, value, true);
  return out;
}

// Formats with the verbs %s, %d, %v and %% (a literal percent sign).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) > 0 && (detail::ViewText<std::remove_cvref_t<A>> && ...)) {
    const std::array<std::string_view, sizeof...(A)> texts{detail::textView(args)...};
    return detail::formatTexts(format, texts);
  } else {
    std::string out;
    if constexpr (sizeof...(A) == 0) {
      detail::formatInto(out, format, {});
    } else {
      out.reserve(format.size() + (detail::textLength(args) + ...));
      const std::array<detail::Arg, sizeof...(A)> erased{detail::makeArg(args)...};
      detail::formatInto(out, format, erased);
    }
    return out;
  }
}

// The line printer: each operand as "%v", one space between every two
// operands, one line feed at the end.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, detail::appendV(out, args, true)), ...);
  out.push_back('\n');
  return out;
}

// The plain printer: operands as "%v", with a space between two operands
// only when neither of them is text.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool previousIsText = true;
  bool first = true;
  (
      [&] {
        constexpr bool isText = detail::Text<std::remove_cvref_t<A>>;
        if (!first && !isText && !previousIsText) out.push_back(' ');
        detail::appendV(out, args, true);
        previousIsText = isText;
        first = false;
      }(),
      ...);
  return out;
}

// Writes the bytes to the file descriptor in one write (continuing only if
// the system took part of them). Failures are ignored; a broken pipe raises
// its signal as usual.
void WriteAll(int fd, std::string_view bytes);
// The same for bytes in pieces, all of them in one write.
void WriteAllGathered(int fd, std::span<const std::string_view> pieces);
// The texts joined by single spaces, with a line feed at the end, in one
// write: the line printer's bytes for texts alone.
void WriteLine(int fd, std::span<const std::string_view> texts);

// The line printer on standard output: one write per line. A line of texts
// alone is not formatted first but written by WriteLine, from where its
// texts lie when it is long, so a large text is not copied.
template <class... A>
void Println(const A&... args) {
  if constexpr (sizeof...(A) > 0 && (detail::ViewText<std::remove_cvref_t<A>> && ...)) {
    const std::array<std::string_view, sizeof...(A)> texts{detail::textView(args)...};
    WriteLine(1, texts);
  } else {
    WriteAll(1, Sprintln(args...));
  }
}

}  // namespace cloudfunction::text
