/*
 * Tests the program's shared helpers against fixed inputs and worked cases. The setting-value
 * cipher is checked for its zero fill to 16-byte blocks, its Base64 with a CR LF after each 76
 * characters, its 8-bit code page, and against cipher text made with OpenSSL. UniqueTimeStamp is
 * driven by the system clock, a manual clock and a held clock to show stamps rising by whole
 * milliseconds, turns shared between keys, and numbered callers served in number order. The rest
 * covers the name=value readers, integer parsing, the log form of peer text, file versions, GUIDs,
 * StartProcess and the XML-to-JSON conversion.
 */
#include "common/Cipher.h"
#include "common/MD5.h"
#include "common/TextUtils.h"
#include "common/XmlToJson.h"
#include "common/platform/Process.h"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/Object.h"
#include "common/Utilities.h"
#include "common/platform/Paths.h"
#include "support/TempFolder.h"

// The test program's own file version, read back below.
KORVA_FILE_VERSION(1, 4, 0, 27);

namespace korva {
namespace {

using json = nlohmann::ordered_json;

// --- The setting-value cipher ---------------------------------------------------------

TEST(UtilitiesCipherTest, EmptyTextEncryptsAndDecryptsToEmpty) {
  // Empty text maps to empty text both ways, with no block of fill.
  EXPECT_EQ(EncryptString(""), "");
  EXPECT_EQ(DecryptString(""), "");
}

TEST(UtilitiesCipherTest, RoundTripsTextsAroundTheBlockSize) {
  // Lengths just under, at and over one 16-byte block, and one whose Base64 spans a line break.
  for (const size_t length : {1u, 15u, 16u, 17u, 60u}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    const std::string cipher = EncryptString(text);
    EXPECT_EQ(DecryptString(cipher), text) << length;
    // The text is zero-filled up to whole 16-byte blocks: 15 or 16 characters give 16 bytes, 17
    // give 32.
    const size_t bytes = (length + 15) / 16 * 16;
    // Padded Base64 takes 4 characters for each started group of 3 bytes: 32 bytes give 10 * 4 + 4
    // = 44.
    const size_t base64 = bytes / 3 * 4 + (bytes % 3 ? 4 : 0);
    // A CR LF follows each full 76-character line that has more after it: 64 bytes give 88
    // characters, (88 - 1) / 76 = 1 break, 90 in all, while 44 characters get none.
    EXPECT_EQ(cipher.size(), base64 + (base64 - 1) / 76 * 2) << length;
  }
}

// What the cipher wrote is cipher text, with its line breaks or with blanks where a
// settings file turned them into blanks; a value written in clear almost never is.
TEST(UtilitiesCipherTest, OnlyWholeBlocksOfBase64AreCipherText) {
  for (const size_t length : {1u, 16u, 17u, 60u, 100u}) {
    const std::string cipher = EncryptString(std::string(length, 'k'));
    EXPECT_TRUE(IsCipherText(cipher)) << length;
    // A settings file may hold the breaks as blanks, so each CR and LF becomes a space here and
    // the text must still be recognized.
    std::string blanks = cipher;
    for (char& c : blanks)
      if (c == '\r' || c == '\n') c = ' ';
    EXPECT_TRUE(IsCipherText(blanks)) << length;
  }
  // Each clear value fails a different way: empty, a character outside Base64, a length that
  // decodes to no whole 16-byte block (16 or 28 characters, or 24 with one '=' giving 17 bytes),
  // '=' inside the text, or three '=' at the end.
  for (const char* clear : {"", "Site-Key-2026/01", "SiteKey2026abcde", "0123456789abcdef0123456789ab",
                            "AAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAA=AAAAAAA", "AAAAAAAAAAAAAAAAAAAAA==="})
    EXPECT_FALSE(IsCipherText(clear)) << clear;
}

TEST(UtilitiesCipherTest, SixteenCharactersGiveOneBlockOf24Base64Characters) {
  // Sixteen characters fill one block exactly, so no further block of fill is added: 16 bytes
  // become 24 characters ending in two '='.
  const std::string cipher = EncryptString("0123456789abcdef");
  EXPECT_EQ(cipher.size(), 24u);
  EXPECT_EQ(DecodeBase64(cipher).size(), 16u);
}

TEST(UtilitiesCipherTest, SixtyCharactersBreakTheBase64LineAfter76Characters) {
  // Sixty characters take four blocks, 64 bytes, which encode to 88 characters: one line of 76,
  // the break, and 12 more.
  const std::string text(60, 'x');
  const std::string cipher = EncryptString(text);
  ASSERT_EQ(DecodeBase64(cipher).size(), 64u);
  ASSERT_GT(cipher.size(), 78u);
  EXPECT_EQ(cipher.substr(76, 2), "\r\n");
  // No second break: the 12 characters after the first do not fill a line.
  EXPECT_EQ(cipher.find('\n', 78), std::string::npos);
  EXPECT_EQ(DecryptString(cipher), text);
}

// Made with the OpenSSL command line from the zero-filled 8-bit bytes of the plain text:
//   K=ead0ba70672152d955321ee8b8b671d06799eb0640479c40e4739004b6f61050
//   IV=2b799a68ce5358736581fe7cdeab188f
//   { printf 'Hello, Korva!'; head -c 3 /dev/zero; } |
//     openssl enc -aes-256-cbc -nopad -K $K -iv $IV | base64 -w76
TEST(UtilitiesCipherTest, DecryptsWhatOpenSslMadeWithTheSameKeyAndVector) {
  // The OpenSSL cipher text is one block of 13 characters and 3 zero bytes; the zero fill does not
  // come back in the decrypted text.
  EXPECT_EQ(DecryptString("HwMbMnYWoyk4sUh72dRUGg=="), "Hello, Korva!");
  // Key and vector are fixed, so encrypting a given text repeats exactly and matches OpenSSL
  // character for character.
  EXPECT_EQ(EncryptString("Hello, Korva!"), "HwMbMnYWoyk4sUh72dRUGg==");
}

// As above, for 60 bytes in Windows-1252 (0xE9 is e acute) filled with 4 zero bytes:
//   { printf 'Caf\xe9 password for the TLS key, sixty characters long........';
//     head -c 4 /dev/zero; } | openssl enc -aes-256-cbc -nopad -K $K -iv $IV | base64 -w76
TEST(UtilitiesCipherTest, UsesTheEightBitCodePageAndCrLfLineBreaks) {
  // One 76-character line, CR LF, then the rest of the 64 bytes' Base64; the break and its form
  // must match exactly.
  const std::string cipher =
      "xomfpWSro8jIAN7rsYKSRQkiVtr5zqv3i9KOHKCBzvtlN08L7dq1upJLw/heaZjFtepEBlmTsH8E\r\n"
      "4w9pHO1zkA==";
  // The test text is UTF-8, with e acute as two bytes; the cipher holds it as one byte of the
  // 8-bit code page, so encryption converts down and decryption converts back.
  const std::string plain = "Caf\xC3\xA9 password for the TLS key, sixty characters long........";
  EXPECT_EQ(DecryptString(cipher), plain);
  EXPECT_EQ(EncryptString(plain), cipher);
}

TEST(UtilitiesCipherTest, DecryptionTrimsBlanksAndControlsAtBothEnds) {
  // Blanks and controls go only at the ends of the decrypted text; the inner blank of "a b" stays.
  EXPECT_EQ(DecryptString(EncryptString("  secret \t")), "secret");
  EXPECT_EQ(DecryptString(EncryptString("a b")), "a b");
}

TEST(UtilitiesCipherTest, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  // The first character has a place in the 8-bit code page and survives; the last has none and
  // comes back as '?'.
  EXPECT_EQ(DecryptString(EncryptString("\xE2\x82\xAC and \xE4\xB8\xAD")), "\xE2\x82\xAC and ?");
}

TEST(UtilitiesCipherTest, CipherTextOfWrongLengthIsRefused) {
  try {
    // Twelve bytes are no whole 16-byte block, so decryption throws instead of returning text.
    DecryptString(EncodeBase64("twelve bytes", false));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid buffer size for decryption");
  }
}

TEST(UtilitiesBase64Test, EncodesWithPaddingAndDecodesAcrossLineBreaks) {
  // One, two and three bytes show the two, one and no '=' endings; empty input gives empty text.
  EXPECT_EQ(EncodeBase64("", true), "");
  EXPECT_EQ(EncodeBase64("f", true), "Zg==");
  EXPECT_EQ(EncodeBase64("fo", true), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo", true), "Zm9v");
  EXPECT_EQ(EncodeBase64("foobar", true), "Zm9vYmFy");
  // 57 bytes are 19 groups of 3, exactly 76 characters: one full line with nothing after it, so no
  // break.
  const std::string bytes(57, '\xFF');  // exactly 76 characters: no line break
  EXPECT_EQ(EncodeBase64(bytes, true).find('\r'), std::string::npos);
  // 58 bytes give 80 characters, so a CR LF follows the 76th.
  const std::string longer(58, '\x01');
  const std::string wrapped = EncodeBase64(longer, true);
  EXPECT_EQ(wrapped.substr(76, 2), "\r\n");
  // With false the same bytes come out on one line.
  EXPECT_EQ(EncodeBase64(longer, false).find('\r'), std::string::npos);
  // Decoding skips the CR LF breaks, whether the encoder put them there or they are written by
  // hand as below.
  EXPECT_EQ(DecodeBase64(wrapped), longer);
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy"), "foobar");
}

// --- UniqueTimeStamp ------------------------------------------------------------------

int64_t WholeMilliseconds(TDateTime stamp) { return std::llround(stamp * MSecsPerDay); }

TEST(UtilitiesTimeStampTest, TwoCallsInARowAreAtLeastOneMillisecondApart) {
  // Back-to-back calls fall within one millisecond, yet the second stamp is at least one whole
  // millisecond later.
  const TDateTime first = UniqueTimeStamp();
  const TDateTime second = UniqueTimeStamp();
  EXPECT_GE(WholeMilliseconds(second) - WholeMilliseconds(first), 1);
  // The stamps stay on the scale of Now: within 1 / 86400 of a day, one second.
  EXPECT_NEAR(second, Now(), 1.0 / 86400);  // local time, within a second
}

TEST(UtilitiesTimeStampTest, StrictlyIncreasingInWholeMillisecondsUnderConcurrentCallers) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::mutex lock;  // guards order
  std::vector<int64_t> order;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Record under a lock of our own so that the list holds the stamps in the order
        // the calls returned them.
        std::lock_guard guard(lock);
        order.push_back(WholeMilliseconds(UniqueTimeStamp()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(order.size(), static_cast<size_t>(kThreads * kCalls));
  // Each stamp, in the order the calls returned, lies above the one before: 200 stamps from 4
  // threads, none equal.
  for (size_t i = 1; i < order.size(); ++i) ASSERT_GT(order[i], order[i - 1]) << i;
}

TEST(UtilitiesTimeStampTest, ConcurrentCallersNeverShareAMillisecond) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<std::vector<int64_t>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) stamps[t].push_back(WholeMilliseconds(UniqueTimeStamp()));
    });
  for (auto& thread : threads) thread.join();
  std::vector<int64_t> all;
  for (const auto& list : stamps) {
    for (size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i], list[i - 1]);
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  // No equal neighbours in the sorted list means no millisecond was given to two callers.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(UtilitiesTimeStampTest, BurstsFromManyThreadsNeverRunAheadOfTheClock) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 100;
  std::atomic<int> ahead{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        const int64_t stamp = WholeMilliseconds(UniqueTimeStamp());
        // Now is read after the stamp is taken, so a stamp above it would be a millisecond not yet
        // reached; 800 calls from 8 threads must find none.
        if (stamp > WholeMilliseconds(Now())) ++ahead;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ahead.load(), 0);
}

