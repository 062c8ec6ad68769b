/*
 * Replaces or creates files so that a reader sees either the whole old content or the whole new
 * one: the data goes to a temporary file beside the target, which is flushed, renamed into place,
 * and then its folder is flushed. TTempFile owns the temporary name and descriptor along that
 * path. Its destructor closes and removes the file on every early return or throw, and Keep after
 * a successful rename stops the removal. MoveFileNoReplace and WriteNewFile never replace an
 * existing file.
 */
#include "common/platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Object.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

std::string ErrorText(const std::string& step, const std::string& fileName, int error) {
  return step + " \"" + fileName + "\": " + std::strerror(error);
}

// Closes and removes the temporary file unless the rename took it over.
class TTempFile {
 public:
  explicit TTempFile(std::string name) : FName(std::move(name)) {}
  ~TTempFile() {
    if (FFd >= 0) ::close(FFd);
    if (!FKept) ::unlink(FName.c_str());
  }
  int& Fd() { return FFd; }
  std::string& Name() { return FName; }
  void Keep() { FKept = true; }

 private:
  std::string FName;
  int FFd = -1;
  bool FKept = false;
};

constexpr int kTemporarySuffixLength = 4;  // ".tmp"

// A new temporary file beside FileName, open for writing.
int CreateTemporaryBeside(TTempFile& Temp) {
  // mkstemps replaces, in place, the six X characters that come before the last 4. So for "a.ini"
  // the template "a.ini.XXXXXX.tmp" becomes a unique name that still ends in ".tmp". On failure it
  // returns -1 with errno set.
  Temp.Fd() = ::mkstemps(Temp.Name().data(), kTemporarySuffixLength);
  return Temp.Fd();
}

// Keeping the temporary file in the same folder keeps the later rename within one file system,
// where it replaces the target in one step.
std::string TemporaryNameFor(const std::string& FileName) { return FileName + ".XXXXXX.tmp"; }

