/*
 * Packs files into zip archives and extracts them with libzip; adding and extracting run one at a
 * time under gZipLock, and each stores its report text as the last result. Adding lists {file,
 * entry name} pairs, and WriteArchive then adds them to a new or existing archive, committing only
 * at zip_close. Extracting checks every entry's name, type and declared size first. It then opens
 * folders with openat below a descriptor of the destination, never following links, and writes
 * each file to a temporary name that is renamed into place. DeleteArchivedFiles removes a source
 * file only when its entry holds the same bytes.
 */
#include "common/platform/Zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "common/TextUtils.h"
#include "common/platform/CodePage.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"

namespace korva {

namespace fs = std::filesystem;

namespace {

std::mutex gZipLock;  // one call at a time; guards gLastZipResult
std::string gLastZipResult;

struct ZipCloser {
  // zip_discard drops all pending changes, so an exception before zip_close leaves the archive on
  // disk as it was.
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// An open file descriptor, closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : FFd(fd) {}
  ~Fd() {
    if (FFd >= 0) ::close(FFd);
  }
  Fd(Fd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  // Swapping hands the old descriptor to the moved-from object, which closes it when it is
  // destroyed; in OpenFolder the previous folder closes as next leaves scope.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(FFd, other.FFd);
    return *this;
  }
  int get() const { return FFd; }

