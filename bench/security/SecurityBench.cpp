// The security bridge on 1 MB: a protected mail (encrypt+sign, decrypt+verify) against the same SM4,
// SM3 and SM2 work on the same bytes without MIME or files (goal: at most 1.5), and a mail file
// (write, read) against SECryptEncrypt/SECryptDecrypt with plain file I/O, synced as the bridge
// syncs (goal: at most 1.2). Prints each ratio of medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineWorld.h"
#include "RatioReporter.h"
#include "ferrix/KeyServer.h"
#include "ferrix/SmCrypto.h"
#include "ferrix/ferrix.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"

namespace {

// One mebibyte, the body size shared by every case on both sides of each ratio.
constexpr std::size_t kSize = 1 << 20;
constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";

// Appends numbered CRLF lines until kSize is reached, then cuts the last line so the body is
// exactly kSize bytes. The 100 extra reserved bytes hold that last line's overrun without a
// reallocation.
std::string bodyText() {
  std::string body;
  body.reserve(kSize + 100);
  for (std::size_t i = 0; body.size() < kSize; ++i) body += "line " + std::to_string(i) + " of a long mail body\r\n";
  body.resize(kSize);
  return body;
}

// One engine, key server and working folder for the whole run.
struct World : benchsupport::EngineWorld {
  // source and sourceBytes are the same message, on disk and in memory; the mail side reads the
  // file and the raw side the bytes.
  std::string source;     // the source message file
  std::string sourceBytes;
  // Read back from protected.eml, so decryption is timed in memory without file reading.
  std::string protectedMail;
  std::string storeKey;   // a clear local-store key for the raw floor

