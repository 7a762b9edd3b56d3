// Reads messages whose header block is 0.25, 0.5 and 0.98 MB (within the 1 MiB the reader takes) and
// 1, 2, 4 and 8 MB (and optionally one larger size), in three shapes: many fields with different
// names, one long folded field, a long To list. Each is read as a fetched header
// (MessageHeader::headerWithData) and as a whole message (MessageParser), and timed against a raw
// floor: a pass that finds every line end of the same bytes.
//
//   mailcore_header_bench [extra size in MB, e.g. 50]
//
// Goals, for every shape and reader: linear reading, the time per MB at 0.98 MB at most 1.5x that
// at 0.25 MB; the bound, the time at 8 MB at most 1.5x that at 0.98 MB (past the bound only the
// copies of the bytes grow; the larger size shows them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mailcore/MailCore.h"

using namespace mailcore;

namespace {

using Clock = std::chrono::steady_clock;

// The best of three runs: the machine may be busy with other work.
double msOf(const std::function<void()>& run) {
  double best = 1e12;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

constexpr std::size_t kMB = 1024 * 1024;

std::string manyFields(std::size_t bytes) {
  std::string out = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\n";
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    out += "X-Filler-" + std::to_string(n) + ": some value to fill the header block with\r\n";
  }
  return out;
}

std::string longField(std::size_t bytes) {
  std::string out = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nX-Long: start";
  while (out.size() < bytes) out += "\r\n\tcontinued text of one very long folded field";
  return out + "\r\n";
}

std::string longTo(std::size_t bytes) {
  std::string out = "From: a@example.com\r\nSubject: s\r\nTo: first@example.com";
  for (std::size_t n = 0; out.size() < bytes; ++n) out += ",\r\n someone" + std::to_string(n) + "@example.com";
  return out + "\r\n";
}

std::size_t lineFloor(const std::string& text) {
  std::size_t lines = 0;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    at = static_cast<const char*>(found) + 1;
    ++lines;
  }
  return lines;
}

struct Shape {
  const char* name;
  std::string (*make)(std::size_t);
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes = {0.25, 0.5, 0.98, 1, 2, 4, 8};
  if (argc > 1 && std::atoi(argv[1]) > 0) sizes.push_back(std::atoi(argv[1]));
  const Shape shapes[] = {{"fields", manyFields}, {"folded", longField}, {"to-list", longTo}};
  bool met = true;
  for (const Shape& shape : shapes) {
    double perMBAtFirst[2] = {0, 0};
    double withinBound[2] = {0, 0};
    for (const double mb : sizes) {
      const std::string header = shape.make(static_cast<std::size_t>(mb * static_cast<double>(kMB)));
      const std::string message = header + "\r\nbody line\r\n";
      volatile std::size_t sink = 0;
      const double floorMs = msOf([&] { sink = lineFloor(message); });
      const double headerMs = msOf([&] {
        AutoreleasePool pool;
        Data* data = Data::dataWithBytes(header.data(), static_cast<unsigned int>(header.size()));
        MessageHeader* parsed = MessageHeader::headerWithData(data);
        sink = parsed->from() != nullptr ? 1 : 0;
      });
      const double parserMs = msOf([&] {
        AutoreleasePool pool;
        Data* data = Data::dataWithBytes(message.data(), static_cast<unsigned int>(message.size()));
        MessageParser* parser = MessageParser::messageParserWithData(data);
        sink = parser->header()->from() != nullptr ? 1 : 0;
      });
      const double readers[2] = {headerMs, parserMs};
      double ratios[2] = {1, 1};
      for (int r = 0; r < 2; ++r) {
        const double perMB = readers[r] / mb;
        if (mb == sizes.front()) perMBAtFirst[r] = perMB;
        ratios[r] = perMB / perMBAtFirst[r];
        if (mb == 0.98) {
          withinBound[r] = readers[r];
          if (ratios[r] > 1.5) met = false;
        }
        if (mb == 8 && readers[r] > 1.5 * withinBound[r]) met = false;
      }
      std::printf("%-8s %5.2f MB: header %8.1f ms | message %8.1f ms | floor %6.2f ms | "
                  "per MB vs first: %5.2fx, %5.2fx\n",
                  shape.name, mb, headerMs, parserMs, floorMs, ratios[0], ratios[1]);
    }
  }
  std::printf("goals: per MB at 0.98 MB <= 1.5x per MB at 0.25 MB, 8 MB <= 1.5x 0.98 MB: %s\n", met ? "met" : "MISSED");
  return 0;
}