 private:
  int FFd;
};

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string OpenErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The text is kept for LastZipResult before the report is moved to the caller, who may pass null.
void Finish(TZipReport& report, TZipReport* caller) {
  gLastZipResult = report.Text;
  if (caller) *caller = std::move(report);
}

void ThrowIfStopped(const std::stop_token& Stop) {
  if (Stop.stop_requested()) throw Exception(ZipStoppedText);
}

// The files below Base + Mask's folder whose names match Mask's name part, as
// {full name, entry name relative to Base}, sorted by entry name.
std::vector<std::pair<std::string, std::string>> MatchingFiles(const std::string& Base, const std::string& Mask,
                                                                const std::stop_token& Stop) {
  // Backslashes become slashes; the folder part is joined to Base and walked recursively, and the
  // name part is matched against file names. With Base "/d" and Mask "logs\\*.txt", /d/logs is
  // walked and a match gets entry "logs/a/x.txt".
  std::string pattern = Mask;
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  const std::string folder = ExtractFilePath(pattern);
  pattern = ExtractFileName(pattern);
  const fs::path base(Base);
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(base / folder, options, ec), end; !ec && it != end;
       it.increment(ec)) {
    ThrowIfStopped(Stop);
    std::error_code typeError;
    // symlink_status keeps links out; a status error counts as not a regular file and is skipped.
    if (!fs::is_regular_file(it->symlink_status(typeError))) continue;
    if (!MatchesMask(it->path().filename().string(), pattern)) continue;
    files.emplace_back(it->path().string(), it->path().lexically_relative(base).generic_string());
  }
  // An iteration error, such as a missing start folder, fails the whole add.
  if (ec) throw Exception(ec.message());
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return files;
}

// Entry, or when the archive holds an entry of that name, the first free one of
// "<stem>_1<ext>", "<stem>_2<ext>", ... (there is one: the archive's entries are finite).
std::string FreeEntryName(zip_t* Zip, const std::string& Entry) {
  // A negative index means no entry has that name, so it is used as is.
  if (zip_name_locate(Zip, Entry.c_str(), 0) < 0) return Entry;
  const size_t slash = Entry.rfind('/');
  size_t dot = Entry.rfind('.');
  // A dot counts only in the last path part: "a/b.txt" gives "a/b_1.txt", while "v1.2/log" has no
  // extension and gives "v1.2/log_1".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = Entry.size();
  for (uint64_t n = 1;; ++n) {
    std::string name = Entry.substr(0, dot) + "_" + std::to_string(n) + Entry.substr(dot);
    if (zip_name_locate(Zip, name.c_str(), 0) < 0) return name;
  }
}

// Adds the files and writes the archive; returns the number of entries after saving.
// Without Entries an entry of the same name is replaced; with it none is (FreeEntryName)
// and Entries receives each file's entry name. A stop while libzip writes makes it remove
// its temporary file and fail.
zip_int64_t WriteArchive(const std::string& Destination,
                         const std::vector<std::pair<std::string, std::string>>& Files, const std::stop_token& Stop,
                         std::vector<std::string>* Entries) {
  int code = 0;
  ZipPtr zip(zip_open(Destination.c_str(), ZIP_CREATE, &code));
  if (!zip) throw Exception(OpenErrorText(code));
  // The callback returns 1 to make libzip give up; Stop is a reference parameter, so it stays
  // alive until zip_close below returns.
  if (Stop.stop_possible())
    zip_register_cancel_callback_with_state(
        zip.get(), [](zip_t*, void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; },
        nullptr, const_cast<std::stop_token*>(&Stop));
  for (const auto& [file, entry] : Files) {
    ThrowIfStopped(Stop);
    const std::string name = Entries ? FreeEntryName(zip.get(), entry) : entry;
    zip_source_t* source = zip_source_file(zip.get(), file.c_str(), 0, -1);
    if (!source) throw Exception(file + ": " + zip_strerror(zip.get()));
    if (zip_file_add(zip.get(), name.c_str(), source, (Entries ? 0 : ZIP_FL_OVERWRITE) | ZIP_FL_ENC_UTF_8) < 0) {
      // Only a source the archive accepted is owned by it; a rejected one is freed here.
      zip_source_free(source);
      throw Exception(name + ": " + zip_strerror(zip.get()));
    }
    if (Entries) Entries->push_back(name);
  }
  // Counted before zip_close, this includes the entries just added.
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (zip_close(zip.get()) != 0) throw Exception(zip_strerror(zip.get()));
  // zip_close freed the handle, so the pointer is released to keep ZipCloser from discarding it
  // again.
  zip.release();  // closed
  return count;
}

// Removes what an earlier writer of Destination left when it was killed: libzip's
// temporary "<archive>.XXXXXX" files beside it, once they are a minute old (a younger one
// may belong to a writer in another process).
void RemoveStaleTemporaryFiles(const std::string& Destination) {
  const fs::path archive(Destination);
  const std::string prefix = archive.filename().string() + ".";
  // The cutoff is one minute, so a temporary file a live writer is still filling is left alone.
  const auto staleBefore = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(archive.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    // Only names of exactly prefix plus six characters match, such as "a.zip.Xy12Ab" for "a.zip".
    if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
    std::error_code typeError;
    if (!fs::is_regular_file(entry.symlink_status(typeError))) continue;
    if (entry.last_write_time(typeError) < staleBefore && !typeError) fs::remove(entry.path(), typeError);
  }
}

// The entry name as folder parts, or a reason why it must not be extracted.
bool SplitEntryName(std::string name, std::vector<std::string>& parts, std::string& reason) {
  // "a/./b//c" gives {a, b, c}. An empty name or one starting with a slash is refused, and so are
  // any ".." part and a leading drive part like "C:". With a trailing slash the last part is empty
  // and skipped.
  std::replace(name.begin(), name.end(), '\\', '/');
  parts.clear();
  if (name.empty() || name.front() == '/') {
    reason = "Absolute or empty entry name : " + name;
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || (parts.empty() && part.size() == 2 && part[1] == ':')) {
      reason = "Entry name leaves the destination : " + name;
      return false;
    }
    parts.push_back(std::move(part));
  }
  return true;
}

struct TEntry {
  zip_uint64_t Index;
  std::vector<std::string> Parts;
  bool Folder;
  time_t MTime;
};

