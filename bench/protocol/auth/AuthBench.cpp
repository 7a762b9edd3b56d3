// The authentication library's file-signature check against the raw SM3 floor of the same file, and
// the enhanced authentication's XAUTH + XRESP exchange (mode 4) against the verifier in process.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "ferrix/AuthServer.h"
#include "ferrix/KeyServer.h"
#include "ferrix/ferrix.h"
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthReply.h"
#include "protocol/auth/AuthResponse.h"
#include "protocol/auth/plimoauth.h"
#include "runtime/BuiltinKeys.h"
#include "zolpex/zolpex.h"

namespace {

// 100 << 20 = 104,857,600 bytes, exactly 100 pieces of 1 MiB, so the writer's loop leaves no
// remainder.
constexpr std::size_t kFileSize = 100u << 20;

struct Files {
  std::string folder;
  std::string data;
  std::string signature;
  std::string publicKey;
};

// Output is discarded; true only when the shell exits with status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Returns an empty string when the file cannot be opened.
std::string readAll(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
  }
  return text;
}

// A 100 MB file written piece by piece, its SM3 digest signed by the openssl program.
const Files& files() {
  // A function-local static, so the file, key and signature are made once on first use and shared
  // by the file benchmarks.
  static const Files made = [] {
    Files f;
    // mkdtemp rewrites the XXXXXX in place, which needs a writable array rather than a string
    // literal.
    char pattern[] = "/tmp/plimo-authbench-XXXXXX";
    f.folder = ::mkdtemp(pattern);
    f.data = f.folder + "/data";
    f.signature = f.folder + "/sig";
    if (FILE* file = std::fopen(f.data.c_str(), "wb")) {
      std::vector<unsigned char> piece(1 << 20);
      for (std::size_t i = 0; i < kFileSize / piece.size(); ++i) {
        // Deterministic content: byte j of piece i is (i * 31 + j * 7) mod 256, so piece 1, byte 2
        // holds 31 + 14 = 45.
        for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<unsigned char>(i * 31 + j * 7);
        std::fwrite(piece.data(), 1, piece.size(), file);
      }
      std::fclose(file);
    }
    const std::string key = f.folder + "/key.pem";
    // The results of these commands are not checked; a failed step shows up later as the signature
    // not verifying.
    run("openssl genpkey -algorithm SM2 -out " + key);
    run("openssl pkey -in " + key + " -pubout -outform DER -out " + f.folder + "/pub.der");
    run("openssl dgst -sm3 -binary -out " + f.folder + "/digest " + f.data);
    run("openssl pkeyutl -sign -inkey " + key + " -in " + f.folder + "/digest -out " + f.signature);
    f.publicKey = readAll(f.folder + "/pub.der");
    return f;
  }();
  return made;
}

void Sm2VerifyLite100MB(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    if (!sm2VerifyLite(f.data.c_str(), reinterpret_cast<const unsigned char*>(f.publicKey.data()),
                       static_cast<int>(f.publicKey.size()), f.signature.c_str())) {
      state.SkipWithError("the signature does not verify");
      break;
    }
  }
  // Bytes per iteration times iterations gives the throughput the framework reports.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The floor: zolpex's SM3 over the same file, read in large pieces.
