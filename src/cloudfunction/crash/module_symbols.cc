#include "cloudfunction/crash/module_symbols.h"

#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "cloudfunction/crash/elf_image.h"
#include "cloudfunction/crash/scratch_memory.h"

namespace cloudfunction {
namespace {

// ---- The executable ----------------------------------------------------------

// The path the process was started by (the auxiliary vector's AT_EXECFN),
// made absolute against the working folder at start, and the identity of
// the file it named then. Filled by a constructor, before main, into
// storage that needs no construction of its own.
struct StartPath {
  char path[PATH_MAX];
  dev_t device;
  ino_t inode;
  bool known;
};
constinit StartPath startPath{};

[[gnu::constructor]] void rememberStartPath() {
  const auto* given = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (given == nullptr || *given == '\0') return;
  std::size_t used = 0;
  if (given[0] != '/') {
    if (::getcwd(startPath.path, sizeof startPath.path) == nullptr) return;
    used = std::strlen(startPath.path);
    if (used + 1 >= sizeof startPath.path) return;
    startPath.path[used++] = '/';
  }
  const std::size_t length = std::strlen(given);
  if (used + length >= sizeof startPath.path) return;
  std::memcpy(startPath.path + used, given, length + 1);
  struct stat file {};
  if (::stat(startPath.path, &file) != 0) return;
  startPath.device = file.st_dev;
  startPath.inode = file.st_ino;
  startPath.known = true;
}

// ---- Paths ---------------------------------------------------------------------

// A path put together in a fixed buffer; empty when it does not fit.
class PathText {
 public:
  PathText& add(std::string_view part) {
    if (length_ + part.size() >= sizeof text_) {
      overflow_ = true;
      return *this;
    }
    std::memcpy(text_ + length_, part.data(), part.size());
    length_ += part.size();
    text_[length_] = '\0';
    return *this;
  }
  PathText& hex(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const char digits[2] = {"0123456789abcdef"[bytes[i] >> 4],
                              "0123456789abcdef"[bytes[i] & 0xf]};
      add({digits, 2});
    }
    return *this;
  }
  const char* c_str() const { return overflow_ ? "" : text_; }

