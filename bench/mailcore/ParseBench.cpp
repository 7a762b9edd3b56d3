// Parses 10,000 mixed messages with MessageParser and with GMime alone, and prints the time ratio.
//
//   mailcore_parse_bench [messages]
//
// "header+tree" is the parser with its header and part tree; "parse" is what the store does for every
// received message: the parser, its header and its attachment list; "parse+render" adds the HTML and plain-text renderings. The GMime baseline builds
// the same message tree with nothing read from it. Goal: parse / GMime <= 1.3.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mailcore/MailCore.h"
#include "mailcore/MixedMail.h"

using namespace mailcore;

namespace {

void gmimeParse(const std::string& raw) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message != nullptr) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
}

enum class Depth { HeaderOnly, Attachments, Renderings };

size_t mailcoreParse(const std::string& raw, Depth depth) {
  AutoreleasePool pool;
  MessageParser* parser = MessageParser::messageParserWithData(Data::dataWithBytes(raw.data(), static_cast<unsigned int>(raw.size())));
  size_t seen = parser->header()->subject() != nullptr ? 1 : 0;
  if (depth != Depth::HeaderOnly) seen += parser->attachments()->count();
  if (depth == Depth::Renderings) seen += parser->htmlRendering()->utf8().size() + parser->plainTextBodyRendering()->utf8().size();
  return seen;
}

double secondsFor(const std::vector<std::string>& messages, const std::function<void(const std::string&)>& work) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& raw : messages) work(raw);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  g_mime_init();
  std::vector<std::string> messages;
  {
    AutoreleasePool pool;
    messages = mixedmail::mixedMessages(count, MAILCORE_CORPUS_DIR);
  }
  size_t bytes = 0;
  for (const std::string& raw : messages) bytes += raw.size();

  // The machine is shared: the variants run interleaved, round after round, and each keeps its best.
  size_t sink = 0;
  const std::vector<std::function<void(const std::string&)>> variants = {
      gmimeParse,
      [&](const std::string& raw) { sink += mailcoreParse(raw, Depth::HeaderOnly); },
      [&](const std::string& raw) { sink += mailcoreParse(raw, Depth::Attachments); },
      [&](const std::string& raw) { sink += mailcoreParse(raw, Depth::Renderings); },
  };
  std::vector<double> best(variants.size(), 1e9);
  for (int round = 0; round < 7; ++round) {
    for (size_t i = 0; i < variants.size(); ++i) best[i] = std::min(best[i], secondsFor(messages, variants[i]));
  }
  benchmark::DoNotOptimize(sink);
  const double gmime = best[0], tree = best[1], parse = best[2], rendered = best[3];

  const double megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("messages: %zu (%.1f MB)\n", messages.size(), megabytes);
  std::printf("GMime bare parse:      %.3f s  %8.0f msg/s  %6.1f MB/s\n", gmime, messages.size() / gmime, megabytes / gmime);
  std::printf("mailcore header+tree:  %.3f s  %8.0f msg/s  %6.1f MB/s  ratio %.2f\n", tree, messages.size() / tree,
              megabytes / tree, tree / gmime);
  std::printf("mailcore parse:        %.3f s  %8.0f msg/s  %6.1f MB/s  ratio %.2f\n", parse, messages.size() / parse,
              megabytes / parse, parse / gmime);
  std::printf("mailcore parse+render: %.3f s  %8.0f msg/s  %6.1f MB/s  ratio %.2f\n", rendered,
              messages.size() / rendered, megabytes / rendered, rendered / gmime);
  return 0;
}