TEST(UtilitiesTimeStampTest, StampsFollowTheGivenClockAlsoWhenItStandsStillOrStepsBack) {
  TManualClock clock(5000, 46000.5);  // 2025-12-09 12:00:00.000
  // Read through WholeMilliseconds so that the checks below compare whole milliseconds.
  const int64_t start = WholeMilliseconds(clock.Now());
  // The first stamp on this clock is the clock's own time, not one past it.
  EXPECT_EQ(WholeMilliseconds(UniqueTimeStamp(clock)), start);
  clock.Advance(std::chrono::milliseconds(1));
  // After a 1 ms advance the stamp follows to start + 1.
  EXPECT_EQ(WholeMilliseconds(UniqueTimeStamp(clock)), start + 1);
  // A clock that does not move holds a caller no longer than the bound.
  EXPECT_EQ(WholeMilliseconds(UniqueTimeStamp(clock)), start + 1);
  // The wall clock set back an hour (the end of daylight saving time): its stamps again.
  clock.SetNow(clock.Now() - 1.0 / 24);
  clock.Advance(std::chrono::milliseconds(1));
  // An hour is 3 600 000 ms: start + 1, minus the hour, plus the 1 ms advance; the stamp follows
  // the clock back rather than staying above start + 1.
  EXPECT_EQ(WholeMilliseconds(UniqueTimeStamp(clock)), start + 2 - 3600 * 1000);
}

