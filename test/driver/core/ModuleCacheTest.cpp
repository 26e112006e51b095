//===- test/driver/core/ModuleCacheTest.cpp - Loaded-module cache, XXH3 streams -===//
//
// libxxhash's own one-shot functions are the oracle for every digest.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HashingStream.h"
#include "TAVRIK/lib/Driver/DeviceContext/ModuleCacheKey.h"
#include "test/support/FakeDriver.h"

#include <xxhash.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace Q;
using namespace Q::Driver;
using Q::Testing::FakeDevice;

namespace {

/// The low half's eight bytes, least significant first, then the high half's,
/// each as two lower-case hexadecimal digits.
std::string expectedKey(llvm::StringRef bytes) {
  // The one-shot call shares no stream state with the code under test, so a buffering mistake
  // there cannot hide here.
  XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  std::string text;
  // Two digits and the terminator that snprintf writes.
  char digits[3];
  for (uint64_t half : {hash.low64, hash.high64})
    for (int i = 0; i < 8; ++i) {
      // Shifting by 8 * i takes the lowest byte first: a half of 0x0123456789abcdef begins
      // "efcdab". The %02x keeps a leading zero, so the text is 32 characters for any hash.
      std::snprintf(digits, sizeof digits, "%02x", unsigned((half >> (8 * i)) & 0xff));
      text += digits;
    }
  return text;
}

// The standard fixes the output of mt19937 for a given seed, so a failing size fails again with
// the same bytes.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char &c : bytes)
    c = char(generator());
  return bytes;
}

TEST(ModuleCacheKeyTest, DigestOfTheBinaryInLittleEndianHalves) {
  // XXH3 uses different code for inputs up to 16, 128 and 240 bytes and for longer ones, so the
  // sizes sit on both sides of those limits.
  for (size_t size : {0, 1, 3, 16, 17, 128, 129, 240, 241, 1000, 8191, 8192, 8193, 100000}) {
    std::string binary = randomBytes(size, unsigned(size));
    std::string key = makeModuleCacheKey("", binary);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key, expectedKey(binary)) << size;
  }
}

// Pins the byte order without the help of expectedKey, so a mistake shared by that helper and the
// key code would still show.
TEST(ModuleCacheKeyTest, AbcBeginsWithTheLowHalfsLeastSignificantByte) {
  XXH128_hash_t hash = XXH3_128bits("abc", 3);
  std::string key = makeModuleCacheKey("", "abc");
  char first[3];
  std::snprintf(first, sizeof first, "%02x", unsigned(hash.low64 & 0xff));
  EXPECT_EQ(key.substr(0, 2), first);
  // Not the canonical (big-endian, high half first) form.
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  std::string canonicalText;
  for (unsigned char byte : canonical.digest) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", unsigned(byte));
    canonicalText += digits;
  }
  EXPECT_NE(key, canonicalText);
}

TEST(ModuleCacheKeyTest, ANamedModuleKeepsItsName) {
  // A given name replaces the digest entirely: the binary's bytes do not enter the key.
  EXPECT_EQ(makeModuleCacheKey("my.module", "whatever bytes"), "my.module");
  // With neither a name nor any bytes the key is the digest of zero bytes, not an empty string.
  EXPECT_EQ(makeModuleCacheKey("", ""), expectedKey(""));
}

TEST(ModuleCacheKeyTest, TheInlineKeyTextSpellsTheOwnedKey) {
  for (size_t size : {0, 3, 240, 241, 4096, 100000}) {
    std::string binary = randomBytes(size, unsigned(size) + 1);
    // Both spellings must agree, or a lookup made with the inline text would miss an entry stored
    // under the owned key.
    ModuleKeyText text("", binary);
    EXPECT_EQ(text.str(), makeModuleCacheKey("", binary)) << size;
    EXPECT_EQ(text.str(), expectedKey(binary)) << size;
  }
  // A named variable rather than a literal, so that its address can be compared below; it must
  // outlive the key text that points into it.
  std::string name = "my.module";
  ModuleKeyText named(name, "whatever bytes");
  EXPECT_EQ(named.str(), "my.module");
  EXPECT_EQ(named.str().data(), name.data()); // the caller's text, not a copy
}

