// Checking zip archives the way an operator does, and catching a process in the middle of
// writing one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korva::test {

// The entry names `unzip -Z1` lists, one per line; "unreadable: ..." when unzip fails.
std::string ZipListing(const std::string& Archive);

// The bytes of one entry as `unzip -p` gives them; "missing" when the archive has no such
// entry, "unreadable: ..." when unzip fails otherwise. Entry is taken as unzip's pattern:
// '*', '?' and '[' in it match more than themselves.
std::string ZipEntryText(const std::string& Archive, const std::string& Entry);

// Size bytes that no compressor shrinks (the same for the same Seed), so that writing
// them into an archive takes a while.
std::string IncompressibleBytes(size_t Size, uint64_t Seed);

// Size bytes of text (words and numbers, as logs and documents hold) that deflate
// compresses slowly, about 15 MB/s (the same for the same Seed).
std::string WordyText(size_t Size, uint64_t Seed);

// Waits until the temporary file "<Archive>.XXXXXX" that libzip writes beside an archive
// before renaming it into place exists and holds data.
bool WaitForArchiveWrite(const std::string& Archive, std::chrono::milliseconds Timeout);

}  // namespace korva::test