// A running clock (a millisecond a reading) whose readings wait while it is held, so the
// caller that reads it keeps its turn at the stamps until the test lets go.
class THeldClock final : public IClock {
 public:
  // Lets every held reader return; later readings no longer wait.
  void Release() {
    std::lock_guard lock(FLock);
    FHeld = false;
    FReleased.notify_all();
  }
  // Counts the calls that have entered Ticks, held or not; it is read without the lock, hence the
  // atomic field.
  int Readers() const { return FReaders; }

  // Each reading waits until Release, then adds one to the count of readings, which moves Now a
  // millisecond on.
  uint32_t Ticks() const override {
    std::unique_lock lock(FLock);
    ++FReaders;
    FReleased.wait(lock, [this] { return !FHeld; });
    return ++FReadings;
  }
  // Now follows the count of readings: the first 1 000 put it a second after 46000.5, and each
  // further reading adds a millisecond.
  TDateTime Now() const override {
    std::lock_guard lock(FLock);
    return 46000.5 + static_cast<double>(FReadings) / MSecsPerDay;
  }
  // Returns the state of Done at once without waiting, so on this clock only Ticks holds a caller.
  bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds,
               const TDone& Done) override {
    return Done();
  }

 private:
  mutable std::mutex FLock;  // guards FHeld and FReadings
  mutable std::condition_variable FReleased;
  // Starts held, so the first reader stays inside Ticks until Release.
  bool FHeld = true;
  // Changed by the const readings, hence mutable.
  mutable uint32_t FReadings = 1000;
  mutable std::atomic<int> FReaders{0};
};