  // Builds the world before any timing. Both identities are enrolled with pin- passwords, and
  // Alice gets a local-store key entry before init_engine. The message and its protected copy are
  // then written once.
  World() : EngineWorld("/tmp/plimo-bench-XXXXXX", PLIMO_CONFIG_DIR) {
    for (const char* identity : {kAlice, kBob}) enrol(identity, std::string("pin-") + identity);
    SecurityTool::setKeyEntry(kAlice, std::string("pin-") + kAlice, SecurityTool::newLocalStoreKey(kAlice));
    SecurityTool::init_engine();
    sourceBytes = "From: Alice <alice@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: bench\r\n"
                  "Date: Mon, 14 Dec 2026 10:00:00 +0800\r\nMessage-ID: <bench@example.test>\r\n\r\n" + bodyText();
    source = root + "/source.eml";
    FileUtil::writeFileAtomic(source, sourceBytes);
    // The same arguments as MailEncryptSign, so the mail decrypted later has the same shape as the
    // one timed there. 1 is the success code.
    if (SecurityTool::encryMailFile(source, root + "/protected.eml", 11, kAlice) != 1) {
      throw std::runtime_error("encryMailFile");
    }
    FileUtil::readWholeFile(root + "/protected.eml", protectedMail);
    // A fixed key passed straight to SECryptEncrypt and SECryptDecrypt by the raw file floor, with
    // no key entry lookup.
    storeKey = "S0000000-0000-4000-8000-000000000001-S0000000-0000-4000-8000-000000000002";
  }
};

// Built on the first call and never deleted, so no destructor runs at exit. main calls it before
// the benchmarks, so set-up is not timed.
World& world() {
  static World* instance = new World();
  return *instance;
}

// SM2 keys for the floor: the same curve work as the identities' keys.
struct RawKeys {
  // Fixed scalars give the same three keys on every run.
  ferrix::Pkey signer = ferrix::sm2KeyFromScalar(ferrix::Bytes(32, 0x11));
  ferrix::Pkey sender = ferrix::sm2KeyFromScalar(ferrix::Bytes(32, 0x22));
  ferrix::Pkey recipient = ferrix::sm2KeyFromScalar(ferrix::Bytes(32, 0x33));
};

RawKeys& rawKeys() {
  static RawKeys* keys = new RawKeys();
  return *keys;
}

const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Sizes the output for the data plus FERRIX_STORE_OVERHEAD. size is passed by address, and the
// call's result code is returned.
int rawSeal(const std::string& key, const std::string& data, std::vector<unsigned char>& out) {
  out.resize(data.size() + FERRIX_STORE_OVERHEAD);
  unsigned int size = static_cast<unsigned int>(out.size());
  return SECryptEncrypt(FERRIX_ALGORITHM_SM4_STORE, key.data(), static_cast<unsigned>(key.size()), out.data(), &size,
                        bytesOf(data), static_cast<unsigned>(data.size()));
}

// The output is sized to the sealed length, which is at least the clear length, so the clear bytes
// fit.
int rawOpen(const std::string& key, const unsigned char* data, std::size_t length, std::vector<unsigned char>& out) {
  out.resize(length);
  unsigned int size = static_cast<unsigned int>(out.size());
  return SECryptDecrypt(FERRIX_ALGORITHM_SM4_STORE, key.data(), static_cast<unsigned>(key.size()), out.data(), &size,
                        data, static_cast<unsigned>(length));
}

// Writes the same target on every iteration, so each pass overwrites the previous output.
void MailEncryptSign(benchmark::State& state) {
  World& w = world();
  const std::string target = w.root + "/bench-out.eml";
  for (auto _ : state) {
    if (SecurityTool::encryMailFile(w.source, target, 11, kAlice) != 1) state.SkipWithError("encryMailFile");
  }
}

// Each iteration does what a protected mail needs for two parties: one signature over the whole
// source and the 32-byte content key wrapped for sender and recipient. The source is then sealed
// with that key. No MIME or files are involved.
void RawEncryptSign(benchmark::State& state) {
  World& w = world();
  RawKeys& keys = rawKeys();
  const std::string contentKey(32, 'k');
  std::vector<unsigned char> sealed;
  for (auto _ : state) {
    ferrix::Bytes signature;
    ferrix::Bytes wrappedSender;
    ferrix::Bytes wrappedRecipient;
    ferrix::sm2Sign(keys.signer.get(), "ALICE@EXAMPLE.TEST", bytesOf(w.sourceBytes), w.sourceBytes.size(), signature);
    ferrix::sm2Encrypt(keys.sender.get(), bytesOf(contentKey), contentKey.size(), wrappedSender);
    ferrix::sm2Encrypt(keys.recipient.get(), bytesOf(contentKey), contentKey.size(), wrappedRecipient);
    rawSeal(contentKey, w.sourceBytes, sealed);
    benchmark::DoNotOptimize(sealed.data());
  }
}

void MailDecryptVerify(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    EngineBuffer out;
    if (SecurityTool::decryMailMemNoCopy(w.protectedMail.data(), w.protectedMail.size(), out, kAlice) != 1) {
      state.SkipWithError("decryMailMemNoCopy");
    }
  }
}

// Signing, wrapping and sealing happen once before the loop. The loop times only unwrapping,
// opening and verifying.
void RawDecryptVerify(benchmark::State& state) {
  World& w = world();
  RawKeys& keys = rawKeys();
  const std::string contentKey(32, 'k');
  std::vector<unsigned char> sealed;
  rawSeal(contentKey, w.sourceBytes, sealed);
  ferrix::Bytes signature;
  ferrix::Bytes wrapped;
  ferrix::sm2Sign(keys.signer.get(), "ALICE@EXAMPLE.TEST", bytesOf(w.sourceBytes), w.sourceBytes.size(), signature);
  ferrix::sm2Encrypt(keys.sender.get(), bytesOf(contentKey), contentKey.size(), wrapped);
  std::vector<unsigned char> clear;
  for (auto _ : state) {
    ferrix::Bytes opened;
    // The key was wrapped to the sender key above, so it is unwrapped with the same key pair.
    ferrix::sm2Decrypt(keys.sender.get(), wrapped.data(), wrapped.size(), opened);
    rawOpen(contentKey, sealed.data(), sealed.size(), clear);
    // clear is sized to the sealed length, so the source length limits the verify to the message
    // bytes.
    const bool valid = ferrix::sm2Verify(keys.signer.get(), "ALICE@EXAMPLE.TEST", clear.data(),
                                         w.sourceBytes.size(), signature.data(), signature.size());
    benchmark::DoNotOptimize(valid);
  }
}

