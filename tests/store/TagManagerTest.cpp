// The tag cache over t_tag of a keyed main.db: changes reach the list only when the row changed.
#include "StoreTestSupport.h"
#include "runtime/Logger.h"
#include "store/TagManager.h"
#include "support/TestSupport.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace tag_manager_test {

namespace {

using storetest::StoreTest;

// A comparable copy of a TagRecord's id, name and colour only, so the cached list and the table
// rows can be matched with EXPECT_EQ even though shortcuts are not compared.
struct Listed {
  int id;
  std::string name, color;
  bool operator==(const Listed& o) const { return id == o.id && name == o.name && color == o.color; }
};

// Lets gtest print a mismatching entry as {id, name, colour}.
std::ostream& operator<<(std::ostream& out, const Listed& tag) {
  return out << "{" << tag.id << ", " << tag.name << ", " << tag.color << "}";
}

std::vector<Listed> listed(const TagManager& manager) {
  std::vector<Listed> out;
  for (const TagRecord& tag : manager.tags()) out.push_back({tag.id, tag.name, tag.color});
  return out;
}

// Reads t_tag again through queryTags, past the manager's cache, so that comparing it with
// listed() checks the cache against the table, entry by entry and in order.
std::vector<Listed> stored(DBManager& db) {
  std::vector<TagRecord> rows;
  db.queryTags(rows);
  std::vector<Listed> out;
  for (const TagRecord& tag : rows) out.push_back({tag.id, tag.name, tag.color});
  return out;
}


// Starts from an empty t_tag (a new main.db comes with its built-in tags).
class TagManagerTest : public StoreTest {
 protected:
  // Keeps the rows a new database starts with, then deletes each one, so every test begins on an
  // empty t_tag. Each delete must report exactly one row; a fatal failure here stops SetUp, and
  // gtest then skips the test body instead of running it over leftover rows.
  void SetUp() override {
    StoreTest::SetUp();
    builtIn_ = stored(db());
    for (const Listed& tag : builtIn_) ASSERT_EQ(db().deleteTag(tag.id), 1);
  }
  // Filled by SetUp before the deletions; only the first test reads it.
  std::vector<Listed> builtIn_;
};

TEST_F(TagManagerTest, NewDatabaseHadItsThreeBuiltInTags) {
  // The three names in the order queryTags returned them.
  ASSERT_EQ(builtIn_.size(), 3u);
  EXPECT_EQ(builtIn_[0].name, "重要");
  EXPECT_EQ(builtIn_[1].name, "工作");
  EXPECT_EQ(builtIn_[2].name, "延后");
}

TEST_F(TagManagerTest, EmptyTableGivesEmptyListAndFirstAddMakesOneEntry) {
  TagManager tags(&db());
  EXPECT_TRUE(tags.tags().empty());
  // addTag answers 0 on success rather than the new id, so the id is read back from the list,
  // where it must be positive.
  EXPECT_EQ(tags.addTag("工作", "#ff0000"), 0);
  ASSERT_EQ(tags.tags().size(), 1u);
  EXPECT_EQ(listed(tags), stored(db()));
  EXPECT_GT(tags.tags()[0].id, 0);
  EXPECT_EQ(tags.tags()[0].shortcut, "");
}

// Names are not unique: each add writes its own row with its own id.
TEST_F(TagManagerTest, SameNameTwiceGivesTwoEntriesWithDifferentIds) {
  TagManager tags(&db());
  ASSERT_EQ(tags.addTag("twin", "red"), 0);
  ASSERT_EQ(tags.addTag("twin", "red"), 0);
  const auto list = tags.tags();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].id, list[1].id);
}

TEST_F(TagManagerTest, ListIsLoadedInTableOrderAtStart) {
  db().addTag(TagRecord(0, "a", "1"));
  db().addTag(TagRecord(0, "b", "2"));
  // The rows are written before the manager exists, so they can only reach its list through the
  // constructor's load.
  TagManager tags(&db());
  EXPECT_EQ(listed(tags), stored(db()));
  EXPECT_EQ(tags.tags().size(), 2u);
}

TEST_F(TagManagerTest, UpdateChangesNameAndColourAndKeepsTheShortcut) {
  TagRecord withShortcut(0, "old", "blue");
  withShortcut.shortcut = "Ctrl+1";
  const int id = db().addTag(withShortcut);
  TagManager tags(&db());
  // updateTag sets name and colour only: the shortcut written straight to the row survives both in
  // t_tag and in the cached entry.
  EXPECT_EQ(tags.updateTag(id, "new", "green"), 0);
  EXPECT_EQ(listed(tags), (std::vector<Listed>{{id, "new", "green"}}));
  EXPECT_EQ(listed(tags), stored(db()));
  std::vector<TagRecord> rows;
  db().queryTags(rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].shortcut, "Ctrl+1");
  EXPECT_EQ(tags.tags()[0].shortcut, "Ctrl+1");
}

TEST_F(TagManagerTest, UpdateOfAnUnknownIdChangesNothingAndIsLogged) {
  TagManager tags(&db());
  ASSERT_EQ(tags.addTag("kept", "c"), 0);
  const auto before = listed(tags);
  // An id that is neither listed nor stored gives -1, leaves list and table as they were, and logs
  // the id.
  EXPECT_EQ(tags.updateTag(4242, "x", "y"), -1);
  EXPECT_EQ(listed(tags), before);
  EXPECT_EQ(stored(db()), before);
  EXPECT_NE(log().find("update tag error r=4242"), std::string::npos);
}

TEST_F(TagManagerTest, DeletingTheMiddleOfThreeKeepsTheOthersInOrder) {
  TagManager tags(&db());
  for (const char* name : {"first", "middle", "last"}) ASSERT_EQ(tags.addTag(name, "c"), 0);
  // A copy taken before the delete, so before[1].id can still be used after the entry is gone.
  const auto before = tags.tags();
  EXPECT_EQ(tags.deleteTag(before[1].id), 0);
  EXPECT_EQ(listed(tags), (std::vector<Listed>{{before[0].id, "first", "c"}, {before[2].id, "last", "c"}}));
  EXPECT_EQ(listed(tags), stored(db()));
  // The second delete of the same id finds nothing and answers -1, with the id in the log.
  EXPECT_EQ(tags.deleteTag(before[1].id), -1);
  EXPECT_NE(log().find("delete tag error r=" + std::to_string(before[1].id)), std::string::npos);
}

// A row written behind the manager's back: the table statements still run (the row is renamed,
// then removed), but as the id is not in the cached list both calls answer -1 and the list stays
// empty.
TEST_F(TagManagerTest, RowChangedElsewhereButNotListedAnswersMinusOne) {
  TagManager tags(&db());
  const int id = db().addTag(TagRecord(0, "behind", "c"));
  EXPECT_EQ(tags.updateTag(id, "seen", "d"), -1);
  EXPECT_TRUE(tags.tags().empty());
  EXPECT_EQ(stored(db()), (std::vector<Listed>{{id, "seen", "d"}}));
  EXPECT_EQ(tags.deleteTag(id), -1);
  EXPECT_TRUE(stored(db()).empty());
}

}  // namespace

}  // namespace tag_manager_test