TEST(UtilitiesTimeStampTest, CallersOfAnotherKeyTakeTheNextTurnBesideOneKeysFlood) {
  THeldClock clock;
  int64_t stamps[4] = {};
  std::vector<std::thread> callers;
  const auto call = [&](int Caller, const char* Key) {
    // Each thread writes only its own slot, and the joins below come before the checks read them.
    callers.emplace_back([&, Caller, Key] { stamps[Caller] = WholeMilliseconds(UniqueTimeStamp(clock, Key)); });
  };
  call(0, "10.9.0.1");  // takes the turn and keeps it while the clock is held
  // Waits until caller 0 is inside Ticks, so it holds the turn before any other caller arrives.
  ASSERT_TRUE(test::WaitFor([&] { return clock.Readers() == 1; }));
  call(1, "10.9.0.1");
  // Each later caller starts only once the one before is counted as waiting, which fixes their
  // order of arrival.
  ASSERT_TRUE(test::WaitFor([] { return UniqueTimeStampCallersWaiting() == 1; }));
  call(2, "10.9.0.1");
  ASSERT_TRUE(test::WaitFor([] { return UniqueTimeStampCallersWaiting() == 2; }));
  call(3, "10.9.0.2");
  ASSERT_TRUE(test::WaitFor([] { return UniqueTimeStampCallersWaiting() == 3; }));
  // The first caller takes its stamp; the three waiting then go in the order the turns give them.
  clock.Release();
  for (std::thread& caller : callers) caller.join();
  // The other key goes first; the flood's own callers keep their order.
  EXPECT_LT(stamps[0], stamps[3]);
  // The second key has not had a turn yet, so its one caller goes before the first key's second.
  EXPECT_LT(stamps[3], stamps[1]);
  EXPECT_LT(stamps[1], stamps[2]);
}

// Numbered documents of one key take their stamps in the order of their numbers: a caller
// waits for the earlier numbers announced, until each has its stamp or gives up its place.
TEST(UtilitiesTimeStampTest, NumberedCallersOfOneKeyTakeTheirStampsInTheirOrder) {
  const std::string key = "10.9.1.1";
  int64_t later = 0, afterWithdrawn = 0;
  // Announced before any call, so each number has the earlier ones to wait for.
  ExpectStamp(key, 1);
  ExpectStamp(key, 2);
  ExpectStamp(key, 3);
  ExpectStamp(key, 4);
  // Number 2 arrives first and must wait for number 1, which is announced but has no stamp yet.
  std::thread second([&] { later = WholeMilliseconds(UniqueTimeStamp(SystemClock(), key, 2)); });
  // Number 1 is called only once number 2 is seen waiting, so the order of the stamps comes from
  // the numbers, not from the threads.
  ASSERT_TRUE(test::WaitFor([] { return UniqueTimeStampCallersWaiting() == 1; }));
  const int64_t first = WholeMilliseconds(UniqueTimeStamp(SystemClock(), key, 1));
  second.join();
  EXPECT_LT(first, later);

  // Another key's caller does not wait for this key's numbers.
  ExpectStamp(key, 5);
  // Returns without waiting, although numbers 3 and 5 of the first key are announced and have no
  // stamp.
  UniqueTimeStamp(SystemClock(), "10.9.1.2", 6);
  // A number given up no longer holds the later ones.
  std::thread fourth([&] { afterWithdrawn = WholeMilliseconds(UniqueTimeStamp(SystemClock(), key, 4)); });
  // Number 4 waits for number 3, announced and never called.
  ASSERT_TRUE(test::WaitFor([] { return UniqueTimeStampCallersWaiting() == 1; }));
  // Giving up number 3 frees number 4 without a stamp for 3.
  WithdrawStamp(key, 3);
  fourth.join();
  // Number 4 came after number 2 had its stamp, so its stamp is later.
  EXPECT_GT(afterWithdrawn, later);
  // One that never comes holds a later number for a bounded time only, and is then dropped.
  UniqueTimeStamp(SystemClock(), key, 7);
  ExpectStamp(key, 8);
  // Nothing earlier is left announced for the key, so number 8 takes its stamp at once and no
  // caller remains waiting.
  UniqueTimeStamp(SystemClock(), key, 8);
  EXPECT_EQ(UniqueTimeStampCallersWaiting(), 0u);
}

