/*
 * POSIX file helpers. They cover positioned reads and writes that resume after short transfers and
 * EINTR, a bounded whole-file read, and queries for identity, disk space and kind. Listing and
 * deleting by mask share one directory walk. Folders can be removed, files copied through
 * CopyFileAtomically, and a write probe explains why a folder cannot be written. Descriptors
 * opened here are closed on every path, by the TDescriptor guard or explicitly. Failures come back
 * as return values or Reason texts, not exceptions.
 */
#include "common/platform/FileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/TextUtils.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Paths.h"

namespace korva {

namespace fs = std::filesystem;

namespace {

// Splits Folder + Mask into the folder searched and the name pattern.
void SplitSearch(const std::string& Folder, const std::string& Mask, std::string& dir, std::string& pattern) {
  const std::string full = Folder + Mask;
  dir = ExtractFilePath(full);
  pattern = ExtractFileName(full);
  if (dir.empty()) dir = "./";
}

// Owns one descriptor and closes it when the scope ends, so every early return in ReadWholeFile
// closes the file. Copying is deleted so the descriptor is closed only once.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : FFd(fd) {}
  ~TDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int get() const { return FFd; }

 private:
  int FFd;
};

// Moves Size bytes between Buffer and the file at Offset with Call (pread or pwrite),
// again after a short transfer or an interrupting signal.
template <typename TCall, typename TByte>
bool TransferAt(TCall Call, int Descriptor, uint64_t Offset, TByte* Buffer, size_t Size) {
  while (Size > 0) {
    const ssize_t moved = Call(Descriptor, Buffer, Size, static_cast<off_t>(Offset));
    // EINTR retries with the same arguments. A return of 0 (end of file for pread) counts as
    // failure, so the loop cannot spin without progress.
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    // Example: Size 100 and a first call moving 60 bytes advance Buffer and Offset by 60, and the
    // next call asks for the remaining 40.
    Buffer += moved;
    Offset += static_cast<uint64_t>(moved);
    Size -= static_cast<size_t>(moved);
  }
  return true;
}

}  // namespace

bool ReadFileAt(int Descriptor, uint64_t Offset, void* Into, size_t Size) {
  return TransferAt(::pread, Descriptor, Offset, static_cast<char*>(Into), Size);
}

bool WriteFileAt(int Descriptor, uint64_t Offset, const void* From, size_t Size) {
  return TransferAt(::pwrite, Descriptor, Offset, static_cast<const char*>(From), Size);
}

TFileRead ReadWholeFile(const std::string& FileName, uint64_t MaxBytes) {
  TFileRead result;
  TDescriptor file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // ENOENT is reported as Missing, so callers can tell an absent file from one that exists but
    // cannot be opened.
    result.Status = errno == ENOENT ? TFileRead::TStatus::Missing : TFileRead::TStatus::Failed;
    result.Reason = std::strerror(errno);
    return result;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    result.Reason = std::strerror(errno);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.Status = TFileRead::TStatus::NotAFile;
    result.Reason = "Not a regular file";
    return result;
  }
  result.Size = static_cast<uint64_t>(info.st_size);
  // A file too large by its fstat size is refused before any byte is read.
  if (result.Size > MaxBytes) {
    result.Status = TFileRead::TStatus::TooLarge;
    return result;
  }
  // Reads to the end, not to the size seen: the file may change while it is read.
  std::string content;
  // One byte more than the size seen lets the loop reach end of file without a grow step. A
  // 10-byte file fills 10 bytes, and the next read returns 0 into the spare byte.
  content.resize(static_cast<size_t>(result.Size) + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      // Growth is capped at MaxBytes + 1, so filling that extra byte proves the file grew past the
      // limit. Example: MaxBytes 100 and a 50-byte file give a 51-byte buffer. If the file grows,
      // the buffer is resized to min(101, 51 * 2 + 4096) = 101, and filling it gives TooLarge.
      if (content.size() > MaxBytes) {
        result.Status = TFileRead::TStatus::TooLarge;
        return result;
      }
      content.resize(std::min<uint64_t>(MaxBytes + 1, content.size() * 2 + 4096));
    }
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.Reason = std::strerror(errno);
      return result;
    }
    // A read of 0 ends the file. The content is then trimmed, so Size reports the bytes actually
    // read, not the size fstat saw.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  content.resize(filled);
  result.Size = filled;
  result.Content = std::move(content);
  result.Status = TFileRead::TStatus::Read;
  return result;
}

