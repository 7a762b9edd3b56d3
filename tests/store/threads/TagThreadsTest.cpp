// Tags added, renamed and listed from several threads at once.
#include <atomic>
#include <set>
#include <thread>

#include "StoreTestSupport.h"
#include "store/TagManager.h"

namespace {

using storetest::StoreTest;

class TagThreadsTest : public StoreTest {};

TEST_F(TagThreadsTest, AddsFromFourThreadsWhileOthersListAndRename) {
  std::vector<TagRecord> builtIn;
  db().queryTags(builtIn);
  // Existing tags are removed so that the final counts cover only the tags the writers add.
  for (const TagRecord& tag : builtIn) db().deleteTag(tag.id);
  TagManager tags(&db());
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::vector<TagRecord> copy = tags.tags();
        for (std::size_t i = 1; i < copy.size(); ++i) {
          // Every copy must be in ascending id order, even while adds are in flight.
          if (copy[i - 1].id >= copy[i].id) ADD_FAILURE() << "list out of row order";
        }
        // Readers keep renaming the first tag while writers add. A rename does not change the
        // number of tags, so the size check at the end still holds.
        if (!copy.empty()) tags.updateTag(copy.front().id, "renamed", "c");
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // addTag answers 0 on success.
        if (tags.addTag("t" + std::to_string(w) + "-" + std::to_string(i), "c") != 0) ADD_FAILURE() << "add";
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // stop is set only after all writers have joined, so the readers list and rename through every
  // add.
  stop = true;
  for (auto& reader : readers) reader.join();

  const std::vector<TagRecord> list = tags.tags();
  // 4 writers × 25 tags each = 100 tags.
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  std::vector<TagRecord> rows;
  db().queryTags(rows);
  ASSERT_EQ(rows.size(), list.size());
  // The manager's list must match the database row for row in id and name, the renamed tag
  // included.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, list[i].id);
    EXPECT_EQ(rows[i].name, list[i].name);
  }
}

}  // namespace
