// SECryptEncrypt on 1 MB buffers against plain OpenSSL SM4-CTR on the same data; prints the ratio
// of their times per buffer (goal: at most 1.2).
#include "ferrix/ferrix.h"

#include <benchmark/benchmark.h>

#include "RatioReporter.h"
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Both benchmarks use this size for their input and for the bytes they report as processed.
constexpr std::size_t kSize = 1 << 20;
const std::string kKey = "S0000000-0000-4000-8000-000000000001-S0000000-0000-4000-8000-000000000002";

// Each byte is (i * 7 + 3) cut to 8 bits, so the pattern repeats every 256 bytes (i = 1 gives 10,
// i = 37 gives 262, stored as 6), and both benchmarks encrypt the same bytes.
std::vector<unsigned char> clearData() {
  std::vector<unsigned char> data(kSize);
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  return data;
}

void SECryptEncrypt1MB(benchmark::State& state) {
  const auto clear = clearData();
  std::vector<unsigned char> out(kSize * 3 / 2 + 32);
  for (auto _ : state) {
    // The size is set again before every call because SECryptEncrypt receives it through a
    // pointer.
    unsigned int size = static_cast<unsigned int>(out.size());
    // Any result other than 1 ends the run with an error instead of timing a failed call.
    if (SECryptEncrypt(FERRIX_ALGORITHM_SM4_STORE, kKey.data(), static_cast<unsigned int>(kKey.size()), out.data(),
                       &size, clear.data(), static_cast<unsigned int>(clear.size())) != 1) {
      state.SkipWithError("SECryptEncrypt failed");
      break;
    }
    // Keeps the output in use so the encryption is not optimized away.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void PlainSm4Ctr1MB(benchmark::State& state) {
  const auto clear = clearData();
  std::vector<unsigned char> out(kSize);
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const unsigned char iv[16] = {};
  for (auto _ : state) {
    // The context is created and freed inside the loop, so its setup is part of every timed
    // iteration.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &written, clear.data(), static_cast<int>(clear.size()));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Five repetitions with only the aggregates reported; main reads their medians by these names.
BENCHMARK(SECryptEncrypt1MB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(PlainSm4Ctr1MB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double engine = reporter.median("SECryptEncrypt1MB");
  const double plain = reporter.median("PlainSm4Ctr1MB");
  // The ratio is printed only when both medians are above zero, which keeps the division defined;
  // 1200 µs against 1000 µs prints 1.200, within the goal.
  if (engine > 0 && plain > 0) {
    std::printf("SECryptEncrypt / plain SM4-CTR on 1 MB: %.3f (goal <= 1.2)\n", engine / plain);
  }
  benchmark::Shutdown();
  return 0;
}