 private:
  char text_[PATH_MAX] = {};
  std::size_t length_ = 0;
  bool overflow_ = false;
};

// The folder of `path`, without its last "/"; empty for a bare name.
std::string_view folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// ---- Modules -------------------------------------------------------------------

// A module's files, apart from the list of modules (below), which each
// lookup goes through: a file's entry is kilobytes (its paths), so the list
// of them all would touch a page a module.
struct ModuleFiles {
  char name[PATH_MAX] = {};  // as the loader lists it; empty for the executable
  ElfImage file;
  ElfImage debugFile;
  dwarf::Sections sections;
};

struct Module {
  std::uintptr_t bias = 0;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool used = false;
  bool loaded = false;  // listed by the last refresh
  bool opened = false;  // its files were looked for
  bool compressed = false;
  bool executable = false;
};

constexpr std::size_t kMaxModules = 32;
constinit Module modules[kMaxModules];
constinit ModuleFiles moduleFiles[kMaxModules];

ModuleFiles& filesOf(const Module& m) { return moduleFiles[&m - modules]; }
constinit ScratchMemory scratch;

int noteModule(dl_phdr_info* info, std::size_t, void* data) {
  bool& executableSeen = *static_cast<bool*>(data);
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The first unnamed entry is the executable; another has no file.
  if (name[0] == '\0') {
    if (executableSeen) return 0;
    executableSeen = true;
  }
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  LoadedExtent(*info, low, high);
  if (high <= low || std::strlen(name) >= sizeof ModuleFiles::name) return 0;
  Module* free = nullptr;
  for (Module& m : modules) {
    if (m.used && m.bias == info->dlpi_addr && std::strcmp(filesOf(m).name, name) == 0) {
      m.loaded = true;
      return 0;
    }
    if (!m.used && free == nullptr) free = &m;
  }
  if (free == nullptr) return 0;
  free->used = true;
  free->loaded = true;
  free->opened = false;
  free->executable = name[0] == '\0';
  std::memcpy(filesOf(*free).name, name, std::strlen(name) + 1);  // its length was checked above
  free->bias = info->dlpi_addr;
  free->low = low;
  free->high = high;
  return 0;
}

bool hasDebugInfo(const ElfImage& image) { return !image.Section(".debug_info").empty(); }

// Opens `path` as the debug file of `m` when it is one of the same build.
bool tryDebugFile(ModuleFiles& m, const char* path, std::uint32_t crc) {
  if (path[0] == '\0' || m.file.SameFile(path) || !m.debugFile.Open(path)) return false;
  const Bytes mine = m.file.BuildId();
  const Bytes its = m.debugFile.BuildId();
  bool same = false;
  if (!mine.empty() && !its.empty()) {
    same = mine.size() == its.size() && std::memcmp(mine.data(), its.data(), mine.size()) == 0;
  } else {
    same = crc == 0 || m.debugFile.FileCrc() == crc;
  }
  if (same && hasDebugInfo(m.debugFile)) return true;
  m.debugFile.Close();
  return false;
}

bool findDebugFile(ModuleFiles& m) {
  const Bytes id = m.file.BuildId();
  if (id.size() >= 2) {
    PathText byId;
    byId.add("/usr/lib/debug/.build-id/")
        .hex(id.data(), 1)
        .add("/")
        .hex(id.data() + 1, id.size() - 1)
        .add(".debug");
    if (tryDebugFile(m, byId.c_str(), 0)) return true;
  }
  std::uint32_t crc = 0;
  const std::string_view link = m.file.DebugLink(crc);
  if (link.empty()) return false;
  const std::string_view folder = folderOf(m.file.Path());
  PathText beside;
  beside.add(folder).add("/").add(link);
  PathText inDebug;
  inDebug.add(folder).add("/.debug/").add(link);
  PathText global;
  global.add("/usr/lib/debug").add(folder).add("/").add(link);
  return tryDebugFile(m, beside.c_str(), crc) || tryDebugFile(m, inDebug.c_str(), crc) ||
         tryDebugFile(m, global.c_str(), crc);
}

void open(Module& module) {
  module.opened = true;
  ModuleFiles& m = filesOf(module);
  const char* path = module.executable ? ExecutablePath() : m.name;
  if (path == nullptr || !m.file.Open(path)) return;
  const ElfImage* source = &m.file;
  if (!hasDebugInfo(m.file)) {
    if (!findDebugFile(m)) return;
    source = &m.debugFile;
  }
  m.sections = DebugSectionsOf(*source, module.compressed);
}

// ---- Frames found before ----------------------------------------------------
//
// A later report often names the same code again (the same crash, the same
// callers): the frames found at each address are kept, their texts copied.

struct KeptFrame {
  std::string_view function;  // in the module's mapping
  std::string_view file;      // copied
  int line;
};
struct KeptLookup {
  const Module* module;
  std::uintptr_t pc;
  std::size_t first;
  std::size_t count;
};
constexpr std::size_t kKeptLookups = 1024;
constexpr std::size_t kKeptFrames = 4096;
constinit KeptLookup keptLookups[kKeptLookups]{};
constinit KeptFrame keptFrames[kKeptFrames]{};
constinit std::size_t keptLookupCount = 0;
constinit std::size_t keptFrameCount = 0;
constinit ScratchMemory keptTexts;

const KeptLookup* keptAt(const Module* m, std::uintptr_t pc) {
  for (std::size_t i = 0; i < keptLookupCount; ++i)
    if (keptLookups[i].module == m && keptLookups[i].pc == pc) return &keptLookups[i];
  return nullptr;
}

// Collects the frames of one lookup to keep them; `complete` false when
// they do not all fit (nothing is kept then).
struct Keeper {
  dwarf::FrameCallback each;
  void* context;
  std::size_t first = keptFrameCount;
  std::size_t count = 0;
  bool complete = true;
};

void keepFrame(void* data, const dwarf::SourceFrame& frame) {
  auto& keeper = *static_cast<Keeper*>(data);
  keeper.each(keeper.context, frame);
  if (!keeper.complete) return;
  char* file =
      frame.file.empty() ? nullptr : static_cast<char*>(keptTexts.Allocate(frame.file.size(), 1));
  if (keeper.first + keeper.count == kKeptFrames || (!frame.file.empty() && file == nullptr)) {
    keeper.complete = false;
    return;
  }
  if (file != nullptr) std::memcpy(file, frame.file.data(), frame.file.size());
  keptFrames[keeper.first + keeper.count++] = {
      frame.function, {file, frame.file.size()}, frame.line};
}

struct KeptSymbol {
  const Module* module;
  std::uintptr_t pc;
  std::string_view name;  // in the module's mapping
};
constexpr std::size_t kKeptSymbols = 1024;
constinit KeptSymbol keptSymbols[kKeptSymbols]{};
constinit std::size_t keptSymbolCount = 0;

// Forgets every kept lookup when there is no room for more.
void makeRoomToKeep() {
  if (keptLookupCount < kKeptLookups && keptFrameCount + 64 <= kKeptFrames) return;
  keptLookupCount = 0;
  keptFrameCount = 0;
  keptTexts.Reset();
}

// The module that holds `pc`, its files opened; null for none.
Module* moduleAt(std::uintptr_t pc) {
  // The modules listed last are asked first: the code of a call chain stays
  // loaded while it runs. A refresh is for code loaded since.
  for (int refresh = 0; refresh < 2; ++refresh) {
    if (refresh == 1) {
      for (Module& m : modules) m.loaded = false;
      bool executableSeen = false;
      ::dl_iterate_phdr(&noteModule, &executableSeen);
    }
    for (Module& m : modules) {
      if (!m.used || !m.loaded || pc < m.low || pc >= m.high) continue;
      if (!m.opened) open(m);
      return &m;
    }
  }
  return nullptr;
}

}  // namespace

