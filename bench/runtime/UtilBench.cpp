// html2text and the text cipher over 1 MB inputs.

#include <benchmark/benchmark.h>

#include <string>

#include "runtime/CryptUtil.h"
#include "runtime/StrUtil.h"

namespace {

// One mebibyte, 1,048,576 bytes; the generators below stop at the first append that reaches it, so
// their inputs run slightly over.
constexpr std::size_t kMegabyte = 1 << 20;

// Repeats one CSS rule inside a single open style element until the text reaches size, then closes
// it. The body holds only the word hello, so nearly all the input is style content.
std::string styleBlock(std::size_t size) {
  std::string html = "<html><head><style>";
  while (html.size() < size) html += ".c { margin: 0 auto; } /* x */\n";
  return html + "</style></head><body>hello</body></html>";
}

// Each pass appends one paragraph with entities, bold text and CRLF line ends, plus a comment, a
// data-URI image and a link. Passes continue until the body reaches a megabyte.
std::string ordinaryMail() {
  std::string html = "<html><body>";
  while (html.size() < kMegabyte) {
    html += "<p class=\"m\">Dear reader,&nbsp;the <b>quarterly</b> figures &lt;draft&gt; are attached.</p>\r\n"
            "<!-- tracking --><div><img src=\"data:image/png;base64,iVBORw0KGgo=\"><a href=\"x\">link</a></div>\r\n";
  }
  return html + "</body></html>";
}

// A body of nothing but empty inline images: each one is removed.
std::string inlineImages(std::size_t size) {
  std::string html;
  while (html.size() < size) html += "<img src=\"data:>";
  return html;
}

// The repeated chunk contains no '>', so every tag, comment and character reference in the input
// is left open to the end of the text.
std::string unclosedTags() {
  std::string html;
  while (html.size() < kMegabyte) html += "<style <script <!-- &#x &#y <a ";
  return html;
}

// The input is copied inside the timed loop, so each run converts the same untouched text; the
// copy's cost counts in the time.
void runHtml2Text(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    std::string text = input;
    StrUtil::html2text(text);
    benchmark::DoNotOptimize(text);
  }
  // Bytes are iterations times the input size, so the report shows throughput that can be compared
  // across the three sizes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_Html2TextStyleBlock(benchmark::State& state) {
  // range(0) is the size given by Arg at registration.
  runHtml2Text(state, styleBlock(static_cast<std::size_t>(state.range(0))));
}
void BM_Html2TextOrdinaryMail(benchmark::State& state) { runHtml2Text(state, ordinaryMail()); }
void BM_Html2TextUnclosedTags(benchmark::State& state) { runHtml2Text(state, unclosedTags()); }
void BM_Html2TextInlineImages(benchmark::State& state) {
  runHtml2Text(state, inlineImages(static_cast<std::size_t>(state.range(0))));
}

std::string megabyteText() {
  std::string text;
  while (text.size() < kMegabyte) text += "The quick brown fox jumps over the lazy dog 0123456789. ";
  // Trims the last sentence so the text is exactly kMegabyte bytes.
  text.resize(kMegabyte);
  return text;
}

void BM_TextCipherEncrypt(benchmark::State& state) {
  const std::string text = megabyteText();
  for (auto _ : state) benchmark::DoNotOptimize(CryptUtil::aesEncryptToBase64(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TextCipherDecrypt(benchmark::State& state) {
  // Encrypted once, outside the loop, so only decryption is timed; text is reused as the output on
  // every call.
  const std::string stored = CryptUtil::aesEncryptToBase64(megabyteText());
  std::string text;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CryptUtil::aesDecryptFromBase64(stored, text));
  }
  // Throughput counts the clear megabyte, not the longer encoded ciphertext.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMegabyte));
}

}  // namespace

// Three sizes of one input show that the time grows linearly.
BENCHMARK(BM_Html2TextStyleBlock)->Arg(kMegabyte / 4)->Arg(kMegabyte)->Arg(kMegabyte * 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Html2TextOrdinaryMail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Html2TextUnclosedTags)->Unit(benchmark::kMillisecond);
// The same three sizes as the style-block case: a quarter, one and four mebibytes.
BENCHMARK(BM_Html2TextInlineImages)->Arg(kMegabyte / 4)->Arg(kMegabyte)->Arg(kMegabyte * 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextCipherEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextCipherDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