// Every entry checked before anything is written.
std::vector<TEntry> CheckEntries(zip_t* zip, zip_int64_t count) {
  // The entry count is bounded before any entry is read.
  if (static_cast<uint64_t>(count) > MaxUnzipEntries) throw Exception("Archive has too many entries");
  std::vector<TEntry> entries;
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip, i, 0, &stat) != 0) throw Exception(zip_strerror(zip));
    const std::string name = stat.name ? stat.name : "";
    // A name ending in a slash marks a folder; the Unix type below may also mark one.
    TEntry entry{static_cast<zip_uint64_t>(i), {}, !name.empty() && (name.back() == '/' || name.back() == '\\'),
                 (stat.valid & ZIP_STAT_MTIME) ? stat.mtime : 0};
    std::string reason;
    if (!SplitEntryName(name, entry.Parts, reason)) throw Exception(reason);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // For Unix archives the mode sits in the upper 16 bits; links, devices and other special types
    // are refused before anything is written.
    if (zip_file_get_external_attributes(zip, i, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
      const mode_t type = (attributes >> 16) & S_IFMT;
      if (type == S_IFDIR) entry.Folder = true;
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        throw Exception("Entry is a link or special file : " + name);
    }
    // Declared sizes are only a first check; ExtractFile counts the bytes actually read against
    // the same limit.
    if (stat.valid & ZIP_STAT_SIZE) declared += stat.size;
    if (declared > MaxUnzipBytes) throw Exception("Archive is too large");
    // A name like "./" splits to no parts, and as a folder it only reopens the root, so
    // ExtractFile never sees an empty Parts.
    if (entry.Parts.empty()) entry.Folder = true;  // "./" names nothing new
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Opens (creating when missing) each folder of Parts below Root, never following a link.
Fd OpenFolder(int Root, const std::vector<std::string>& Parts, size_t Count) {
  // The root is duplicated so that replacing folder at each step never closes the caller's
  // descriptor.
  Fd folder(::fcntl(Root, F_DUPFD_CLOEXEC, 0));
  if (folder.get() < 0) throw Exception(ErrnoText("Cannot open destination"));
  for (size_t i = 0; i < Count; ++i) {
    // An existing name is accepted here, but the openat below fails on it unless it is a real
    // folder, since O_NOFOLLOW and O_DIRECTORY refuse a link or a file.
    if (::mkdirat(folder.get(), Parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      throw Exception(ErrnoText("Cannot create folder " + Parts[i]));
    Fd next(::openat(folder.get(), Parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw Exception(ErrnoText("Cannot open folder " + Parts[i]));
    folder = std::move(next);
  }
  return folder;
}

// Writes the entry to a temporary file in its folder and renames it into place.
void ExtractFile(zip_t* zip, int Root, const TEntry& Entry, uint64_t& Written) {
  // The last part is the file name, so only the parts before it are folders.
  Fd folder = OpenFolder(Root, Entry.Parts, Entry.Parts.size() - 1);
  const std::string& name = Entry.Parts.back();
  std::unique_ptr<zip_file_t, ZipFileCloser> source(zip_fopen_index(zip, Entry.Index, 0));
  if (!source) throw Exception(name + ": " + zip_strerror(zip));

  // Random names opened with O_EXCL cannot take over an existing file; after 16 collisions the
  // entry fails.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temporary;
  Fd target;
  for (int attempt = 0; attempt < 16 && target.get() < 0; ++attempt) {
    temporary = ".unzip-" + std::to_string(random()) + ".tmp";
    target = Fd(::openat(folder.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (target.get() < 0) throw Exception(ErrnoText("Cannot create " + name));
  try {
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t read = zip_fread(source.get(), buffer, sizeof buffer);
      if (read < 0) throw Exception(name + ": " + zip_file_strerror(source.get()));
      if (read == 0) break;
      // Written runs over all entries, so the limit applies to the whole archive.
      Written += static_cast<uint64_t>(read);
      if (Written > MaxUnzipBytes) throw Exception("Archive is too large");
      for (zip_int64_t done = 0; done < read;) {
        const ssize_t n = ::write(target.get(), buffer + done, static_cast<size_t>(read - done));
        if (n < 0) throw Exception(ErrnoText("Cannot write " + name));
        done += n;
      }
    }
    // Only the modification time is set; the access time is left (UTIME_OMIT), and a failure is
    // ignored.
    if (Entry.MTime != 0) {
      const timespec times[2] = {{0, UTIME_OMIT}, {Entry.MTime, 0}};
      ::futimens(target.get(), times);
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
      throw Exception(ErrnoText("Cannot replace " + name));
  } catch (...) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    throw;
  }
}

void ExtractAll(const std::string& ArchiveFileName, const std::string& Destination, zip_int64_t& Count) {
  int code = 0;
  ZipPtr zip(zip_open(ArchiveFileName.c_str(), ZIP_RDONLY, &code));
  if (!zip) throw Exception(OpenErrorText(code));
  // The password comes from the archive's name; an empty one leaves the archive without a default
  // password.
  TZip provider(ArchiveFileName);
  std::string password;
  provider.DoOnNeedPassword(nullptr, password);
  if (!password.empty()) zip_set_default_password(zip.get(), password.c_str());

  Count = zip_get_num_entries(zip.get(), 0);
  if (Count < 0) throw Exception(zip_strerror(zip.get()));
  // Every entry is checked before the destination is created, so a refused archive writes nothing.
  const std::vector<TEntry> entries = CheckEntries(zip.get(), Count);
  if (!DirectoryExists(Destination) && !ForceDirectories(Destination))
    throw Exception("Cannot create folder " + Destination);
  Fd root(::open(Destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw Exception(ErrnoText("Cannot open " + Destination));
  uint64_t written = 0;
  for (const TEntry& entry : entries) {
    // Folder entries only create their folders; the files in them create their own folders as they
    // are written.
    if (entry.Folder)
      OpenFolder(root.get(), entry.Parts, entry.Parts.size());
    else
      ExtractFile(zip.get(), root.get(), entry, written);
  }
}

}  // namespace

namespace {

using TFileEntries = std::vector<std::pair<std::string, std::string>>;

// The body of both adding routines, under the zip lock: ListFiles gives {full name, entry
// name} in entry order. KeepEntries: no entry is replaced (WriteArchive).
bool AddToArchive(const std::string& SourceFiles, const std::function<TFileEntries()>& ListFiles, bool KeepEntries,
                  const std::string& Destination, TZipReport* Report, const std::stop_token& Stop) {
  std::lock_guard lock(gZipLock);
  TZipReport report;
  const std::string head = SourceFiles + "->" + Destination;
  try {
    if (!PrepareFilePath(Destination)) throw Exception("Cannot create the folder of " + Destination);
    RemoveStaleTemporaryFiles(Destination);
    const TFileEntries files = ListFiles();
    zip_int64_t count = 0;
    // With no matching files the archive is not created. An existing one only has its entries
    // counted, so the report still gives its size.
    if (!files.empty()) {
      count = WriteArchive(Destination, files, Stop, KeepEntries ? &report.Entries : nullptr);
    } else if (FileExists(Destination)) {
      int code = 0;
      ZipPtr zip(zip_open(Destination.c_str(), ZIP_RDONLY, &code));
      if (!zip) throw Exception(OpenErrorText(code));
      count = zip_get_num_entries(zip.get(), 0);
    }
    for (const auto& file : files) report.Files.push_back(file.first);
    const std::string n = std::to_string(count);
    // Both numbers are the archive's entry count after writing, not the number of files added:
    // with 3 added to 5 existing, both read 8.
    report.Text = "OK . ADD " + head + ".Count " + n + " file(s). Archive count :" + n;
    report.Ok = true;
  } catch (const std::exception& e) {
    // On failure the lists are emptied, so a caller never acts on files the archive may not hold.
    report.Files.clear();
    report.Entries.clear();
    report.Text = "NOK . ADD " + head + "Error:" + e.what();
  }
  const bool ok = report.Ok;
  Finish(report, Report);
  return ok;
}

// True when the entry at Index holds exactly the bytes of File.
bool EntryHoldsFile(zip_t* Zip, zip_uint64_t Index, const std::string& File) {
  zip_stat_t entryStat;
  // Size and type are compared first. lstat makes a link fail, since it is not a regular file.
  if (zip_stat_index(Zip, Index, 0, &entryStat) != 0 || !(entryStat.valid & ZIP_STAT_SIZE)) return false;
  struct stat fileStat {};
  if (::lstat(File.c_str(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode) ||
      static_cast<zip_uint64_t>(fileStat.st_size) != entryStat.size)
    return false;
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(Zip, Index, 0));
  Fd file(::open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!entry || file.get() < 0) return false;
  char archived[16 * 1024], current[sizeof archived];
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), archived, sizeof archived);
    if (n < 0) return false;
    zip_int64_t got = 0;
    // Exactly n bytes are read from the file, retrying on EINTR; a file that ends sooner differs.
    while (got < n) {
      const ssize_t r = ::read(file.get(), current + got, static_cast<size_t>(n - got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += r;
    }
    if (std::memcmp(archived, current, static_cast<size_t>(n)) != 0) return false;
    // The entry is exhausted, so the two match only if the file is at its end too.
    if (n == 0) return ::read(file.get(), current, 1) == 0;
  }
}

}  // namespace

bool ZipFilesWithSubdir(const std::string& SourcePath, const std::string& SourceFiles,
                        const std::string& Destination, TZipReport* Report, const std::stop_token& Stop) {
  return AddToArchive(SourceFiles, [&] { return MatchingFiles(SourcePath, SourceFiles, Stop); }, false, Destination,
                      Report, Stop);
}

bool ZipFileList(const std::string& SourcePath, const std::string& SourceFiles, const std::vector<std::string>& Files,
                 const std::string& Destination, TZipReport* Report, const std::stop_token& Stop) {
  const auto entries = [&] {
    const fs::path base(SourcePath);
    TFileEntries files;
    files.reserve(Files.size());
    // Entry names are relative to SourcePath: "/src/a/b.txt" under "/src" becomes "a/b.txt".
    for (const std::string& file : Files) files.emplace_back(file, fs::path(file).lexically_relative(base).generic_string());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return files;
  };
  // true: no existing entry is replaced; a clashing name gets a numbered one, recorded in the
  // report's Entries.
  return AddToArchive(SourceFiles, entries, true, Destination, Report, Stop);
}

int64_t ZipEntryCount(const std::string& Archive) {
  int code = 0;
  ZipPtr zip(zip_open(Archive.c_str(), ZIP_RDONLY, &code));
  // -1 when the archive cannot be opened, which callers can tell from an empty archive.
  return zip ? zip_get_num_entries(zip.get(), 0) : -1;
}

std::vector<std::string> ZipEntryNames(const std::string& Archive) {
  int code = 0;
  ZipPtr zip(zip_open(Archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) throw Exception(Archive + ": " + OpenErrorText(code));
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i)
    if (const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
  return names;
}

size_t DeleteArchivedFiles(const std::string& Archive, const std::vector<std::pair<std::string, std::string>>& Files,
                           const std::stop_token& Stop) {
  int code = 0;
  ZipPtr zip(zip_open(Archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) throw Exception(Archive + ": " + OpenErrorText(code));
  size_t deleted = 0;
  for (const auto& [file, entry] : Files) {
    ThrowIfStopped(Stop);
    const zip_int64_t index = zip_name_locate(zip.get(), entry.c_str(), 0);
    // A file whose entry is missing or holds other bytes is kept, so only data proven archived is
    // removed.
    if (index < 0 || !EntryHoldsFile(zip.get(), static_cast<zip_uint64_t>(index), file)) continue;
    if (!DeleteFile(file)) throw Exception(ErrnoText("Cannot remove " + file));
    ++deleted;
  }
  return deleted;
}

bool UnzipFilesWithSubdir(const std::string& ArchiveFileName, const std::string& Destination,
                          TZipReport* Report) {
  std::lock_guard lock(gZipLock);
  TZipReport report;
  const std::string head = "NOK. EXTR " + ArchiveFileName + "->" + Destination;
  try {
    zip_int64_t count = 0;
    ExtractAll(ArchiveFileName, Destination, count);
    // An archive without entries is reported as a failure.
    if (count == 0) {
      report.Text = head + " .Error: NO files extracted";
    } else {
      report.Text = "OK . EXTR " + ArchiveFileName + "->" + Destination + " .Count " +
                    std::to_string(count) + " file(s). ";
      report.Ok = true;
    }
  } catch (const std::exception& e) {
    report.Text = head + " .Error: " + e.what();
  }
  const bool ok = report.Ok;
  Finish(report, Report);
  return ok;
}

std::string LastZipResult() {
  std::lock_guard lock(gZipLock);
  return gLastZipResult;
}

std::string PackagePassword(const std::string& ArchiveFileName) {
  const std::string name = Utf8ToAnsi(ExtractFileName(ArchiveFileName));
  if (name.empty()) return {};
  // The decimal code of the first byte, then the bytes at positions 2, 3, 5, 7 and 11 that exist:
  // "ab.zip" gives "97b.i".
  std::string password = std::to_string(static_cast<unsigned char>(name[0]));
  for (size_t position : {2, 3, 5, 7, 11})
    if (position <= name.size()) password += name[position - 1];
  return password;
}

void TZip::DoOnNeedPassword(TObject*, std::string& NewPassword) {
  // Any failure yields an empty password, so extraction proceeds without one.
  try {
    NewPassword = PackagePassword(FArchiveFileName);
  } catch (...) {
    NewPassword.clear();
  }
}

}  // namespace korva
