// Writes the mails of the first-download benchmark into a Maildir for the service bench
// (service_download_bench.py), the same mails DownloadBench stores:
//   download_bench_mails <Maildir> <count> <recipient>
// makes <Maildir>/{cur,new,tmp}, writes mails 1..count into cur and prints their total size in bytes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DownloadMails.h"

namespace {

bool makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "mkdir %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

bool writeMail(const std::string& path, const std::string& mail) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(mail.data(), 1, mail.size(), file) == mail.size();
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s <Maildir> <count> <recipient>\n", argv[0]);
    return 2;
  }
  const std::string maildir = argv[1];
  const int count = std::atoi(argv[2]);
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
    if (!makeDir(maildir + sub)) return 1;
  }
  unsigned long long bytes = 0;
  for (int n = 1; n <= count; ++n) {
    const std::string mail = benchsupport::downloadMail(n, argv[3]);
    const std::string name = std::to_string(1700000000 + n) + ".M" + std::to_string(n) + ".bench,S=" +
                             std::to_string(mail.size()) + ":2,";
    if (!writeMail(maildir + "/cur/" + name, mail)) return 1;
    bytes += mail.size();
  }
  std::printf("%llu\n", bytes);
  return 0;
}
