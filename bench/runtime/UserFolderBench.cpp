// The start's check of the user data folder over a folder of 100,000 mail files (4 accounts of 25
// folders of 1,000 files, every folder closed to others), as a ratio to the raw floor measured in the
// same run: a bare walk of the same tree that lists each folder with getdents64 and opens each
// sub-folder it names, judging nothing (goal: at most 1.5). The check itself is also given in
// milliseconds: the start must take at most a second more than a check that never lists a closed
// folder.
//
//   user_folder_bench [files per folder]   (the tree is made in TMPDIR, default /tmp, and removed)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "runtime/UserPath.h"

namespace {

constexpr int kAccounts = 4;
constexpr int kFoldersPerAccount = 25;

std::string& treeRoot() {
  static std::string root;
  return root;
}

std::string userFolder() { return treeRoot() + "/user"; }

void makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + path);
}

// Empty files: the listing is what is measured, and they cost the disk nothing to remove.
void makeTree(int filesPerFolder) {
  std::string base = (std::filesystem::temp_directory_path() / "plimo-user-folder-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp");
  treeRoot() = base;
  makeFolder(userFolder());
  for (int account = 0; account < kAccounts; ++account) {
    const std::string accountPath = userFolder() + "/user" + std::to_string(account) + "@example.test" +
                                    std::to_string(account + 1);
    makeFolder(accountPath);
    for (int folder = 0; folder < kFoldersPerAccount; ++folder) {
      const std::string folderPath = accountPath + "/folder" + std::to_string(folder);
      makeFolder(folderPath);
      for (int file = 0; file < filesPerFolder; ++file) {
        const std::string name = folderPath + "/" + std::to_string(100000 + file) + ".eml";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("open " + name);
        ::close(fd);
      }
    }
  }
}

// The floor: every folder listed with getdents64 and each sub-folder it names (by the listing's
// type) opened in it; nothing judged. The number of entries seen, so that nothing is optimised away.
std::size_t bareWalk(const std::string& top) {
  std::vector<char> buffer(64 * 1024);
  std::vector<int> pending{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::size_t entries = 0;
  while (!pending.empty()) {
    const int fd = pending.back();
    pending.pop_back();
    for (ssize_t got; (got = ::getdents64(fd, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
        at += entry->d_reclen;
        ++entries;
        const std::string name = entry->d_name;
        if (entry->d_type == DT_DIR && name != "." && name != "..") {
          pending.push_back(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
      }
    }
    ::close(fd);
  }
  return entries;
}

void BM_CheckUserFolder(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> warnings;
    const std::string refusal = check_user_folder(userFolder(), &warnings);
    if (!refusal.empty()) state.SkipWithError(refusal.c_str());
  }
}

void BM_BareGetdentsWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bareWalk(userFolder()));
}

#define USER_FOLDER_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)
USER_FOLDER_BENCH(BM_CheckUserFolder);
USER_FOLDER_BENCH(BM_BareGetdentsWalk);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int filesPerFolder = argc > 1 ? std::atoi(argv[1]) : 1000;
  makeTree(filesPerFolder);
  std::printf("%d mail files in %d closed folders\n", kAccounts * kFoldersPerAccount * filesPerFolder,
              kAccounts * kFoldersPerAccount);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("check / bare getdents walk", "BM_CheckUserFolder", "BM_BareGetdentsWalk", 1.5);
  std::printf("check: %.1f ms\n", reporter.median("BM_CheckUserFolder"));
  std::error_code ignored;
  std::filesystem::remove_all(treeRoot(), ignored);
  return 0;
}