// --- name=value readers ---------------------------------------------------------------

const std::vector<std::string> kList = {"Name=first",      "name=second", "Empty=",    "Number=42",
                                        "Negative=-7",     "Hex=$1F",     "Hex2=0x10", "Bad=12a",
                                        "Big=99999999999", "Flag=TRUE",   "Yes=yes",   "One=1",
                                        "NoEquals",        "Spaced = x",  "Eq=a=b"};

TEST(UtilitiesReadValueTest, ReadsTheFirstLineWhoseNameMatchesIgnoringCase) {
  // Names match ignoring case and the first line wins: "Name=first" comes before "name=second".
  EXPECT_EQ(ReadStringValue(kList, "NAME", "d"), "first");
  // Only the first '=' splits the name from the value; the rest stays in the value.
  EXPECT_EQ(ReadStringValue(kList, "Eq", "d"), "a=b");
  EXPECT_EQ(ReadStringValue(kList, "Missing", "d"), "d");
  // An empty value counts as missing and gives the default, as does a line without '='.
  EXPECT_EQ(ReadStringValue(kList, "Empty", "d"), "d");
  EXPECT_EQ(ReadStringValue(kList, "NoEquals", "d"), "d");
  // Neither name nor value is trimmed: the name with its blank matches, and the value keeps its
  // leading blank.
  EXPECT_EQ(ReadStringValue(kList, "Spaced ", "d"), " x");
  EXPECT_EQ(ReadStringValue({}, "Name", ""), "");
}

TEST(UtilitiesReadValueTest, ReadsIntegersInDecimalAndHexadecimal) {
  EXPECT_EQ(ReadIntegerValue(kList, "Number", 5), 42);
  EXPECT_EQ(ReadIntegerValue(kList, "Negative", 5), -7);
  // '$' and '0x' both start hexadecimal: $1F is 31, 0x10 is 16.
  EXPECT_EQ(ReadIntegerValue(kList, "Hex", 5), 31);
  EXPECT_EQ(ReadIntegerValue(kList, "Hex2", 5), 16);
  // Text that does not convert whole, a value beyond 32 bits, or no number at all gives the
  // default.
  EXPECT_EQ(ReadIntegerValue(kList, "Bad", 5), 5);
  EXPECT_EQ(ReadIntegerValue(kList, "Big", 5), 5);
  EXPECT_EQ(ReadIntegerValue(kList, "Name", 5), 5);
  EXPECT_EQ(ReadIntegerValue(kList, "Missing", -3), -3);
  // The signed 32-bit limits read exactly; only Max is asked for among the three lines.
  EXPECT_EQ(ReadIntegerValue({"Max=2147483647", "Min=-2147483648", "Over=2147483648"}, "Max", 0),
            2147483647);
  EXPECT_EQ(ReadIntegerValue({"Min=-2147483648"}, "Min", 0), -2147483647 - 1);
  // One past the maximum overflows and gives the default.
  EXPECT_EQ(ReadIntegerValue({"Over=2147483648"}, "Over", 9), 9);
  // Hexadecimal keeps all 32 bits, so $FFFFFFFF reads as -1 in a signed int.
  EXPECT_EQ(ReadIntegerValue({"All=$FFFFFFFF"}, "All", 9), -1);
}