void SyncFolderOf(const std::string& FileName) {
  const std::string folder = ExtractFilePath(FileName);
  // An empty path part means a bare file name, which lies in the current folder. Failures to open
  // or flush the folder are ignored, since the content is already in place.
  const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

void WriteFileAtomically(const std::string& FileName, std::string_view Content) {
  TTempFile temp(TemporaryNameFor(FileName));
  if (CreateTemporaryBeside(temp) < 0) throw Exception(ErrorText("Cannot create a temporary file for", FileName, errno));

  struct stat old {};
  // Example: with no existing file and a umask of 022, the mode is 0644 & ~022 = 0644; with 077 it
  // is 0600. fchmod is needed because mkstemps creates the file for its owner only.
  const mode_t mode = ::stat(FileName.c_str(), &old) == 0 ? (old.st_mode & 07777)
                                                          : (0644 & ~CurrentUmask());
  ::fchmod(temp.Fd(), mode);

  const char* data = Content.data();
  size_t left = Content.size();
  while (left > 0) {
    const ssize_t written = ::write(temp.Fd(), data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw Exception(ErrorText("Cannot write", temp.Name(), errno));
    data += written;
    left -= static_cast<size_t>(written);
  }
  // The content must be on disk before the rename, or a crash just after it could leave the name
  // pointing to empty or partial content.
  if (::fsync(temp.Fd()) != 0) throw Exception(ErrorText("Cannot flush", temp.Name(), errno));
  // The descriptor is taken out of temp before it is closed, so the destructor never closes it a
  // second time, even after a failing close.
  const int fd = std::exchange(temp.Fd(), -1);
  if (::close(fd) != 0) throw Exception(ErrorText("Cannot close", temp.Name(), errno));

  if (::rename(temp.Name().c_str(), FileName.c_str()) != 0)
    throw Exception(ErrorText("Cannot replace", FileName, errno));
  temp.Keep();
  // The rename itself must reach the disk, or a power cut could bring back the old name.
  SyncFolderOf(FileName);
}

bool CopyFileAtomically(const std::string& From, const std::string& To, bool Replace, std::string* Reason) {
  const auto fail = [&](int error) {
    if (Reason) *Reason = std::strerror(error);
    return false;
  };
  const int source = ::open(From.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return fail(errno);
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closeSource{source};
  struct stat info {};
  if (::fstat(source, &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(EINVAL);
  // An existing To counts as success and nothing is copied. The no-replace rename below checks
  // again, since To may appear in the meantime.
  if (!Replace && FileKindOf(To) != TFileKind::None) return true;

  TTempFile temp(TemporaryNameFor(To));
  if (CreateTemporaryBeside(temp) < 0) return fail(errno);
  ::fchmod(temp.Fd(), info.st_mode & 07777);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t read = ::read(source, buffer, sizeof buffer);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return fail(errno);
    if (read == 0) break;
    for (ssize_t done = 0; done < read;) {
      const ssize_t written = ::write(temp.Fd(), buffer + done, static_cast<size_t>(read - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return fail(written < 0 ? errno : EIO);
      done += written;
    }
  }
  if (::fsync(temp.Fd()) != 0) return fail(errno);
  const int fd = std::exchange(temp.Fd(), -1);
  if (::close(fd) != 0) return fail(errno);

  bool linked = false;
  if (Replace) {
    if (::rename(temp.Name().c_str(), To.c_str()) != 0) return fail(errno);
  } else if (renameat2(AT_FDCWD, temp.Name().c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return true;  // put there meanwhile by someone else: theirs stays
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
    // File systems without the flag: a hard link also refuses an existing target (the
    // temporary name is then removed with temp).
    if (::link(temp.Name().c_str(), To.c_str()) != 0) return errno == EEXIST ? true : fail(errno);
    // The hard link leaves the temporary name as a second name of the same file. Leaving temp
    // unkept lets its destructor remove that name while To remains.
    linked = true;
  }
  if (!linked) temp.Keep();
  SyncFolderOf(To);
  return true;
}

int RemoveTemporaryFiles(const std::string& Folder) {
  int removed = 0;
  for (const std::string& file : ListFiles(IncludeTrailingPathDelimiter(Folder), TemporaryFileMask, false))
    if (FileKindOf(file) == TFileKind::File && ::unlink(file.c_str()) == 0) ++removed;
  return removed;
}

void MoveFileNoReplace(const std::string& Source, const std::string& Target) {
  if (renameat2(AT_FDCWD, Source.c_str(), AT_FDCWD, Target.c_str(), RENAME_NOREPLACE) == 0) return;
  // File systems without the flag: a hard link also refuses an existing target.
  if ((errno == EINVAL || errno == ENOSYS) && link(Source.c_str(), Target.c_str()) == 0) {
    unlink(Source.c_str());
    return;
  }
  throw Exception("Cannot move " + Source + " to " + Target + ": " + std::strerror(errno));
}

std::string WriteNewFile(const std::string& Folder, const std::string& Stem, const std::string& Extension,
                         std::string_view Content) {
  const std::string base = IncludeTrailingPathDelimiter(Folder) + Stem;
  for (int attempt = 0; attempt < MaxNewFileNameTries; ++attempt) {
    // Example: Folder "out", Stem "r" and Extension ".txt" try "r.txt", then "r_1.txt", "r_2.txt"
    // and so on in that folder.
    const std::string name = base + (attempt == 0 ? "" : "_" + std::to_string(attempt)) + Extension;
    // O_EXCL makes the open fail with EEXIST when the name exists, so checking and creating are
    // one step and another writer's file is never opened.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw Exception(ErrorText("Cannot create", name, errno));
    const char* data = Content.data();
    size_t left = Content.size();
    int error = 0;
    while (left > 0 && error == 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // A write of zero bytes sets no errno, so it is reported as ENOSPC.
        error = written < 0 ? errno : ENOSPC;
        break;
      }
      data += written;
      left -= static_cast<size_t>(written);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return name;
    ::unlink(name.c_str());
    throw Exception(ErrorText("Cannot write", name, error));
  }
  throw Exception("Cannot create \"" + base + Extension + "\": " + std::to_string(MaxNewFileNameTries) +
                  " names taken");
}

}  // namespace korva