void ZolpexSm3File100MB(benchmark::State& state) {
  const Files& f = files();
  // The read buffer is allocated once, outside the timed loop.
  std::vector<unsigned char> piece(1 << 20);
  for (auto _ : state) {
    FILE* file = std::fopen(f.data.c_str(), "rb");
    ZolpexHash* hash = nullptr;
    GMCryptGenHash(&hash, ZOLPEX_ALG_SM3, 0);
    GMCryptHashInit(hash);
    std::size_t got;
    while ((got = std::fread(piece.data(), 1, piece.size(), file)) > 0) {
      GMCryptHashUpdate(hash, piece.data(), static_cast<unsigned>(got));
    }
    // An SM3 digest is 32 bytes.
    unsigned char digest[32];
    unsigned int length = sizeof digest;
    GMCryptHashFinal(hash, digest, &length);
    GMCryptDestroyHash(hash);
    std::fclose(file);
    // Keeps the compiler from dropping the hash work whose result is otherwise unused.
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// An engine with one enrolled identity, the key server and its verifier, all in process.
struct Exchange {
  std::string folder;
  std::unique_ptr<ferrix::KeyServer> keys;
  std::unique_ptr<ferrix::AuthVerifier> verifier;
  int engine = 0;
  std::string clientId;
  std::string digest;
  bool ready = false;
};

constexpr const char* kUser = "bench@example.test";

Exchange& exchange() {
  // Built once on first use; any early return leaves ready false, which XauthXrespMode4 turns into
  // a skipped benchmark.
  static Exchange e = [] {
    Exchange made;
    char pattern[] = "/tmp/plimo-authbench-XXXXXX";
    made.folder = ::mkdtemp(pattern);
    ferrix::KeyServerOptions options;
    options.folder = made.folder + "/server";
    made.keys = std::make_unique<ferrix::KeyServer>(options);
    std::string error;
    if (!made.keys->start(error)) return made;
    SetGlobalAttribute(FERRIX_ATTR_KEY_FOLDER, (made.folder + "/ibc").c_str());
    SetGlobalAttribute(FERRIX_ATTR_KEY_SERVER, made.keys->address().c_str());
    CreateFerrix(&made.engine);
    // Both calls signal success with 1; activation uses the code the key server recorded for
    // kUser.
    if (RegisterMailIdEx(made.engine, kUser, "bench-pin", "req") != 1 ||
        ActiveIdentityAndDownloadEx(made.engine, kUser, "bench-pin", made.keys->lastCode(kUser).c_str(), 1) != 1) {
      return made;
    }
    made.verifier = std::make_unique<ferrix::AuthVerifier>(*made.keys, BuiltinKeys::getInstance().bindKey(),
                                                           "authserver@keyserver.local");
    made.clientId = plimoauth::makeClientId(kUser);
    ferrix::AuthVerifier::Conversation bind;
    // The device is bound once; the exchange below proves it again and again.
    const std::string bound = made.verifier->handle(
        bind, std::string("XBIND ") + kUser + " bench-pin " + made.clientId + " " + plimoauth::bindHmac(made.clientId));
    // The same bindHmac value sent with XBIND, reused as the digest in every XAUTH.
    made.digest = plimoauth::bindHmac(made.clientId);
    // rfind with position 0 only tests whether the reply starts with +OK.
    made.ready = bound.rfind("+OK", 0) == 0;
    return made;
  }();
  return e;
}

// Each iteration starts a fresh conversation: XAUTH yields a challenge, the response is computed
// from it, and XRESP must answer +OK.
void XauthXrespMode4(benchmark::State& state) {
  Exchange& e = exchange();
  if (!e.ready) {
    state.SkipWithError("the exchange could not be set up");
    return;
  }
  // The engine wrapper is built once, outside the timed loop.
  const plimoauth::AuthEngine engine(e.engine);
  for (auto _ : state) {
    ferrix::AuthVerifier::Conversation conversation;
    const std::string challenge = e.verifier->handle(conversation, std::string("XAUTH ") + kUser + " " + e.digest);
    const std::string answer = plimoauth::computeResponse(plimoauth::getChallenge(challenge), kUser,
                                                          plimoauth::getResponseMode(challenge), e.clientId, engine);
    if (e.verifier->handle(conversation, "XRESP " + answer).rfind("+OK", 0) != 0) {
      state.SkipWithError("the answer was refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Three repetitions with aggregates only; the reporter's median feeds the ratios printed in main.
BENCHMARK(Sm2VerifyLite100MB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(ZolpexSm3File100MB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(XauthXrespMode4)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// On Linux ru_maxrss is the peak resident set in kilobytes.
long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("sm2VerifyLite / zolpex SM3 of the same 100 MB file", "Sm2VerifyLite100MB",
                      "ZolpexSm3File100MB", 1.1);
  // The unit is microseconds, so 1e6 / median gives exchanges per second, for example 250 us gives
  // 4000; nothing is printed unless the median is positive.
  const double exchangeMicroseconds = reporter.median("XauthXrespMode4");
  if (exchangeMicroseconds > 0) {
    std::printf("XAUTH + XRESP (mode 4) against the verifier: %.0f per second\n", 1e6 / exchangeMicroseconds);
  }
  // The file is digested piece by piece: the peak stays far below the file's 100 MB.
  std::printf("peak resident memory: %ld kB (file %zu kB)\n", peakKilobytes(), kFileSize / 1024);
  // The key server is stopped before its folder is removed.
  if (exchange().keys) exchange().keys->stop();
  // Calling files() and exchange() here builds them if no benchmark that ran had done so, and then
  // the folders are removed.
  run("rm -rf " + files().folder + " " + exchange().folder);
  benchmark::Shutdown();
  return 0;
}