TEST(HashingStreamTest, TheBinaryDigestIsTheOneShotsAndSpellsTheHexDigest) {
  for (size_t size : {0, 3, 4096, 65537}) {
    std::string data = randomBytes(size, unsigned(size) + 2);
    XXH128_hash_t expected = XXH3_128bits(data.data(), data.size());
    raw_xxh3_128_ostream stream;
    stream << data;
    // Taken before hexDigest() on the same stream, which shows that reading a digest does not use
    // up the hash state.
    Digest128 digest = stream.digest();
    EXPECT_EQ(digest.low, expected.low64) << size;
    EXPECT_EQ(digest.high, expected.high64) << size;
    // There is no room for a terminator, so the text is compared below by its explicit length.
    char text[HexDigestLength];
    formatHexDigest(digest, text);
    EXPECT_EQ(std::string(text, sizeof text), expectedKey(data)) << size;
    EXPECT_EQ(stream.hexDigest(), expectedKey(data)) << size; // asking twice gives the same
  }
}

TEST(HashingStreamTest, ChunkedWritesGiveTheOneShotDigests) {
  std::string data = randomBytes(200000, 7);
  // None of the smaller chunks but 64 divides 200000, so most runs end in a short write: chunks of
  // 7 leave 3 bytes and chunks of 65536 leave 3392. substr clamps that last piece.
  for (size_t chunk : {1, 7, 64, 4096, 65536, 200000}) {
    raw_xxh3_128_ostream wide;
    raw_xxh3_64_ostream narrow;
    for (size_t at = 0; at < data.size(); at += chunk) {
      wide << llvm::StringRef(data).substr(at, chunk);
      narrow << llvm::StringRef(data).substr(at, chunk);
    }
    // No flush comes first, so the digest itself must cover bytes still waiting in a buffer.
    EXPECT_EQ(wide.hexDigest(), expectedKey(data)) << chunk;
    EXPECT_EQ(narrow.digest(), XXH3_64bits(data.data(), data.size())) << chunk;
    // The reported position stays at 0 even after 200000 bytes have been hashed.
    EXPECT_EQ(wide.tell(), 0u);
  }
  raw_xxh3_64_ostream empty;
  EXPECT_EQ(empty.digest(), XXH3_64bits(nullptr, 0));
  EXPECT_EQ(alignof(raw_xxh3_128_ostream), 64u);
}

// Counts destructions in the test's own counter. It keeps a reference, so the counter must be
// declared before the device and the handles, which are then destroyed first.
class CachedModule final : public ModuleFunction {
public:
  CachedModule(llvm::StringRef name, std::atomic<int> &unloaded) : ModuleFunction(name), unloaded(unloaded) {}
  ~CachedModule() override { unloaded.fetch_add(1); }
  std::atomic<int> &unloaded;
};

// The last three fields are fixed, so keys made here differ only by module key and function name.
ModuleCacheKey keyFor(llvm::StringRef moduleName, llvm::StringRef binary, llvm::StringRef function) {
  return {makeModuleCacheKey(moduleName, binary), function.str(), "line-tables", 0, 2};
}

TEST(ModuleCache, SameBinaryUnderTwoFunctionsIsTwoEntries) {
  std::atomic<int> unloaded{0};
  {
    // The inner scope ends before the counter is read. Locals go in reverse order: the handles
    // first, then the device with the cache's references.
    RCRef<Device> device = RCRef<Device>::adopt(new FakeDevice());
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one.
    ModuleCacheKey first = keyFor("",
                                  "\x7f"
                                  "ELF",
                                  "kernelA");
    ModuleCacheKey second = keyFor("",
                                   "\x7f"
                                   "ELF",
                                   "kernelB");
    // With no name, equal bytes give equal module keys, so only the function name separates the
    // two entries.
    EXPECT_EQ(first.moduleKey, second.moduleKey);
    EXPECT_FALSE(device->lookupModule(first));

    RCRef<ModuleFunction> a =
        device->insertModule(first, RCRef<ModuleFunction>::adopt(new CachedModule("kernelA", unloaded)));
    RCRef<ModuleFunction> b =
        device->insertModule(second, RCRef<ModuleFunction>::adopt(new CachedModule("kernelB", unloaded)));
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(device->lookupModule(first).get(), a.get());
    EXPECT_EQ(device->lookupModule(second)->functionName(), "kernelB");
    EXPECT_EQ(a->refCount(), 2); // the cache and this handle
  }
  EXPECT_EQ(unloaded.load(), 2); // the device's destruction empties its cache
}

