// Store directories from hostile addresses, folder names and parents.
#include <climits>
#include <cstdlib>
#include <set>

#include "StoreTestSupport.h"
#include "runtime/FileUtil.h"
#include "store/StoreNames.h"

namespace {

using storetest::StoreTest;

// Built once as a function-local static; the list holds twenty names: path tricks, separators, an
// embedded NUL (the explicit length keeps all three bytes), control bytes, a 300-byte name,
// multi-byte text and the pair "INBOX"/"inbox".
const std::vector<std::string>& hostileNames() {
  static const std::vector<std::string> names = {
      "..", ".", "", "/", "a/../b", "../x", "..\\..\\x", "a\\b", std::string("a\0b", 3), "tab\there", "new\nline",
      "\x7f", "#", "a#0123456789abcdef0123456789abcdef#", std::string(300, 'n'), std::string(100, '\xe4') + "/..",
      "INBOX", "inbox", "中文/子目录", "trailing5",
  };
  return names;
}

// Resolves links and ".." so the prefix checks see where a path really lands; a path that cannot
// be resolved yields "<unresolved>", which starts with no root and so fails those checks.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string("<unresolved>");
}

TEST(StoreComponentTest, EveryNameBecomesOnePlainDistinctComponent) {
  std::set<std::string> seen;
  for (const std::string& name : hostileNames()) {
    const std::string component = store_names::storeComponent(name);
    EXPECT_FALSE(component.empty());
    EXPECT_NE(component, ".");
    EXPECT_NE(component, "..");
    // 255 bytes is the usual limit on a single file-name component.
    EXPECT_LE(component.size(), 255u) << name;
    for (const char c : component) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f && c != '/' && c != '\\') << "'" << name << "' -> " << component;
    }
    // Distinct means that even "INBOX" and "inbox" must map to different components.
    EXPECT_TRUE(seen.insert(component).second) << "'" << name << "' shares " << component;
  }
  EXPECT_EQ(store_names::storeComponent("INBOX"), "INBOX") << "plain names stay readable";
}

TEST(StoreComponentTest, AccountRootsNeverCollideThroughTheId) {
  EXPECT_NE(store_names::accountStoreRoot("data", "a@b.c5", 1), store_names::accountStoreRoot("data", "a@b.c", 51));
  EXPECT_NE(store_names::accountStoreRoot("data", "same@x.org", 1),
            store_names::accountStoreRoot("data", "same@x.org", 2));
  EXPECT_EQ(store_names::accountStoreRoot("data", "user@example.com", 3), "data/user@example.com3");
}

TEST(StoreComponentTest, ParentAndNameMakeOneFlatDirectory) {
  const std::string root = "data/u@x.org1";
  const std::string parent = "/INBOX/";
  EXPECT_EQ(store_names::folderStoreDir(root, "INBOX", nullptr), root + "/INBOX");
  const std::string slash = "/";
  EXPECT_EQ(store_names::folderStoreDir(root, "INBOX", &slash), root + "/INBOX");
  const std::string child = store_names::folderStoreDir(root, "Sub", &parent);
  // No '/' past the root's own separator means the parent and the name make one flat directory,
  // not a nested path.
  EXPECT_EQ(child.find('/', root.size() + 1), std::string::npos) << child;
  // The parent and name are not simply joined with '/': "Sub" under "/INBOX/" must differ from the
  // single name "INBOX/Sub".
  EXPECT_NE(child, store_names::folderStoreDir(root, "INBOX/Sub", nullptr));
}

class HostileStoreTest : public StoreTest {};

TEST_F(HostileStoreTest, EveryFolderDirectoryLiesInsideItsAccountRoot) {
  std::vector<int> accounts;
  for (const std::string& email : hostileNames()) accounts.push_back(addAccount(email, 1));
  AccountManager& manager = start();
  std::set<std::string> dirs;
  for (int id : accounts) {
    CFolderManager* folders = manager.folderManagerOf(id);
    ASSERT_NE(folders, nullptr);
    const std::string root = folders->getStoreRoot();
    const std::string realRoot = realPath(root);
    // rfind with position 0 is a starts-with test, so every resolved root must lie under the real
    // "data" directory.
    EXPECT_EQ(realRoot.rfind(realPath("data") + "/", 0), 0u) << root;
    EXPECT_TRUE(dirs.insert(realRoot).second) << "two accounts share " << root;
    for (const FolderRecord& folder : manager.listFolder(id)) {
      EXPECT_EQ(realPath(folder.store_path).rfind(realRoot + "/", 0), 0u) << folder.store_path;
    }
  }
  // Hostile folder names and parents in one account.
  CFolderManager* folders = manager.folderManagerOf(accounts.front());
  const std::string realRoot = realPath(folders->getStoreRoot());
  for (const std::string& name : hostileNames()) {
    for (const std::string& parent : hostileNames()) {
      // 20 names under 20 parents makes 400 directories, each created on disk so that realPath can
      // resolve it.
      const std::string dir = folders->createStoreFolder(name, &parent);
      ASSERT_FALSE(dir.empty()) << "'" << name << "' under '" << parent << "'";
      const std::string real = realPath(dir);
      EXPECT_EQ(real.rfind(realRoot + "/", 0), 0u) << "'" << name << "' under '" << parent << "': " << real;
      EXPECT_EQ(real.find('/', realRoot.size() + 1), std::string::npos) << real;
    }
  }
}

}  // namespace
