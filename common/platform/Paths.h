// File-system paths: the program folder, joining, trailing delimiters.
// Paths are UTF-8 texts with '/' as delimiter.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korva {

constexpr char PathDelim = '/';

// The folder of the running program with a trailing delimiter. Inside a plug-in module
// this is the host program's folder.
std::string ProgramFolder();
// The full name of the running program, also once another file was renamed over it (an
// upgrade); empty when /proc/self/exe cannot give it (ProgramFileNameError says why).
std::string ProgramFileName();
// Why ProgramFileName cannot give the running program's path: the system's message (a
// path longer than the 4,095 bytes /proc/self/exe gives: "File name too long"); empty
// when it can.
std::string ProgramFileNameError();

std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// Joins two parts with exactly one delimiter; an absolute `second` is returned as it is.
std::string CombinePath(std::string_view first, std::string_view second);
std::string ExtractFilePath(std::string_view fileName);  // with trailing delimiter
std::string ExtractFileName(std::string_view fileName);
std::string ExtractFileExt(std::string_view fileName);   // with its point
std::string ChangeFileExt(std::string_view fileName, std::string_view ext);
std::string ExpandFileName(std::string_view fileName);   // absolute, normalised
bool IsRelativePath(std::string_view path);
bool FileExists(const std::string& fileName);
bool DirectoryExists(const std::string& folder);
// Creates the folder and its missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& folder);
// Appends the bytes to the file, creating the file but not its folder; true when all
// were written.
bool AppendToFile(const std::string& fileName, std::string_view bytes);

// Appends to one file at a time, kept open between appends to the same file (a writer
// that appends many lines in a row opens its file once), as long as the file keeps its
// name: a file deleted meanwhile (or its folder) is opened again by name. One thread at a
// time.
class TFileAppender {
 public:
  TFileAppender() = default;
  ~TFileAppender() { Close(); }
  TFileAppender(const TFileAppender&) = delete;
  TFileAppender& operator=(const TFileAppender&) = delete;
  // AppendToFile's contract; a failed append closes the file, so the next one opens it again.
  bool Append(const std::string& fileName, std::string_view bytes);
  void Close();
  // Why the last append failed (the system's text of its error).
  const std::string& LastError() const { return FLastError; }
  // True when the last append failed because the file's folder does not exist.
  bool FolderMissing() const { return FFolderMissing; }

 private:
  std::FILE* FFile = nullptr;
  std::string FFileName;
  std::string FLastError;
  bool FFolderMissing = false;
};

}  // namespace korva