TEST(ModuleCache, SecondLoaderGetsTheFirstModule) {
  std::atomic<int> unloaded{0};
  RCRef<Device> device = RCRef<Device>::adopt(new FakeDevice());
  // Both carry the name "shared", so the differing binaries do not make the keys differ.
  ModuleCacheKey first = keyFor("shared", "binary one", "k");
  ModuleCacheKey second = keyFor("shared", "binary two", "k");
  EXPECT_EQ(first, second);
  RCRef<ModuleFunction> kept =
      device->insertModule(first, RCRef<ModuleFunction>::adopt(new CachedModule("k", unloaded)));
  RCRef<ModuleFunction> offered = RCRef<ModuleFunction>::adopt(new CachedModule("k", unloaded));
  // The handle is passed by copy and keeps its own reference, so the rejected module lives until
  // the reset below.
  RCRef<ModuleFunction> got = device->insertModule(second, offered);
  EXPECT_EQ(got.get(), kept.get());
  offered.reset();
  EXPECT_EQ(unloaded.load(), 1); // the offered module went with its last reference

  // Clearing drops the cache's reference only; kept and got still share the first module, which
  // goes when both are reset.
  device->clearModuleCache();
  EXPECT_FALSE(device->lookupModule(first));
  EXPECT_EQ(unloaded.load(), 1); // still held here
  kept.reset();
  got.reset();
  EXPECT_EQ(unloaded.load(), 2);
}

// Each variant changes one field of the base key, so a field left out of the comparison would make
// its lookup succeed wrongly.
TEST(ModuleCache, EveryFieldOfTheKeyCounts) {
  ModuleCacheKey base{"m", "f", "full", 0, 1};
  ModuleCacheKey variants[] = {{"m2", "f", "full", 0, 1},
                               {"m", "g", "full", 0, 1},
                               {"m", "f", "", 0, 1},
                               {"m", "f", "full", 1, 1},
                               {"m", "f", "full", 0, 2}};
  std::atomic<int> unloaded{0};
  RCRef<Device> device = RCRef<Device>::adopt(new FakeDevice());
  (void)device->insertModule(base, RCRef<ModuleFunction>::adopt(new CachedModule("f", unloaded)));
  for (const ModuleCacheKey &variant : variants) {
    EXPECT_NE(variant, base);
    EXPECT_FALSE(device->lookupModule(variant));
  }
  EXPECT_TRUE(device->lookupModule(base));
}

TEST(ModuleCache, ALookupByReferenceFindsTheEntryOfEqualFields) {
  std::atomic<int> unloaded{0};
  RCRef<Device> device = RCRef<Device>::adopt(new FakeDevice());
  ModuleCacheKey stored = keyFor("", "a binary", "kernel");
  RCRef<ModuleFunction> module =
      device->insertModule(stored, RCRef<ModuleFunction>::adopt(new CachedModule("kernel", unloaded)));
  // Equal text in other storage.
  std::string moduleKey = stored.moduleKey, function = "kernel", level = "line-tables";
  ModuleCacheKeyRef same{moduleKey, function, level, 0, 2};
  // An owned key and a reference with equal fields must hash alike, or a hash table filled with
  // one and searched with the other would miss.
  EXPECT_EQ(ModuleCacheKeyHash()(same), ModuleCacheKeyHash()(stored));
  EXPECT_EQ(device->lookupModule(same).get(), module.get());
  ModuleKeyText text("", "a binary");
  // The temporary key refers to the characters of text, which outlives the call.
  EXPECT_EQ(device->lookupModule(ModuleCacheKeyRef{text.str(), "kernel", "line-tables", 0, 2}).get(), module.get());
  ModuleCacheKeyRef variants[] = {{"other", function, level, 0, 2},
                                  {moduleKey, "kernel2", level, 0, 2},
                                  {moduleKey, function, "full", 0, 2},
                                  {moduleKey, function, level, 1, 2},
                                  {moduleKey, function, level, 0, 3}};
  for (const ModuleCacheKeyRef &variant : variants)
    EXPECT_FALSE(device->lookupModule(variant));
  // An owned key made from a reference is the same key.
  EXPECT_EQ(ModuleCacheKey(same), stored);
}

TEST(ModuleCache, ConcurrentLoadersEndWithOneModule) {
  std::atomic<int> unloaded{0};
  RCRef<Device> device = RCRef<Device>::adopt(new FakeDevice());
  ModuleCacheKey key = keyFor("", "same binary", "k");
  std::vector<ModuleFunction *> results(8);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates.
  std::vector<RCRef<ModuleFunction>> held(8);
  // The index is captured by value because the loop goes on changing t while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back(
        [&, t] { held[t] = device->insertModule(key, RCRef<ModuleFunction>::adopt(new CachedModule("k", unloaded))); });
  // Joining makes the threads' writes to held visible here.
  for (std::thread &t : threads)
    t.join();
  for (int t = 1; t < 8; ++t)
    EXPECT_EQ(held[t].get(), held[0].get());
  // Eight modules were made and one was kept; each losing thread's module is gone by the time its
  // thread is joined.
  EXPECT_EQ(unloaded.load(), 7);
}

} // namespace
