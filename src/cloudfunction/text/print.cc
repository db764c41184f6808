#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cloudfunction/text/format.h"

namespace cloudfunction::text {
namespace detail {

void appendFloat(std::string& out, double value, bool single) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest digits that read back exactly, in exponent form when the
  // decimal exponent is below -4 or at least 21.
  char digits[64];
  // The scientific form comes first because it reveals the exponent that picks the layout. A float
  // is narrowed back so that its own shortest digits are found: 0.1f gives 0.1, not the longer
  // digits of its double value.
  std::to_chars_result r =
      single ? std::to_chars(digits, digits + sizeof digits, static_cast<float>(value),
                             std::chars_format::scientific)
             : std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
  std::string_view sci(digits, static_cast<size_t>(r.ptr - digits));
  size_t e = sci.find('e');
  int exponent = 0;
  // from_chars does not accept a leading plus, so it is stepped over: "1e+21" yields 21.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (exponent < -4 || exponent >= 21) {
    out.append(sci.substr(0, e));
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 0.00001 has exponent -5 and prints as 1e-05.
    if (magnitude < 10) out.push_back('0');
    appendInteger(out, magnitude);
    return;
  }
  r = single ? std::to_chars(digits, digits + sizeof digits, static_cast<float>(value),
                             std::chars_format::fixed)
             : std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, r.ptr);
}

void appendAddress(std::string& out, const void* address) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "0x%llx",
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
  out.append(buf, static_cast<size_t>(n));
}

void formatInto(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone percent sign at the very end has no verb and is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // An unknown verb consumes no argument, so the next valid verb gets it, or it ends up in the
    // EXTRA list.
    if (verb != 's' && verb != 'd' && verb != 'v') {
      out += "%!";
      out.push_back(verb);
      out += "(BADVERB)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    (verb == 's' ? arg.s : verb == 'd' ? arg.d : arg.v)(out, arg.value);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      args[i].v(out, args[i].value);
    }
    out += ")";
  }
}

std::string formatTexts(std::string_view format, std::span<const std::string_view> texts) {
  // With every directive %s or %v, each with its own text, or %%, the
  // result is at most the format and the texts together.
  std::size_t room = format.size();
  for (std::string_view t : texts) room += t.size();
  constexpr std::size_t kOnStack = 256;
  if (room <= kOnStack) {
    char result[kOnStack];
    char* at = result;
    const char* f = format.data();
    const char* const end = f + format.size();
    std::size_t next = 0;
    bool plain = true;
    while (f != end) {
      const char c = *f++;
      if (c != '%' || f == end) {  // a '%' that ends the format stands as itself
        *at++ = c;
        continue;
      }
      const char verb = *f++;
      if (verb == '%') {
        *at++ = '%';
        continue;
      }
      if ((verb != 's' && verb != 'v') || next == texts.size()) {
        plain = false;
        break;
      }
      const std::string_view t = texts[next++];
      std::char_traits<char>::copy(at, t.data(), t.size());  // nothing for an empty text
      at += t.size();
    }
    if (plain && next == texts.size()) return std::string(result, at);
  }
  // A long result, or one with %d, an unknown verb, a missing or an extra
  // operand: the general formatter writes it.
  std::vector<Arg> args;
  args.reserve(texts.size());
  for (const std::string_view& t : texts) args.push_back(makeArg(t));
  std::string out;
  out.reserve(room);
  formatInto(out, format, args);
  return out;
}

}  // namespace detail

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The library's write, a thread cancellation point: a function's own
    // threads may print, and one cancelled while it prints must stop.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteLine(int fd, std::span<const std::string_view> texts) {
  if (texts.empty()) {
    WriteAll(fd, "\n");
    return;
  }
  // A short line is put together on the stack, each text followed by a
  // space and the last space made the line feed, and written plainly: the
  // kernel's walk of a gathered write costs more than the copy.
  constexpr std::size_t kCopiedUpTo = 512;
  std::size_t total = texts.size();
  for (std::string_view t : texts) total += t.size();
  if (total <= kCopiedUpTo) {
    char line[kCopiedUpTo];
    char* at = line;
    for (std::string_view t : texts) {
      std::char_traits<char>::copy(at, t.data(), t.size());  // nothing for an empty text
      at += t.size();
      *at++ = ' ';
    }
    at[-1] = '\n';
    WriteAll(fd, std::string_view(line, static_cast<std::size_t>(at - line)));
    return;
  }
  // A long one is gathered from where its texts lie.
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * texts.size());
  for (std::string_view t : texts) {
    pieces.push_back(t);
    pieces.emplace_back(" ");
  }
  pieces.back() = "\n";
  WriteAllGathered(fd, pieces);
}

void WriteAllGathered(int fd, std::span<const std::string_view> pieces) {
  // A short line is put together on the stack and written plainly: the
  // kernel's walk of a gathered write costs more than the copy.
  constexpr std::size_t kCopiedUpTo = 512;
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (total <= kCopiedUpTo) {
    char line[kCopiedUpTo];
    std::size_t at = 0;
    for (std::string_view p : pieces) {
      std::memcpy(line + at, p.data(), p.size());
      at += p.size();
    }
    WriteAll(fd, std::string_view(line, at));
    return;
  }
  constexpr std::size_t kMaxPieces = 64;
  if (pieces.size() > kMaxPieces) {
    std::string line;
    for (std::string_view p : pieces) line += p;
    WriteAll(fd, line);
    return;
  }
  iovec vec[kMaxPieces];
  std::size_t count = 0;
  for (std::string_view p : pieces)
    if (!p.empty()) vec[count++] = {const_cast<char*>(p.data()), p.size()};
  iovec* at = vec;
  while (count > 0) {
    ssize_t n = ::writev(fd, at, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // What the system did not take goes again, from where it stopped.
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
}

}  // namespace cloudfunction::text