// The program's integer conversion; the configuration store reads by its own rule
// (XmlINIFileTest.TypedValues): " 7" and "$10" are where the two differ.
TEST(TryStrToIntTest, Table) {
  const struct {
    const char* Text;
    bool Read;
    int Value;
  } cases[] = {{"7", true, 7},        {"+7", true, 7},          {"-7", true, -7},     {" 7", false, 0},
               {"7 ", false, 0},      {"$10", true, 16},        {"-$10", true, -16},  {"0x1f", true, 31},
               {"-0x10", true, -16},  {"$FFFFFFFF", true, -1},  {"$100000000", false, 0},
               {"$", false, 0},       {"0x", false, 0},         {"", false, 0},       {"+-7", false, 0},
               {"2147483648", false, 0}, {"-2147483648", true, -2147483647 - 1}, {"1.5", false, 0}};
  // Blanks on either side are refused; a sign may stand before '$' or '0x'; a prefix alone, two
  // signs, a fraction, or a value beyond 32 bits such as 2147483648 or $100000000 is refused.
  for (const auto& c : cases) {
    int value = 0;
    EXPECT_EQ(TryStrToInt(c.Text, value), c.Read) << c.Text;
    // A refused text leaves value at the 0 it started with.
    EXPECT_EQ(value, c.Value) << c.Text;
  }
}

TEST(UtilitiesReadValueTest, ReadsBooleansAsOneOrTrue) {
  // Only 1 and true, in any case, count as true, so TRUE is read.
  EXPECT_TRUE(ReadBoolValue(kList, "Flag", false));
  // yes is not true and gives false, not the default.
  EXPECT_FALSE(ReadBoolValue(kList, "Yes", true));
  EXPECT_TRUE(ReadBoolValue(kList, "One", false));
  // 42 is a number but not 1, so it reads as false.
  EXPECT_FALSE(ReadBoolValue(kList, "Number", true));
  EXPECT_TRUE(ReadBoolValue(kList, "Missing", true));
  EXPECT_FALSE(ReadBoolValue(kList, "Missing", false));
  // An empty value gives the default.
  EXPECT_TRUE(ReadBoolValue(kList, "Empty", true));
}

TEST(UtilitiesPeerTextTest, ShortTextsStandWholeAndLongOnesAreCutWithLengthAndDigest) {
  // Exactly MaxLoggedPeerText characters, the largest text logged whole.
  const std::string kilobyte(MaxLoggedPeerText, 'a');
  EXPECT_EQ(PeerTextForLog(""), "");
  EXPECT_EQ(PeerTextForLog(kilobyte), kilobyte);
  // Five megabytes past the limit: only the first MaxLoggedPeerText characters appear, then the
  // full length and the MD5 of the whole text, not of the part kept.
  const std::string huge = kilobyte + std::string(5 * 1024 * 1024, 'b');
  const std::string logged = PeerTextForLog(huge);
  EXPECT_EQ(logged, kilobyte + "... (" + std::to_string(huge.size()) + " bytes, MD5 " +
                        MD5DigestToHex(MD5OfAnsiString(huge)) + ")");
  // The suffix stays under 64 characters: 5 for "... (", 7 digits of length, 12 for " bytes, MD5
  // ", 32 hex digits and ")" make 57.
  EXPECT_LT(logged.size(), MaxLoggedPeerText + 64);
}

// --- Version and GUID texts, data root --------------------------------------------------

TEST(UtilitiesVersionTest, ReadsTheFileVersionOfAProgram) {
  // The version set by KORVA_FILE_VERSION above is read back from the running test program's file
  // as four dotted numbers.
  EXPECT_EQ(GetFileVersionString(ProgramFileName()), "1.4.0.27");
}

TEST(UtilitiesVersionTest, GivesEmptyTextWhenThereIsNoVersion) {
  test::TempFolder folder;
  test::WriteFile(folder / "text.txt", "no program");
  // Empty and blank names, a missing file, a text file, a folder and a program without such a
  // version each give empty text.
  EXPECT_EQ(GetFileVersionString(""), "");
  EXPECT_EQ(GetFileVersionString("  "), "");
  EXPECT_EQ(GetFileVersionString(folder / "missing"), "");
  EXPECT_EQ(GetFileVersionString(folder / "text.txt"), "");
  EXPECT_EQ(GetFileVersionString(folder.Path()), "");
  EXPECT_EQ(GetFileVersionString("/bin/sh"), "");
}