std::optional<TFileIdentity> FileIdentityOf(const std::string& Path) {
  struct stat status {};
  if (::stat(Path.c_str(), &status) != 0) return std::nullopt;
  // Device and inode identify the file itself. stat follows links, so a link and its target give
  // the same identity.
  return TFileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

std::optional<uint64_t> FreeDiskBytes(const std::string& Path) {
  struct statvfs status {};
  if (::statvfs(Path.c_str(), &status) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
  return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

std::optional<TDiskSpace> DiskSpaceOf(const std::string& Path) {
  struct statvfs status {};
  if (::statvfs(Path.c_str(), &status) != 0) return std::nullopt;
  return TDiskSpace{static_cast<uint64_t>(status.f_bavail) * status.f_frsize,
                    static_cast<uint64_t>(status.f_blocks) * status.f_frsize};
}

TFileKind FileKindOf(const std::string& Path) {
  struct stat info {};
  // lstat does not follow links, so a link reports Link even when it points to a file or folder.
  if (::lstat(Path.c_str(), &info) != 0) return TFileKind::None;
  if (S_ISREG(info.st_mode)) return TFileKind::File;
  if (S_ISDIR(info.st_mode)) return TFileKind::Folder;
  if (S_ISLNK(info.st_mode)) return TFileKind::Link;
  return TFileKind::Other;
}

namespace {

// At most Most of the regular files directly in Dir (which ends with a delimiter) whose
// names match Pattern, as full paths, in the folder's order; links to files count only
// with FollowLinks.
std::vector<std::string> ListMatching(const std::string& Dir, const std::string& Pattern, bool FollowLinks,
                                      size_t Most) {
  std::vector<std::string> result;
  std::error_code ec;
  // The walk ends at the first iteration error, keeping what it has matched, or once Most matches
  // are found.
  for (fs::directory_iterator it(Dir, ec), end; !ec && it != end && result.size() < Most; it.increment(ec)) {
    std::error_code typeError;
    // status() reports the link's target. symlink_status() reports the link itself, which is never
    // a regular file. An entry whose type cannot be read is skipped.
    if (!fs::is_regular_file(FollowLinks ? it->status(typeError) : it->symlink_status(typeError))) continue;
    const std::string name = it->path().filename().string();
    if (MatchesMask(name, Pattern)) result.push_back(Dir + name);
  }
  return result;
}

}  // namespace

std::vector<std::string> ListFiles(const std::string& Folder, const std::string& Mask, bool Sorted) {
  std::string dir, pattern;
  SplitSearch(Folder, Mask, dir, pattern);
  // ListFiles follows links, takes no limit, and sorts by full path when asked.
  std::vector<std::string> result = ListMatching(dir, pattern, true, SIZE_MAX);
  if (Sorted) std::sort(result.begin(), result.end());
  return result;
}

bool DeleteFiles(const std::string& Folder, const std::string& Mask) {
  // Deletion stops at the first file that cannot be deleted and leaves the rest. A file already
  // gone counts as deleted.
  for (const std::string& file : ListFiles(Folder, Mask, false))
    if (!DeleteFile(file)) return false;
  return true;
}

// ENOENT counts as success, so a file removed in the meantime is no failure.
bool DeleteFile(const std::string& FileName) { return ::unlink(FileName.c_str()) == 0 || errno == ENOENT; }

std::vector<std::string> ListSomeFiles(const std::string& Folder, const std::string& Mask, size_t Most) {
  // Unlike ListFiles, the mask is not split into a folder and a name. It is matched against names
  // directly in Folder, and links are not followed.
  return ListMatching(IncludeTrailingPathDelimiter(Folder), Mask, false, Most);
}

bool RemoveEmptyFolder(const std::string& Folder, std::string* Reason) {
  // rmdir fails on a folder that still has entries, so this never removes contents.
  if (::rmdir(Folder.c_str()) == 0) return true;
  if (Reason) *Reason = std::strerror(errno);
  return false;
}

bool RemoveFolder(const std::string& Folder, std::string* Reason) {
  std::error_code ec;
  fs::remove_all(Folder, ec);
  if (ec && Reason) *Reason = ec.message();
  return !ec;
}

bool CopyFileOver(const std::string& From, const std::string& To, std::string* Reason) {
  return CopyFileAtomically(From, To, true, Reason);
}

bool CopyFileIfMissing(const std::string& From, const std::string& To, std::string* Reason) {
  return CopyFileAtomically(From, To, false, Reason);
}

void ClearFileAttributes(const std::string& FileName) {
  struct stat info {};
  // Adds owner write permission and keeps the other mode bits. stat follows links, so the target
  // changes. Failures are ignored.
  if (::stat(FileName.c_str(), &info) == 0) ::chmod(FileName.c_str(), info.st_mode | S_IWUSR);
}

bool PrepareFilePath(const std::string& FileName) {
  try {
    const std::string full = ExpandFileName(FileName);
    const std::string folder = ExtractFilePath(full);
    // A name with no folder part needs no folder. A missing folder is made with ForceDirectories.
    if (!folder.empty() && !DirectoryExists(folder) && !ForceDirectories(folder)) return false;
    if (!FileName.empty()) ClearFileAttributes(full);
    return true;
  } catch (...) {
    return false;
  }
}

bool IsFileRecent(std::time_t FileTime, unsigned Seconds) {
  // The file time is rounded down to an even second: 1001 becomes 1000. The difference is
  // absolute, so a time up to Seconds in the future also counts as recent.
  const std::time_t stamp = FileTime - (FileTime % 2);
  const std::time_t now = std::time(nullptr);
  const long long difference = now >= stamp ? now - stamp : stamp - now;
  return difference <= static_cast<long long>(Seconds);
}

void FindFilesOlderThan(const std::string& Folder, const std::string& Mask, std::vector<std::string>& List,
                        unsigned Seconds) {
  List.clear();
  const std::string dir = IncludeTrailingPathDelimiter(Folder);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // is_regular_file here follows links. An entry whose type cannot be read is skipped.
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    // Names starting with '.' are skipped, among them the write-probe files FolderWriteProblem
    // creates.
    if (name.empty() || name.front() == '.' || !MatchesMask(name, Mask)) continue;
    struct stat info {};
    if (::stat((dir + name).c_str(), &info) != 0) continue;
    // A file whose stat fails, for example because it was removed meanwhile, is left out.
    if (!IsFileRecent(info.st_mtime, Seconds)) List.push_back(dir + name);
  }
}

void AppendLineToFile(const std::string& Line, const std::string& FileName) {
  // Missing folders are made first. Neither result is checked, so a failure goes unreported.
  PrepareFilePath(FileName);
  AppendToFile(FileName, Line + "\r\n");
}

namespace {

// The user's name, or its number when the system knows no name.
std::string UserName(uid_t Uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // A failed look-up, or a name that does not fit the 1024-byte buffer, falls back to the number.
  if (::getpwuid_r(Uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(Uid);
}

}  // namespace

std::string FolderWriteProblem(const std::string& Folder) {
  const std::string folder = ExcludeTrailingPathDelimiter(Folder);
  std::error_code made;
  // A creation error is kept but does not decide the result. Only the probe below decides; the
  // error explains a missing folder.
  std::filesystem::create_directories(folder, made);
  std::string probe = folder + "/.KorvaServer-write-probe-XXXXXX";
  // mkostemp replaces the XXXXXX with a unique suffix and creates the file exclusively, so the
  // probe never touches an existing file. Creating it proves the folder writable.
  const int descriptor = ::mkostemp(probe.data(), O_CLOEXEC);
  if (descriptor >= 0) {
    ::close(descriptor);
    ::unlink(probe.c_str());
    return {};
  }
  // A folder that could not be made fails the probe as missing: the making says why.
  std::string problem = made && errno == ENOENT ? made.message() : std::strerror(errno);
  // The folder, or where it cannot be made: the nearest folder above it that exists.
  std::string where = folder;
  std::string whose = "the folder is";
  struct stat info {};
  // Walks up while the path does not exist. Example: "/srv/a/b" with only "/srv" present ends at
  // "/srv". The walk stops when no '/' is left.
  while (::stat(where.c_str(), &info) != 0 && errno == ENOENT && where.find('/') != std::string::npos) {
    where = ExcludeTrailingPathDelimiter(ExtractFilePath(where));
    whose = "it cannot be made in " + where + ", which is";
    // A path directly under the root strips to empty, so the root itself is examined.
    if (where.empty()) where = "/";
  }
  // Owner and mode are added only when an existing folder was found. A relative name with no '/'
  // that does not exist gets neither.
  if (::stat(where.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    char mode[8];
    // Prints four octal digits, including the setuid, setgid and sticky bits, such as 0755.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    problem += "; " + whose + " owned by " + UserName(info.st_uid) + ", mode " + mode + ", and this process runs as " +
               UserName(::geteuid()) + " (uid " + std::to_string(::geteuid()) + ")";
  }
  return problem;
}

}  // namespace korva
