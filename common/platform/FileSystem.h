// File-system operations: whole-file reads with a bound, listing by mask, removal,
// copying and the age of files (writing a file whole and moving one without replacing:
// AtomicFile.h). Path texts are built with Paths.h; everything
// here touches the disk. No routine takes a lock; none throws unless it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace korva {

// The result of ReadWholeFile: the content when Status is Read, else why not.
struct TFileRead {
  enum class TStatus { Read, Missing, NotAFile, TooLarge, Failed };
  TStatus Status = TStatus::Failed;
  std::string Content;
  uint64_t Size = 0;   // the file's size as found (also when TooLarge)
  std::string Reason;  // the system's text for Missing and Failed
  bool Ok() const { return Status == TStatus::Read; }
};

// Reads a regular file of at most MaxBytes whole. A file that grows past MaxBytes while
// it is read is TooLarge too: never more than MaxBytes + 1 bytes are held.
TFileRead ReadWholeFile(const std::string& FileName, uint64_t MaxBytes);

// Reads exactly Size bytes at Offset of the open file Descriptor, retried when a signal
// interrupts; false on an error or at the file's end (errno says which).
bool ReadFileAt(int Descriptor, uint64_t Offset, void* Into, size_t Size);

// Writes exactly Size bytes at Offset of the open file Descriptor, retried when a signal
// interrupts; false on an error (errno says which).
bool WriteFileAt(int Descriptor, uint64_t Offset, const void* From, size_t Size);

// The bytes an unprivileged user may still write on the file system that holds Path
// (statvfs: available blocks times their size); none when it cannot be read.
std::optional<uint64_t> FreeDiskBytes(const std::string& Path);

// The room on the file system that holds a path: the bytes an unprivileged user may still
// write, and the file system's size.
struct TDiskSpace {
  uint64_t Free = 0;
  uint64_t Size = 0;
};
// None when it cannot be read.
std::optional<TDiskSpace> DiskSpaceOf(const std::string& Path);

// What is at a path, links not followed (a link is Link whatever it points to).
enum class TFileKind { None, File, Folder, Link, Other };
TFileKind FileKindOf(const std::string& Path);

// Which file a path names (links followed): two paths, or one path at two moments, name
// the same file when their identities are equal. A file deleted or replaced while it is
// open keeps its identity for the holder; its path then names none or another.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};
// The identity of what Path names; nullopt when it names nothing (or cannot be looked at).
std::optional<TFileIdentity> FileIdentityOf(const std::string& Path);

// The regular files (also through a link) matching Folder + Mask (joined as they stand,
// so Folder normally ends with a delimiter); folders, devices, pipes and sockets excluded. Masks use '*' and '?', case-insensitively;
// "*.*" matches every name. Each entry is the file's full path.
std::vector<std::string> ListFiles(const std::string& Folder, const std::string& Mask, bool Sorted);
// At most Most of the regular files (links not followed) directly in Folder whose names
// match Mask, as full paths, in the order the folder yields them (a large folder is taken
// in parts without listing it whole). An unreadable folder yields none.
std::vector<std::string> ListSomeFiles(const std::string& Folder, const std::string& Mask, size_t Most);
// Deletes what ListFiles yields; stops at the first file it cannot delete. True when
// every file was deleted (also when there was none).
bool DeleteFiles(const std::string& Folder, const std::string& Mask);
// True when the file is gone afterwards (also when it was not there).
bool DeleteFile(const std::string& FileName);
// Removes the folder when it is empty; false with Reason otherwise.
bool RemoveEmptyFolder(const std::string& Folder, std::string* Reason = nullptr);
// Removes the folder with everything in it; false with Reason on failure.
bool RemoveFolder(const std::string& Folder, std::string* Reason = nullptr);
// Copies a file over an existing target by a temporary file beside it and a rename
// (CopyFileAtomically): the old target is never written in place. False with the
// system's message in Reason on failure.
bool CopyFileOver(const std::string& From, const std::string& To, std::string* Reason = nullptr);
// Copies a file to a target that does not exist yet, by a temporary file and a move that
// never replaces; an existing target is left as it is (and the result is true). False
// with the system's message in Reason on failure.
bool CopyFileIfMissing(const std::string& From, const std::string& To, std::string* Reason = nullptr);
// Makes the file writable for its owner (the read-only attribute's counterpart).
void ClearFileAttributes(const std::string& FileName);
// Creates the file's folder with its parents and clears the file's attributes; true on
// success, false when any step failed.
bool PrepareFilePath(const std::string& FileName);
// True when the stamp (rounded down to two seconds) lies at most Seconds whole seconds
// from now, in either direction.
bool IsFileRecent(std::time_t FileTime, unsigned Seconds);
// Clears List and fills it with the full paths of the plain, non-hidden files of Folder
// matching Mask that are not recent by IsFileRecent.
void FindFilesOlderThan(const std::string& Folder, const std::string& Mask,
                        std::vector<std::string>& List, unsigned Seconds);
// Appends Line and CRLF to the file, creating its folder; every failure is swallowed.
void AppendLineToFile(const std::string& Line, const std::string& FileName);
// Whether this process may write into Folder (made with its parents when missing): a
// file is made in it and removed again, so every cause counts (modes, ownership, a
// read-only mount, a file at the folder's place). Empty when it may; else the system's
// reason, with the owner and mode of the folder, or of the folder above it where it cannot
// be made ("Permission denied; the folder is owned by root, mode 0755, and this process
// runs as korva (uid 998)", "...; it cannot be made in /opt/korva, which is owned by ...").
std::string FolderWriteProblem(const std::string& Folder);

}  // namespace korva