TEST(UtilitiesGuidTest, NewGuidsHaveTheRegistryFormInUpperCase) {
  // Braces, upper-case hexadecimal in 8-4-4-4-12 groups, version digit 4 and variant digit 8 to B:
  // a random UUID in registry form.
  const std::regex form(
      "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = NewGUIDString();
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  // A hundred calls give a hundred different GUIDs.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UtilitiesSharedFolderTest, WithoutTheSDKTheDataRootIsTheProgramFolder) {
  // The SDK cases run in a program beside the SDK stand-in (PexalSDKTest.cpp).
  EXPECT_EQ(GetSharedFolder(), ProgramFolder());
  EXPECT_EQ(GetSharedFolder().back(), '/');
}

// --- StartProcess -----------------------------------------------------------------------

TEST(UtilitiesStartProcessTest, WaitsForTheProcessAndReportsItsExitCode) {
  uint32_t processId = 0;
  uint32_t exitCode = 99;
  // The shell exits well within the 10 000 ms wait, so the call returns true with the process id
  // and exit code 3.
  EXPECT_TRUE(StartProcess("/bin/sh", "-c \"exit 3\"", false, 10000, processId, exitCode));
  EXPECT_GT(processId, 0u);
  EXPECT_EQ(exitCode, 3u);
}

TEST(UtilitiesStartProcessTest, PassesArgumentsWithoutAShell) {
  test::TempFolder folder;
  const std::string out = folder / "args.txt";
  // The shell here is the started program; StartProcess itself expands nothing.
  const std::string arguments = "-c \"printf '%s\\n' \\\"$0\\\" \\\"$@\\\" > '" + out +
                                "'\" \"a;b $HOME\" \"say \"\"hi\"\"\" plain *";
  uint32_t processId = 0;
  uint32_t exitCode = 99;
  ASSERT_TRUE(StartProcess("/bin/sh", arguments, true, 10000, processId, exitCode));
  EXPECT_EQ(exitCode, 0u);
  // No variable was expanded and no wildcard matched: StartProcess passed the words as they stood.
  EXPECT_EQ(test::ReadFile(out), "a;b $HOME\nsay \"hi\"\nplain\n*\n");
}

TEST(UtilitiesStartProcessTest, RunsInTheProgramsOwnFolder) {
  test::TempFolder folder;
  const std::string out = folder / "pwd.txt";
  uint32_t processId = 0;
  uint32_t exitCode = 99;
  ASSERT_TRUE(
      StartProcess("/bin/sh", "-c \"pwd -P > '" + out + "'\"", false, 10000, processId, exitCode));
  std::string folderText = test::ReadFile(out);
  folderText.erase(folderText.find_last_not_of('\n') + 1);
  // The child started in the folder of the program it runs, /bin; equivalent compares through
  // links, as pwd -P resolves them.
  EXPECT_TRUE(std::filesystem::equivalent(folderText, "/bin")) << folderText;
}

TEST(UtilitiesStartProcessTest, KillsAProcessThatOutrunsItsWait) {
  test::TempFolder folder;
  const std::string pidFile = folder / "pid.txt";
  uint32_t processId = 77;
  uint32_t exitCode = 99;
  const auto start = std::chrono::steady_clock::now();
  // exec lets the sleep take over the shell's process id, the one written to pid.txt, so that id
  // is the process the wait must end.
  EXPECT_FALSE(StartProcess("/bin/sh", "-c \"echo $$ > '" + pidFile + "'; exec sleep 300\"", false,
                            1000, processId, exitCode));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // On timeout the call returns false, sets the process id to 0 and leaves the exit code as it
  // was.
  EXPECT_EQ(processId, 0u);
  EXPECT_EQ(exitCode, 99u);
  // It waited the whole 1 000 ms before giving up.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  EXPECT_LT(elapsed, test::kExpectedWithin) << "far below the sleep's 300 s";
  const std::string pid = test::ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // No /proc entry is left for that id: the process was killed and collected.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

TEST(UtilitiesStartProcessTest, WithoutAWaitReturnsAtOnceWhileTheProcessRuns) {
  uint32_t processId = 0;
  uint32_t exitCode = 99;
  const auto start = std::chrono::steady_clock::now();
  // Away from the test's output, so that nothing waits for the sleeper to close it.
  ASSERT_TRUE(StartProcess("/bin/sh", "-c \"exec sleep 300 </dev/null >/dev/null 2>&1\"", false, 0,
                           processId, exitCode));
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::kExpectedWithin) << "far below the sleep's 300 s";
  EXPECT_GT(processId, 0u);
  EXPECT_EQ(exitCode, 99u);
  // Its /proc entry shows the process still running after the call returned.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(processId)));
  if (processId > 0) ::kill(static_cast<pid_t>(processId), SIGKILL);  // collected in the background
}

TEST(UtilitiesStartProcessTest, AProgramThatCannotStartGivesFalse) {
  uint32_t processId = 5;
  uint32_t exitCode = 99;
  // A missing program gives false and id 0, and leaves the exit code alone.
  EXPECT_FALSE(StartProcess("/nonexistent/program", "", false, 1000, processId, exitCode));
  EXPECT_EQ(processId, 0u);
  EXPECT_EQ(exitCode, 99u);
  // An empty program name is refused as well.
  EXPECT_FALSE(StartProcess("", "", false, 1000, processId, exitCode));
}

// --- XmlNodeToJson ----------------------------------------------------------------------

int Convert(const std::string& xml, json& target) {
  pugi::xml_document document;
  // Comments are parsed as nodes so that the conversion is seen to skip them.
  EXPECT_TRUE(document.load_string(xml.c_str(), pugi::parse_default | pugi::parse_comments));
  // Only the root element is passed; its name becomes the member added to target.
  return XmlNodeToJson(target, document.document_element());
}

TEST(UtilitiesXmlToJsonTest, RepeatedChildrenBecomeAnArrayAndAttributesKeepTheirJsonType) {
  json target;
  const int count =
      Convert("<Order Id=\"12\"><Item Name=\"a\"/><Item Name=\"b\"/></Order>", target);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(target.dump(), R"({"Order":{"Id":12,"Item":[{"Name":"a"},{"Name":"b"}]}})");
}

TEST(UtilitiesXmlToJsonTest, AttributeValuesThatAreNoJsonStayText) {
  json target;
  // Each value that parses as JSON takes that type, except null, which stays text; quoted text
  // loses its quotes, objects and arrays stay JSON, and empty or mixed text stays a string.
  Convert(R"(<A s="abc" t="true" f="-1.5" q="&quot;x&quot;" o="{&quot;k&quot;:1}" a="[1,2]")"
          R"( n="null" e="" p="12abc"/>)",
          target);
  EXPECT_EQ(target.dump(),
            R"({"A":{"s":"abc","t":true,"f":-1.5,"q":"x","o":{"k":1},"a":[1,2],"n":"null",)"
            R"("e":"","p":"12abc"}})");
}

TEST(UtilitiesXmlToJsonTest, TextOnlyChildrenBecomeStringsWithoutTheirAttributes) {
  json target;
  // A child with only text becomes a plain string: its lang attribute is lost and not counted, so
  // the count is 0; CDATA gives its text, the comment adds nothing, and the second Name replaces
  // the first instead of forming an array.
  const int count = Convert(
      "<R><Name lang=\"en\">Burger</Name><Price>12</Price><Note><![CDATA[<b>hot</b>]]></Note>"
      "<!-- skipped --><Name>Fries</Name></R>",
      target);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(target.dump(), R"({"R":{"Name":"Fries","Price":"12","Note":"<b>hot</b>"}})");
}

TEST(UtilitiesXmlToJsonTest, AChildMeetingAMemberOfItsNameTurnsItIntoAnArray) {
  json target;
  // The Line attribute is already a member when the Line child comes, so both join one array,
  // attribute first; an element with nothing in it becomes an empty object.
  const int count = Convert("<R Line=\"1\"><Line No=\"2\"/><Empty/></R>", target);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(target.dump(), R"({"R":{"Line":[1,{"No":2}],"Empty":{}}})");
}

TEST(UtilitiesXmlToJsonTest, CountsAttributesOfTheWholeSubtree) {
  // Members already in target keep their place and the root is added after them.
  json target = {{"Existing", 1}};
  const int count = Convert(
      "<Doc v=\"1\"><Lines><Line a=\"1\" b=\"2\"><Sub c=\"3\"/></Line><Line/></Lines></Doc>",
      target);
  // The count covers the whole subtree: v, a, b and c make 4; a Line without attributes still
  // becomes an empty object in the array.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(target.dump(),
            R"({"Existing":1,"Doc":{"v":1,"Lines":{"Line":[{"a":1,"b":2,"Sub":{"c":3}},{}]}}})");
}

TEST(UtilitiesXmlToJsonTest, MissingNodeOrTargetGivesZero) {
  json target;
  // A null node gives 0 and leaves target as it was.
  EXPECT_EQ(XmlNodeToJson(target, pugi::xml_node()), 0);
  EXPECT_TRUE(target.is_null());
  json number = 5;
  pugi::xml_document document;
  document.load_string("<A x=\"1\"/>");
  // A target that is neither null nor an object is left unchanged, and 0 is returned.
  EXPECT_EQ(XmlNodeToJson(number, document.document_element()), 0);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(XmlNodeToJson(target, document), 1);  // a document stands for its root
  EXPECT_EQ(target.dump(), R"({"A":{"x":1}})");
}

}  // namespace
}  // namespace korva
