// Inputs of a run (see input_list.h).
#include "input_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace rasterin_cli {
namespace {

namespace fs = std::filesystem;

// Standard input beyond this cannot be a file the filter reads (its offsets
// are 32-bit).
constexpr uint64_t kMaxStdinBytes = 1ull << 32;

// Changes the ASCII letters A to Z and leaves other bytes alone, so the result does not depend on
// the locale and UTF-8 sequences pass through intact.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The image files below `root`, sorted by path; `relativeDir` is the
// directory part below root.
void WalkDirectory(const std::string& root, std::vector<InputItem>* items, std::vector<std::string>* problems) {
  std::vector<std::pair<std::string, std::string>> found;  // relative path, full path
  std::error_code ec;
  // The error-code form reports a failure through `ec` instead of throwing. Directories that deny
  // access are passed over without a message.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    problems->push_back("rasterin: " + root + ": cannot read the directory: " + ec.message());
    return;
  }
  const fs::path rootPath(root);
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      problems->push_back("rasterin: " + root + ": cannot read the directory: " + ec.message());
      break;
    }
    std::error_code typeError;
    // is_regular_file follows symbolic links, so a link to an image file counts. On an error, such
    // as a dangling link, it returns false and the entry is skipped.
    if (!it->is_regular_file(typeError)) continue;
    const fs::path& p = it->path();
    if (!HasImageExtension(p.filename().string())) continue;
    // lexically_relative works on the text of the paths without touching the disk: root "scans"
    // and "scans/x/a.tif" give "x/a.tif".
    found.emplace_back(p.lexically_relative(rootPath).string(), p.string());
  }
  // The file system returns entries in no fixed order, and sharding needs the same order
  // everywhere. Pairs compare by relative path first, byte by byte, so "a-1/x.tif" comes before
  // "a/x.tif" because '-' is below '/'.
  std::sort(found.begin(), found.end());
  for (auto& [relative, full] : found) {
    const size_t slash = relative.rfind('/');
    items->push_back({full, slash == std::string::npos ? "" : relative.substr(0, slash)});
  }
}

// Read with stdio: a stream object here would make the process set up the
// C++ stream library's locales at start-up, about half a megabyte of
// resident pages for every run.
bool ReadList(const std::string& list, std::vector<InputItem>* items, std::string* error) {
  FILE* in = stdin;
  if (list != "-") {
    in = std::fopen(list.c_str(), "r");
    if (in == nullptr) {
      *error = list + ": cannot open the list: " + std::strerror(errno);
      return false;
    }
  }
  std::string line;
  bool failed = false;
  for (;;) {
    // Kept as int: as a char, the byte 0xFF could not be told from EOF.
    const int c = std::fgetc(in);
    if (c != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    // Lists with CRLF line ends work too: the '\r' left before the '\n' is dropped. EOF also comes
    // through here, so a last line without a line break still counts.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) items->push_back({line, ""});
    line.clear();
    if (c == EOF) {
      // fgetc returns EOF both at the end and on a read error; ferror tells them apart and has to
      // be asked before fclose.
      failed = std::ferror(in) != 0;
      break;
    }
  }
  if (in != stdin) std::fclose(in);
  if (failed) {
    *error = (list == "-" ? std::string("<stdin>") : list) + ": cannot read the list";
    return false;
  }
  return true;
}

}  // namespace

bool HasImageExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".tif" is refused.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = Lower(name.substr(dot + 1));
  return ext == "tif" || ext == "tiff" || ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif";
}

bool CollectInputs(const CliOptions& o, std::vector<InputItem>* items, std::vector<std::string>* problems,
                   std::string* error) {
  // Gathered apart from `items`, so a list that fails halfway leaves the caller's `items`
  // untouched.
  std::vector<InputItem> given;
  for (const std::string& input : o.inputs) given.push_back({input, ""});
  if (!o.filesFrom.empty() && !ReadList(o.filesFrom, &given, error)) return false;
  for (InputItem& item : given) {
    struct stat st {};
    // A path that stat cannot resolve goes on as an ordinary item, and OpenInput reports it under
    // its own name. Files named directly are not filtered by extension; that happens in
    // WalkDirectory.
    if (o.recursive && item.path != "-" && stat(item.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      WalkDirectory(item.path, items, problems);
    } else {
      items->push_back(std::move(item));
    }
  }
  return true;
}

// Compacts in place. With 7 items, k = 2 and n = 3, indexes 1 and 4 move to 0 and 1 and the list
// shrinks to 2. k must be at least 1 when n is above 1. The read index is at no time behind the
// write index, so no unread item is overwritten.
void KeepShard(std::vector<InputItem>* items, uint32_t k, uint32_t n) {
  if (n <= 1) return;
  size_t kept = 0;
  for (size_t i = k - 1; i < items->size(); i += n, ++kept) {
    if (i != kept) (*items)[kept] = std::move((*items)[i]);
  }
  items->resize(kept);
}

OpenedInput::~OpenedInput() {
  if (fd >= 0) close(fd);
}

bool OpenInput(const InputItem& item, OpenedInput* input, std::string* error) {
  if (item.path == "-") {
    input->name = "<stdin>";
    input->fromStdin = true;
    uint8_t buffer[1 << 16];
    for (;;) {
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        *error = std::string("cannot read standard input: ") + std::strerror(errno);
        return false;
      }
      // Checked before the insert, so `bytes` does not grow past the limit; exactly 4 GiB still
      // passes.
      if (input->bytes.size() + static_cast<size_t>(got) > kMaxStdinBytes) {
        *error = "standard input holds more than 4 GiB, more than a TIFF or JPEG file can";
        return false;
      }
      input->bytes.insert(input->bytes.end(), buffer, buffer + got);
    }
    input->size = input->bytes.size();
    return true;
  }
  input->name = item.path;
  const int fd = open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  // Handed over before the checks below, so the destructor closes the descriptor on their failure
  // returns as well.
  input->fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  // Opening a directory read-only succeeds on POSIX systems, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory (-r reads the image files in it)";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "is not a regular file (pipe it to standard input with -)";
    return false;
  }
  input->size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace rasterin_cli