// Each iteration encrypts the message into the same store file through the bridge.
void MailFileWrite(benchmark::State& state) {
  World& w = world();
  const std::string file = w.root + "/store.eml";
  for (auto _ : state) {
    if (SecurityTool::SM4CryptEncryptToFile(w.sourceBytes.data(), w.sourceBytes.size(), kAlice, file) != 1) {
      state.SkipWithError("SM4CryptEncryptToFile");
    }
  }
}

// Writes to a temporary name, fsyncs, then renames over the target. The floor therefore pays one
// disk sync and one rename per write.
void RawFileWrite(benchmark::State& state) {
  World& w = world();
  const std::string file = w.root + "/raw.eml";
  const std::string temporary = file + ".tmp";
  std::vector<unsigned char> sealed;
  for (auto _ : state) {
    rawSeal(w.storeKey, w.sourceBytes, sealed);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, sealed.data(), sealed.size()) != static_cast<ssize_t>(sealed.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), file.c_str());
  }
}

// The store file is written once before the loop; each iteration decrypts it into a fresh string.
void MailFileRead(benchmark::State& state) {
  World& w = world();
  const std::string file = w.root + "/store.eml";
  SecurityTool::SM4CryptEncryptToFile(w.sourceBytes.data(), w.sourceBytes.size(), kAlice, file);
  for (auto _ : state) {
    std::string clear;
    if (SecurityTool::SM4CryptDecryptFile(kAlice, file, clear) != 1) state.SkipWithError("SM4CryptDecryptFile");
    benchmark::DoNotOptimize(clear.data());
  }
}

// The sealed file is written once. disk has exactly the file's length, so one read of that size
// fetches it whole.
void RawFileRead(benchmark::State& state) {
  World& w = world();
  const std::string file = w.root + "/raw.eml";
  std::vector<unsigned char> sealed;
  rawSeal(w.storeKey, w.sourceBytes, sealed);
  FileUtil::writeFile(file, sealed.data(), sealed.size());
  std::vector<unsigned char> disk(sealed.size());
  std::vector<unsigned char> clear;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (::read(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) state.SkipWithError("read");
    ::close(fd);
    rawOpen(w.storeKey, disk.data(), disk.size(), clear);
    benchmark::DoNotOptimize(clear.data());
  }
}

// Five repetitions with aggregates only; the reporter takes the medians its ratios are built from.
#define SECURITY_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
SECURITY_BENCH(MailEncryptSign);
SECURITY_BENCH(RawEncryptSign);
SECURITY_BENCH(MailDecryptVerify);
SECURITY_BENCH(RawDecryptVerify);
SECURITY_BENCH(MailFileWrite);
SECURITY_BENCH(RawFileWrite);
SECURITY_BENCH(MailFileRead);
SECURITY_BENCH(RawFileRead);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Built before the run so its set-up time falls outside every benchmark.
  world();
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Arguments are the label, numerator, denominator and goal.
  reporter.printRatio("mail encrypt+sign / raw floor on 1 MB", "MailEncryptSign", "RawEncryptSign", 1.5);
  reporter.printRatio("mail decrypt+verify / raw floor on 1 MB", "MailDecryptVerify", "RawDecryptVerify", 1.5);
  reporter.printRatio("mail file write / raw floor on 1 MB", "MailFileWrite", "RawFileWrite", 1.2);
  reporter.printRatio("mail file read / raw floor on 1 MB", "MailFileRead", "RawFileRead", 1.2);
  // The key server stops before the working folder it may use is deleted.
  world().server->stop();
  FileUtil::deleteDirectory(world().root);
  benchmark::Shutdown();
  return 0;
}