void LoadedExtent(const dl_phdr_info& module, std::uintptr_t& low, std::uintptr_t& high) {
  low = UINTPTR_MAX;
  high = 0;
  for (int i = 0; i < module.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = module.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = module.dlpi_addr + segment.p_vaddr;
    if (start < low) low = start;
    if (start + segment.p_memsz > high) high = start + segment.p_memsz;
  }
}

dwarf::Sections DebugSectionsOf(const ElfImage& image, bool& compressed) {
  compressed = false;
  auto section = [&](std::string_view name) {
    bool packed = false;
    const Bytes bytes = image.Section(name, &packed);
    if (packed) compressed = true;
    return bytes;
  };
  const dwarf::Sections sections{section(".debug_info"),        section(".debug_abbrev"),
                                 section(".debug_line"),        section(".debug_str"),
                                 section(".debug_line_str"),    section(".debug_addr"),
                                 section(".debug_str_offsets"), section(".debug_ranges"),
                                 section(".debug_rnglists"),    section(".debug_aranges")};
  return compressed ? dwarf::Sections{} : sections;
}

const char* ExecutablePath() {
  if (startPath.known) {
    struct stat file {};
    if (::stat(startPath.path, &file) == 0 && file.st_dev == startPath.device &&
        file.st_ino == startPath.inode)
      return startPath.path;
  }
  static constexpr char kProcExe[] = "/proc/self/exe";
  if (::access(kProcExe, R_OK) == 0) return kProcExe;
  return nullptr;
}

void ModuleFramesAt(std::uintptr_t pc, dwarf::FrameCallback each, void* context) {
  scratch.Reset();
  const Module* m = moduleAt(pc);
  if (m == nullptr) return each(context, dwarf::SourceFrame{});
  if (const KeptLookup* kept = keptAt(m, pc)) {
    for (std::size_t i = 0; i < kept->count; ++i) {
      const KeptFrame& f = keptFrames[kept->first + i];
      each(context, dwarf::SourceFrame{f.function, f.file, f.line});
    }
    return;
  }
  makeRoomToKeep();
  Keeper keeper{each, context};
  if (dwarf::FramesAt(filesOf(*m).sections, pc - m->bias, scratch, &keepFrame, &keeper) !=
      dwarf::LookupResult::kFound)
    return each(context, dwarf::SourceFrame{});
  if (keeper.complete) {
    keptLookups[keptLookupCount++] = {m, pc, keeper.first, keeper.count};
    keptFrameCount = keeper.first + keeper.count;
  }
}

std::string_view ModuleSymbolAt(std::uintptr_t pc) {
  const Module* m = moduleAt(pc);
  if (m == nullptr) return {};
  // Kept as the frames are: a later report asks again.
  for (std::size_t i = 0; i < keptSymbolCount; ++i)
    if (keptSymbols[i].module == m && keptSymbols[i].pc == pc) return keptSymbols[i].name;
  const std::string_view name = filesOf(*m).file.SymbolAt(pc - m->bias);
  if (keptSymbolCount == kKeptSymbols) keptSymbolCount = 0;
  keptSymbols[keptSymbolCount++] = {m, pc, name};
  return name;
}

bool ExecutableDebugInfoCompressed() {
  for (Module& m : modules)
    if (m.used && m.executable) {
      if (!m.opened) open(m);
      return m.compressed;
    }
  // Not listed yet: list the modules first.
  moduleAt(0);
  for (Module& m : modules)
    if (m.used && m.executable) {
      if (!m.opened) open(m);
      return m.compressed;
    }
  return false;
}

void SetSymbolMemoryLimit(std::size_t bytes) {
  scratch.SetLimit(bytes);
  keptLookupCount = 0;
  keptFrameCount = 0;
  dwarf::SetIndexMemoryLimit(bytes);
}

}  // namespace cloudfunction
