#include "common/platform/Paths.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace korva {

namespace fs = std::filesystem;

std::string ProgramFileName() {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  // An upgrade renames a new program file over the running one; the system then names the
  // running program "<path> (deleted)". Its name stays the path it was started from,
  // unless a file of that very name is the program itself.
  constexpr std::string_view kReplaced = " (deleted)";
  struct stat running = {}, named = {};
  if (exe.ends_with(kReplaced) &&
      !(::stat(exe.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
        named.st_dev == running.st_dev && named.st_ino == running.st_ino))
    exe.resize(exe.size() - kReplaced.size());
  return exe;
}

std::string ProgramFileNameError() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? ec.message() : std::string();
}

std::string ProgramFolder() {
  // Kept in static storage with nothing to destroy and nothing on the heap: writer threads
  // may still log while the program's statics go away, and a plug-in module that is
  // unloaded leaves nothing behind.
  static char folder[PATH_MAX + 1] = {};
  static const bool filled = [] {
    const std::string path = ExtractFilePath(ProgramFileName());
    path.copy(folder, std::min(path.size(), sizeof(folder) - 1));
    return true;
  }();
  (void)filled;
  return folder;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  if (result.empty() || result.back() != PathDelim) result += PathDelim;
  return result;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  while (result.size() > 1 && result.back() == PathDelim) result.pop_back();
  return result;
}

std::string CombinePath(std::string_view first, std::string_view second) {
  if (!second.empty() && second.front() == PathDelim) return std::string(second);
  if (first.empty()) return std::string(second);
  return IncludeTrailingPathDelimiter(first) + std::string(second);
}

std::string ExtractFilePath(std::string_view fileName) {
  const auto pos = fileName.rfind(PathDelim);
  return pos == std::string_view::npos ? std::string() : std::string(fileName.substr(0, pos + 1));
}

std::string ExtractFileName(std::string_view fileName) {
  const auto pos = fileName.rfind(PathDelim);
  return std::string(pos == std::string_view::npos ? fileName : fileName.substr(pos + 1));
}

std::string ExtractFileExt(std::string_view fileName) {
  const std::string name = ExtractFileName(fileName);
  const auto pos = name.rfind('.');
  return pos == std::string::npos ? std::string() : name.substr(pos);
}

std::string ChangeFileExt(std::string_view fileName, std::string_view ext) {
  const std::string current = ExtractFileExt(fileName);
  return std::string(fileName.substr(0, fileName.size() - current.size())) + std::string(ext);
}

std::string ExpandFileName(std::string_view fileName) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(fileName), ec);
  if (ec) return std::string(fileName);
  std::string result = absolute.lexically_normal().string();
  return result;
}

bool IsRelativePath(std::string_view path) { return path.empty() || path.front() != PathDelim; }

bool FileExists(const std::string& fileName) {
  std::error_code ec;
  return fs::is_regular_file(fileName, ec);
}

bool DirectoryExists(const std::string& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec);
}

bool ForceDirectories(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  return DirectoryExists(folder);
}

bool AppendToFile(const std::string& fileName, std::string_view bytes) {
  return TFileAppender().Append(fileName, bytes);
}

bool TFileAppender::Append(const std::string& fileName, std::string_view bytes) {
  if (FFile && fileName != FFileName) Close();
  // Bytes appended to a file that lost its name would be lost with it.
  struct stat status {};
  if (FFile && (::fstat(::fileno(FFile), &status) != 0 || status.st_nlink == 0)) Close();
  FFolderMissing = false;
  if (!FFile) {
    FFile = std::fopen(fileName.c_str(), "ab");
    if (!FFile) {
      FFolderMissing = errno == ENOENT;
      FLastError = std::strerror(errno);
      return false;
    }
    FFileName = fileName;
  }
  // Unbuffered in effect: each append reaches the file before the call returns.
  if (std::fwrite(bytes.data(), 1, bytes.size(), FFile) == bytes.size() && std::fflush(FFile) == 0) return true;
  FLastError = std::strerror(errno);
  Close();
  return false;
}

void TFileAppender::Close() {
  if (FFile) std::fclose(FFile);
  FFile = nullptr;
  FFileName.clear();
}

}  // namespace korva
