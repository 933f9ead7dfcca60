#include "teskutil/programtrust.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "sysio/walk.h"
#include "teskutil/internal/elfreader.h"
#include "teskutil/internal/interpreterline.h"

namespace tesk {
namespace {

using internal::ElfObject;
using sysio::Error;
using sysio::Result;
using sysio::Walked;

// The kernel runs a file through at most this many "#!" files, the program's
// own included, before the binary that interprets them; one more fails with
// ELOOP (its binary-format recursion takes depths 0 to 5, the last of which
// must be a binary).
constexpr int kMaxInterpreterLines = 5;
// The most objects judged for one start (programs, interpreters, libraries):
// a real program's dependencies are far fewer; a graph built to cost is cut.
constexpr std::size_t kMaxObjects = 512;
// The most library search directories judged for one start: two for each
// object.
constexpr std::size_t kMaxDirectories = 2 * kMaxObjects;
// How a file is opened to be read: a terminal opened by this session leader
// must not become its controlling terminal.
constexpr int kRead = O_RDONLY | O_NOCTTY;
// execvp's search path when the environment names none.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Where the dynamic linker may look inside a library directory before the
// directory itself: the hardware-capability subdirectories of current glibc,
// and those that glibc before 2.37 also searched (with "tls", a legacy
// capability and the platform's name, AT_PLATFORM, below one another).
// Candidates that this processor does not support are judged too: what is
// judged needlessly costs nothing but a look.
std::vector<std::string> LibrarySubdirectories() {
  const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
  const std::string machine = platform != nullptr ? platform : "x86_64";
  std::vector<std::string> subdirectories = {"glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3",
                                             "glibc-hwcaps/x86-64-v2"};
  for (const char* tls : {"tls/", ""})
    for (const char* capability : {"haswell/", "xeon_phi/", ""})
      for (const std::string& plat : {machine + "/", std::string()}) {
        std::string subdirectory = std::string(tls) + capability + plat;
        if (subdirectory.empty()) continue;
        subdirectory.pop_back();
        subdirectories.push_back(std::move(subdirectory));
      }
  return subdirectories;
}

// `error` with `context` before its text.
Error Because(const std::string& context, const Error& error) {
  return Error{error.code, context + ": " + error.Text()};
}

// Whether a walk that failed so says only that nothing is there for this
// process (nothing is found there, and so nothing is loaded or run from it):
// a walk that fails so has judged every directory above the missing element,
// so only root or this user could put something there later.
bool NothingThere(const Error& error) {
  return error.code == ENOENT || error.code == ENOTDIR || error.code == EACCES;
}

// The directory of a link-free absolute path.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::vector<std::string> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = text.find_first_of(separators);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// `text` with the dynamic linker's substitutions made: $ORIGIN (the directory
// of the object that names it) and $PLATFORM (the processor's platform name,
// which the kernel hands every process alike). $LIB is the linker's own
// build-time choice, which this process cannot know for sure: refused.
Result<std::string> Substitute(std::string_view text, const std::string& origin) {
  std::string out;
  while (!text.empty()) {
    const std::size_t dollar = text.find('$');
    out.append(text.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    text.remove_prefix(dollar + 1);
    const bool braced = text.starts_with('{');
    std::string_view name = text.substr(braced ? 1 : 0);
    std::size_t length = 0;
    while (length < name.size() &&
           (std::isalnum(static_cast<unsigned char>(name[length])) != 0 || name[length] == '_'))
      ++length;
    name = name.substr(0, length);
    if (braced && !text.substr(1 + length).starts_with('}')) name = {};
    const std::size_t consumed = length + (braced ? 2 : 0);
    if (name == "ORIGIN") {
      out += origin;
    } else if (name == "PLATFORM") {
      const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
      if (platform == nullptr)
        return Error{EPERM, "$PLATFORM cannot be known: the system names no platform"};
      out += platform;
    } else if (name == "LIB") {
      return Error{EPERM, "$LIB is the dynamic linker's own choice, which is not judged"};
    } else {
      out += '$';  // not a substitution: the linker keeps it as it stands
      continue;
    }
    text.remove_prefix(consumed);
  }
  return out;
}

// The first value of each variable that the judgement reads, as getenv(3)
// finds it in the environment handed over.
struct Environment {
  explicit Environment(const char* const* envp) {
    const std::pair<std::string_view, std::optional<std::string>*> wanted[] = {
        {"PATH", &path},
        {"LD_LIBRARY_PATH", &libraryPath},
        {"LD_PRELOAD", &preload},
        {"LD_AUDIT", &audit},
        {"LD_ORIGIN_PATH", &originPath}};
    for (const char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      for (const auto& [name, value] : wanted)
        if (!*value && text.size() > name.size() && text.starts_with(name) &&
            text[name.size()] == '=')
          *value = std::string(text.substr(name.size() + 1));
    }
  }
  std::optional<std::string> path, libraryPath, preload, audit, originPath;
};

// What a file that exec(2) runs turned out to be.
enum class Format { kScript, kElf, kOther };

// An object the dynamic linker maps: where it is, what it says, where its own
// lookups search (judged, link-free directories), and which object made the
// linker load it.
struct Object {
  std::string path;
  ElfObject elf;
  std::vector<std::string> rpath;
  std::vector<std::string> runpath;
  const Object* loader = nullptr;
};

class Judgement {
 public:
  explicit Judgement(const char* const* envp) : env_(envp) {}

  // Judges the file that exec(2) runs at `path` and everything it runs
  // with.
  // `lines` "#!" files led to it. `resolved`, when given, receives the
  // link-free path that the walk judged.
  Result<Format> Executable(const std::string& path, int lines, std::string* resolved = nullptr);

 private:
  // A trusted walk to `path`; the last element opened with `flags`.
  static Result<Walked> Walk(const std::string& path, int flags) {
    return sysio::WalkPath(path, {flags, std::nullopt, /*trusted=*/true});
  }
  Result<void> EnvCommand(const std::string& script, const std::optional<std::string>& argument);
  Result<void> Linked(const std::string& program, ElfObject elf);
  Result<std::vector<std::string>> Directories(const std::vector<std::string>& lists,
                                               std::string_view separators,
                                               const std::vector<std::string>& origins,
                                               const std::string& context);
  Result<void> Preloads(const std::optional<std::string>& list, std::string_view separators,
                        const char* variable, const Object& main,
                        const std::vector<std::string>& origins);
  Result<void> Preload(const std::string& entry, const std::string& origin, const char* variable,
                       const Object& main);
  Result<const Object*> Load(Walked file, const Object* loader);
  Result<bool> Lookup(const std::string& name, const Object& requester);
  Result<std::vector<std::string>> Subdirectories(const std::string& directory);

  Environment env_;
  std::size_t judgedObjects_ = 0;
  std::size_t judgedDirectories_ = 0;
  // Per dynamically linked program:
  std::vector<std::string> libraryPath_;      // LD_LIBRARY_PATH, judged
  std::deque<Object> objects_;                // everything its linker maps that was judged
  std::set<std::pair<dev_t, ino_t>> loaded_;  // ... by identity
  std::deque<const Object*> pending_;         // ... whose dependencies are still to judge
  std::map<std::string, std::vector<std::string>> subdirectories_;  // of a library directory
};

Result<std::string> ReadHead(int fd) {
  std::string head(internal::kInterpreterHeadBytes, '\0');
  internal::FileBytes bytes(fd, head.size());
  Result<std::size_t> n = bytes.ReadAt(0, head.data(), head.size());
  if (!n) return n.error();
  head.resize(*n);
  return head;
}

Result<Format> Judgement::Executable(const std::string& path, int lines, std::string* resolved) {
  Result<Walked> file = Walk(path, kRead);
  if (!file) return file.error();
  if (resolved != nullptr) *resolved = file->path;
  // Anything but a regular file exec(2) refuses by itself.
  if (!S_ISREG(file->status.st_mode)) return Format::kOther;
  Result<std::string> head = ReadHead(file->fd.get());
  if (!head) return Because(file->path, head.error());

  if (internal::HasInterpreterLine(*head)) {
    if (lines == kMaxInterpreterLines)
      return Error{ELOOP, file->path +
                              " is run through more \"#!\" interpreters than the "
                              "system follows"};
    Result<internal::InterpreterLine> line = internal::ParseInterpreterLine(*head);
    if (!line) return Error{line.error().code, file->path + " " + line.error().Text()};
    if (Result<Format> interpreter = Executable(line->interpreter, lines + 1); !interpreter)
      return Because(file->path + " runs under " + line->interpreter, interpreter.error());
    const std::size_t slash = line->interpreter.rfind('/');
    if (line->interpreter.substr(slash == std::string::npos ? 0 : slash + 1) == "env")
      if (Result<void> command = EnvCommand(file->path, line->argument); !command)
        return command.error();
    return Format::kScript;
  }
  if (!internal::LooksLikeElf(*head)) return Format::kOther;

  const internal::FileBytes bytes(file->fd.get(), static_cast<std::uint64_t>(file->status.st_size));
  Result<ElfObject> elf = internal::ReadElf(bytes);
  if (!elf) return Error{elf.error().code, file->path + " " + elf.error().Text()};
  if (!elf->executable)
    return Error{ENOEXEC, file->path + " is an ELF object that is not a program"};
  if (!elf->interpreter) return Format::kElf;  // static: no linker, no library
  if (Result<Walked> interpreter = Walk(*elf->interpreter, O_PATH); !interpreter)
    return Because(file->path + " is loaded by " + *elf->interpreter, interpreter.error());
  if (Result<void> linked = Linked(file->path, std::move(*elf)); !linked) return linked.error();
  return Format::kElf;
}

// "#!/usr/bin/env X": env runs X as execvp(3) finds it, with the environment
// handed over. The forms whose outcome depends on env's options (-S with
// quotes or variables, -i, -u, -C, assignments before the command) are
// refused rather than guessed.
Result<void> Judgement::EnvCommand(const std::string& script,
                                   const std::optional<std::string>& argument) {
  if (!argument) return {};  // env alone prints the environment
  std::vector<std::string> words;
  if (argument->starts_with("-S")) {
    const std::string rest = argument->substr(2);
    if (rest.find_first_of("'\"\\$#") != std::string::npos)
      return Error{EPERM, script + " runs env with quotes or variables, which are not judged"};
    for (std::string& word : Split(rest, " \t"))
      if (!word.empty()) words.push_back(std::move(word));
  } else {
    words.push_back(*argument);  // the kernel hands the rest of the line over as one word
  }
  if (words.empty()) return {};
  const std::string& command = words.front();
  if (command.starts_with('-'))
    return Error{EPERM, script + " runs env with options, which are not judged"};
  if (command.find('=') != std::string::npos) {
    if (words.size() == 1) return {};  // an assignment alone: env prints the environment
    return Error{EPERM, script + " runs env with variables set, which is not judged"};
  }

  const auto judge = [&](const std::string& found) -> Result<void> {
    Result<Format> format = Executable(found, 0);
    if (!format) return Because(script + " runs " + command + " as " + found, format.error());
    // execvp(3) hands a file of no format it knows to the shell.
    if (*format == Format::kOther)
      if (Result<Format> shell = Executable("/bin/sh", 0); !shell)
        return Because(script + " runs " + found + " under /bin/sh", shell.error());
    return {};
  };
  if (command.find('/') != std::string::npos) return judge(command);

  // Every directory searched before the command is found is judged as well:
  // one that another account could write could hold a command of the same
  // name by the time env looks.
  for (std::string directory : Split(env_.path ? *env_.path : kDefaultPath, ":")) {
    if (directory.empty()) directory = ".";
    Result<Walked> searched = Walk(directory, O_PATH | O_DIRECTORY);
    if (!searched) {
      if (NothingThere(searched.error())) continue;
      return Because(script + " runs " + command + " from PATH, which names " + directory,
                     searched.error());
    }
    const std::string candidate = (searched->path == "/" ? "" : searched->path) + "/" + command;
    Result<Walked> found = Walk(candidate, O_PATH);
    if (!found) {
      if (NothingThere(found.error())) continue;
      return Because(script + " runs " + command + " as " + candidate, found.error());
    }
    // execvp goes on past what cannot be run.
    if (!S_ISREG(found->status.st_mode) || (found->status.st_mode & 0111) == 0) continue;
    return judge(candidate);
  }
  return {};  // env finds nothing to run
}

// The libraries that the dynamic linker maps for the dynamically linked
// `program` (its own directory-less ones from the system's directories
// aside): LD_AUDIT and LD_PRELOAD, DT_NEEDED, breadth first as the linker
// goes.
Result<void> Judgement::Linked(const std::string& program, ElfObject elf) {
  objects_.clear();
  loaded_.clear();
  pending_.clear();
  // The program's $ORIGIN is its own directory, as the linker reads it from
  // /proc/self/exe; where /proc is missing, the linker takes LD_ORIGIN_PATH
  // instead, so that counts as well.
  std::vector<std::string> origins = {DirectoryOf(program)};
  if (env_.originPath) {
    std::string other = *env_.originPath;
    while (other.size() > 1 && other.back() == '/') other.pop_back();
    origins.push_back(std::move(other));
  }
  Result<std::vector<std::string>> libraryPath =
      env_.libraryPath ? Directories({*env_.libraryPath}, ":;", origins, "LD_LIBRARY_PATH names ")
                       : std::vector<std::string>{};
  if (!libraryPath) return libraryPath.error();
  libraryPath_ = std::move(*libraryPath);

  Object& main = objects_.emplace_back();
  main.path = program;
  main.elf = std::move(elf);
  Result<std::vector<std::string>> rpath =
      Directories(main.elf.rpath, ":", origins, program + " searches libraries in ");
  if (!rpath) return rpath.error();
  main.rpath = std::move(*rpath);
  Result<std::vector<std::string>> runpath =
      Directories(main.elf.runpath, ":", origins, program + " searches libraries in ");
  if (!runpath) return runpath.error();
  main.runpath = std::move(*runpath);

  if (Result<void> audit = Preloads(env_.audit, ":", "LD_AUDIT", main, origins); !audit)
    return audit.error();
  if (Result<void> preload = Preloads(env_.preload, " :", "LD_PRELOAD", main, origins); !preload)
    return preload.error();
  pending_.push_back(&main);

  while (!pending_.empty()) {
    const Object& object = *pending_.front();
    pending_.pop_front();
    for (const std::string& needed : object.elf.needed) {
      if (needed.empty()) continue;
      Result<std::string> name = Substitute(needed, DirectoryOf(object.path));
      if (!name) return Because(object.path + " needs " + needed, name.error());
      if (name->find('/') == std::string::npos) {
        if (Result<bool> found = Lookup(*name, object); !found) return found.error();
        continue;
      }
      Result<Walked> file = Walk(*name, kRead);
      if (!file) return Because(object.path + " needs " + *name, file.error());
      if (Result<const Object*> loaded = Load(std::move(*file), &object); !loaded)
        return Because(object.path + " needs " + *name, loaded.error());
    }
  }
  return {};
}

// The directories of the search lists `lists` (elements split at any of
// `separators`, substituted with each of `origins`), each judged; those that
// do not exist are left out (nothing can be loaded from them, and only root
// or this user could make them). An empty element is the working directory,
// as the linker takes it.
Result<std::vector<std::string>> Judgement::Directories(const std::vector<std::string>& lists,
                                                        std::string_view separators,
                                                        const std::vector<std::string>& origins,
                                                        const std::string& context) {
  std::vector<std::string> directories;
  for (const std::string& list : lists)
    for (const std::string& element : Split(list, separators)) {
      std::set<std::string> substituted;
      for (const std::string& origin : origins) {
        Result<std::string> directory = Substitute(element, origin);
        if (!directory) return Because(context + element, directory.error());
        if (directory->empty()) *directory = ".";
        if (!substituted.insert(*directory).second) continue;
        if (++judgedDirectories_ > kMaxDirectories)
          return Error{E2BIG, context + element + ": more than " + std::to_string(kMaxDirectories) +
                                  " library directories to judge"};
        Result<Walked> judged = Walk(*directory, O_PATH | O_DIRECTORY);
        if (!judged) {
          if (NothingThere(judged.error())) continue;
          return Because(context + *directory, judged.error());
        }
        directories.push_back(std::move(judged->path));
      }
    }
  return directories;
}

// LD_PRELOAD and LD_AUDIT: a path is loaded as it stands (a missing one the
// linker passes over), a bare name is looked up as a dependency of the program.
Result<void> Judgement::Preloads(const std::optional<std::string>& list,
                                 std::string_view separators, const char* variable,
                                 const Object& main, const std::vector<std::string>& origins) {
  if (!list) return {};
  for (const std::string& entry : Split(*list, separators)) {
    if (entry.empty()) continue;
    // Without a substitution in it, one origin is as good as another.
    const std::size_t judged = entry.find('$') == std::string::npos ? 1 : origins.size();
    for (std::size_t i = 0; i < judged; ++i)
      if (Result<void> one = Preload(entry, origins[i], variable, main); !one) return one.error();
  }
  return {};
}

Result<void> Judgement::Preload(const std::string& entry, const std::string& origin,
                                const char* variable, const Object& main) {
  const std::string context = std::string(variable) + " names " + entry;
  Result<std::string> name = Substitute(entry, origin);
  if (!name) return Because(context, name.error());
  if (name->find('/') == std::string::npos) {
    if (Result<bool> found = Lookup(*name, main); !found) return Because(context, found.error());
    return {};
  }
  Result<Walked> file = Walk(*name, kRead);
  if (!file) {
    if (NothingThere(file.error())) return {};
    return Because(context, file.error());
  }
  if (Result<const Object*> loaded = Load(std::move(*file), &main); !loaded)
    return Because(context, loaded.error());
  return {};
}

// Judges the object the walk opened, once, and queues its dependencies.
// EINVAL: an ELF object of another class or machine, which the linker passes
// over in a search.
Result<const Object*> Judgement::Load(Walked file, const Object* loader) {
  if (!S_ISREG(file.status.st_mode)) return Error{ENOEXEC, file.path + " is not a regular file"};
  if (!loaded_.emplace(file.status.st_dev, file.status.st_ino).second) return nullptr;
  if (++judgedObjects_ > kMaxObjects)
    return Error{E2BIG, "more than " + std::to_string(kMaxObjects) + " libraries to judge"};
  Result<std::string> head = ReadHead(file.fd.get());
  if (!head) return Because(file.path, head.error());
  if (!internal::LooksLikeElf(*head)) return Error{ENOEXEC, file.path + " is not an ELF object"};
  const internal::FileBytes bytes(file.fd.get(), static_cast<std::uint64_t>(file.status.st_size));
  Result<ElfObject> elf = internal::ReadElf(bytes);
  if (!elf) return Error{elf.error().code, file.path + " " + elf.error().Text()};

  Object& object = objects_.emplace_back();
  object.path = std::move(file.path);
  object.elf = std::move(*elf);
  object.loader = loader;
  const std::string origin = DirectoryOf(object.path);
  const std::string context = object.path + " searches libraries in ";
  Result<std::vector<std::string>> rpath = Directories(object.elf.rpath, ":", {origin}, context);
  if (!rpath) return rpath.error();
  object.rpath = std::move(*rpath);
  Result<std::vector<std::string>> runpath =
      Directories(object.elf.runpath, ":", {origin}, context);
  if (!runpath) return runpath.error();
  object.runpath = std::move(*runpath);
  pending_.push_back(&object);
  return &object;
}

// The library `name` (no '/') as the linker searches for it on behalf of
// `requester`: DT_RPATH of the requester and of the objects that loaded it
// (unless the requester has a DT_RUNPATH), LD_LIBRARY_PATH, the requester's
// DT_RUNPATH. True when found there and judged; false when the name is left
// to the system's directories, which are the linker's own.
Result<bool> Judgement::Lookup(const std::string& name, const Object& requester) {
  std::vector<const std::string*> directories;
  if (requester.elf.runpath.empty())
    for (const Object* object = &requester; object != nullptr; object = object->loader)
      for (const std::string& directory : object->rpath) directories.push_back(&directory);
  for (const std::string& directory : libraryPath_) directories.push_back(&directory);
  for (const std::string& directory : requester.runpath) directories.push_back(&directory);

  for (const std::string* directory : directories) {
    Result<std::vector<std::string>> subdirectories = Subdirectories(*directory);
    if (!subdirectories) return Because(requester.path + " needs " + name, subdirectories.error());
    subdirectories->push_back(*directory);
    for (const std::string& searched : *subdirectories) {
      const std::string candidate = (searched == "/" ? "" : searched) + "/" + name;
      Result<Walked> file = Walk(candidate, kRead);
      if (!file) {
        if (NothingThere(file.error())) continue;
        return Because(requester.path + " needs " + name, file.error());
      }
      if (!S_ISREG(file->status.st_mode)) continue;
      Result<const Object*> loaded = Load(std::move(*file), &requester);
      if (!loaded && loaded.error().code == EINVAL) continue;  // another machine's: passed over
      if (!loaded) return Because(requester.path + " needs " + name, loaded.error());
      // A hardware-capability candidate may be passed over by a processor
      // that lacks it; the directory's own file is the linker's last word.
      if (&searched == &subdirectories->back()) return true;
    }
  }
  return false;
}

// The hardware-capability subdirectories of `directory` that exist, each
// judged: the linker may take a library from any of them first.
Result<std::vector<std::string>> Judgement::Subdirectories(const std::string& directory) {
  if (const auto known = subdirectories_.find(directory); known != subdirectories_.end())
    return known->second;
  static const std::vector<std::string> candidates = LibrarySubdirectories();
  std::vector<std::string> found;
  std::map<std::string, bool> present;  // first elements, looked at once each
  for (const std::string& candidate : candidates) {
    const std::string first = candidate.substr(0, candidate.find('/'));
    auto [known, inserted] = present.emplace(first, false);
    if (inserted) {
      Result<Walked> judged = Walk(directory + "/" + first, O_PATH | O_DIRECTORY);
      if (!judged && !NothingThere(judged.error())) return judged.error();
      known->second = judged.Ok();
    }
    if (!known->second) continue;
    Result<Walked> judged = Walk(directory + "/" + candidate, O_PATH | O_DIRECTORY);
    if (!judged) {
      if (!NothingThere(judged.error())) return judged.error();
      continue;
    }
    found.push_back(std::move(judged->path));
  }
  subdirectories_.emplace(directory, found);
  return found;
}

}  // namespace

Result<std::string> JudgeProgram(const std::string& path, const char* const* envp) {
  // A refusal of the program itself is the walk's own, which names the path.
  std::string program;
  Judgement judgement(envp);
  if (Result<Format> judged = judgement.Executable(path, 0, &program); !judged)
    return judged.error();
  return program;
}

}  // namespace tesk
