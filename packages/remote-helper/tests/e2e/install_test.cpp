// Install and uninstall through the built executable under a temporary HOME, and uninstall.plan /
// uninstall.apply over JSON-RPC.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "install.h"
#include "support.h"

namespace ivra::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built helper's install and uninstall against a throwaway HOME and checks exit status,
// output and the files left on disk. The fixture creates only the home directory and a source
// file, so a first install has to make the directories below it. Tests start the executable afresh
// through helper(), or keep one serve process and drive it over JSON-RPC. Expected texts are built
// from the paths in layout_, in the fixed order helper, manifest, shim.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  // A path that cannot be examined reads as mode 0, so a comparison with a real mode such as 0755
  // fails without ending the test.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755 becomes
  // 0755.
  return status.st_mode & 07777;
}

// Tells a replaced file from one rewritten in place: a rename brings in another inode, while
// writing into the file keeps it. A missing path gives 0, so two missing files would compare
// equal.
ino_t inode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_ino;
}

// The umask can only be read by setting it, so it is zeroed and put straight back. It belongs to
// the whole process: a file created by another thread in between would not be masked.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A temporary HOME with an install directory that does not exist yet, and a small stand-in for
// the helper to install from.
class InstallTest : public ::testing::Test {
 protected:
  // Each path is built from the one before it, so this relies on the members being declared in the
  // same order.
  InstallTest()
      : home_(tmp_ / "home"),
        dir_(home_ + "/.local/share/ivra"),
        bin_(dir_ + "/bin"),
        layout_(install_layout(dir_)),
        source_(tmp_ / "build-of-the-helper") {
    fs::create_directory(home_);
    // The source is left at mode 0644, so an installed mode of 0755 has to come from the install
    // and cannot be copied from the source.
    write_file(source_, "first build");
    ::chmod(source_.c_str(), 0644);
  }

  // The child starts in tmp_, so a relative --from path is looked up there and not in the
  // directory the tests were started from.
  RunResult helper(const std::vector<std::string>& args) {
    return run(args, RunOptions{.env = {{"HOME", home_}}, .cwd = tmp_.path()});
  }

  // The flags say what the plan should report as present, which is not always what gets removed.
  // With (true, true, false) only the shim line ends in "(not present)".
  std::string plan_lines(bool helper, bool manifest, bool shim) const {
    auto line = [](const std::string& path, bool present) {
      return "  " + path + (present ? "\n" : "  (not present)\n");
    };
    return "ivra-helper uninstall would remove:\n" + line(layout_.helper, helper) + line(layout_.manifest, manifest) +
           line(layout_.shim, shim);
  }

  // The version is spelled out here and again in the manifest pattern of the first test; both have
  // to change with the helper's version.
  std::string installed_lines() const {
    return "installed ivra-helper 0.2.0 to " + dir_ + "\n  " + layout_.manifest + "\n  " + layout_.shim + "\n";
  }

  // Looks at the direct entries of each directory only. A path that is missing or not a directory
  // makes directory_iterator throw, so callers pass bin_ only when it exists as a directory.
  void expect_no_temporaries(const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) {
      for (const auto& entry : fs::directory_iterator(d)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
      }
    }
  }

  // Has to stay the first member: the others are initialised from it.
  TempDir tmp_;
  const std::string home_, dir_, bin_;
  const InstallLayout layout_;
  const std::string source_;
};

TEST_F(InstallTest, FirstInstallCreatesEveryDirectory) {
  RunResult r = helper({"install", "--from", source_, "--by", "tester"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installed_lines());
  EXPECT_EQ(r.err, "");
  // The child inherits this process's umask. With 022, new directories come out as 0755 and the
  // manifest as 0644, while the helper and the shim are 0755 whatever the mask is.
  const mode_t mask = current_umask();
  for (const std::string& d : {home_ + "/.local", home_ + "/.local/share", dir_, bin_}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(mode_of(d), 0777 & ~mask) << d;
  }
  EXPECT_EQ(read_file_text(layout_.helper), "first build");
  EXPECT_EQ(mode_of(layout_.helper), 0755u);
  EXPECT_EQ(read_file_text(layout_.shim), std::string(SHIM_SCRIPT));
  EXPECT_EQ(mode_of(layout_.shim), 0755u);
  EXPECT_EQ(mode_of(layout_.manifest), 0666 & ~mask);
  // The whole text has to match, including the final newline. Only the shape of the time is
  // checked, as its value differs from run to run.
  EXPECT_TRUE(std::regex_match(read_file_text(layout_.manifest),
                               std::regex("\\{\n"
                                          "  \"version\": \"0\\.2\\.0\",\n"
                                          "  \"installed_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n"
                                          "  \"installed_by\": \"tester\"\n"
                                          "\\}\n")));
  expect_no_temporaries({dir_, bin_});
}

TEST_F(InstallTest, SecondInstallReplacesByRenameAndKeepsTheManifestMode) {
  ASSERT_EQ(helper({"install", "--from", source_}).status, 0);
  // With no --by, the manifest records the label "unknown".
  EXPECT_NE(read_file_text(layout_.manifest).find("\"installed_by\": \"unknown\""), std::string::npos);
  ::chmod(layout_.manifest.c_str(), 0600);
  // Taken before the second install, for comparison after it. The old file still exists while its
  // replacement is written, so the new one cannot have the same inode number.
  const ino_t helper_inode = inode_of(layout_.helper);
  const ino_t manifest_inode = inode_of(layout_.manifest);
  const ino_t shim_inode = inode_of(layout_.shim);
  write_file(source_, "second build");

  // The last of a repeated option wins: had the first --from been used, its missing file would
  // have failed the install.
  RunResult r = helper({"install", "--from", tmp_ / "missing", "--by", "x", "--from", source_, "--by", "again"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installed_lines());
  EXPECT_EQ(read_file_text(layout_.helper), "second build");
  EXPECT_NE(inode_of(layout_.helper), helper_inode);
  EXPECT_NE(inode_of(layout_.manifest), manifest_inode);
  EXPECT_NE(inode_of(layout_.shim), shim_inode);
  // 0600 was set by hand above. A manifest created afresh would have 0666 less the umask, which is
  // 0644 under 022.
  EXPECT_EQ(mode_of(layout_.manifest), 0600u);
  EXPECT_NE(read_file_text(layout_.manifest).find("\"installed_by\": \"again\""), std::string::npos);
  EXPECT_EQ(mode_of(layout_.helper), 0755u);
  expect_no_temporaries({dir_, bin_});
}

// Under a file size limit (ulimit -f) a copy that passes it fails with "File too large" instead
// of the helper being killed half-way by SIGXFSZ: exit 2, no temporary left, the old install as
// it was.
TEST_F(InstallTest, AFileSizeLimitFailsTheCopyCleanly) {
  // This first install runs without the limit, so that there is something for the failed one to
  // leave untouched.
  ASSERT_EQ(helper({"install", "--from", source_}).status, 0);
  const std::string manifest = read_file_text(layout_.manifest);
  // 64 KiB against a limit of 16 KiB, so the copy fails part of the way through.
  write_file(source_, std::string(64 * 1024, 'x'));
  RunResult r = run({"install", "--from", source_},
                    RunOptions{.env = {{"HOME", home_}}, .cwd = tmp_.path(), .file_size_limit = 16 * 1024});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(os_error_text(EFBIG)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("ivra-helper: ", 0), 0u) << r.err;
  EXPECT_EQ(read_file_text(layout_.helper), "first build");
  // The text includes the installation time and label, so an unchanged manifest means the failed
  // run did not get as far as recording itself.
  EXPECT_EQ(read_file_text(layout_.manifest), manifest);
  EXPECT_EQ(read_file_text(layout_.shim), std::string(SHIM_SCRIPT));
  expect_no_temporaries({dir_, bin_});
}

TEST_F(InstallTest, SameFileInstallOnlySetsTheMode) {
  ASSERT_EQ(helper({"install", "--from", source_}).status, 0);
  // Gives the installed helper a second path, so comparing path strings would not be enough to see
  // that source and target are the same file.
  fs::create_directory_symlink(dir_, tmp_ / "alias");
  for (const std::string& from : {layout_.helper, tmp_ / "alias/ivra-helper"}) {
    SCOPED_TRACE(from);
    ::chmod(layout_.helper.c_str(), 0644);
    const ino_t inode = inode_of(layout_.helper);
    // With the shim gone, its return below shows that the later steps still run when the copy is
    // skipped.
    fs::remove(layout_.shim);
    RunResult r = helper({"install", "--from", from, "--by", "self"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inode_of(layout_.helper), inode);
    EXPECT_EQ(mode_of(layout_.helper), 0755u);
    EXPECT_EQ(read_file_text(layout_.helper), "first build");
    EXPECT_NE(read_file_text(layout_.manifest).find("\"self\""), std::string::npos);
    EXPECT_EQ(read_file_text(layout_.shim), std::string(SHIM_SCRIPT));
  }
}

TEST_F(InstallTest, RefusalsLeaveNothingBehind) {
  // The link leads to a perfectly usable file and is still refused, so the check looks at the link
  // itself and not at its target.
  fs::create_symlink(source_, tmp_ / "link");
  fs::create_directory(tmp_ / "a-directory");
  struct Case {
    std::string from, err;
  };
  const Case cases[] = {
      {tmp_ / "link", "ivra-helper: " + tmp_ / "link" + " is not a regular file\n"},
      {tmp_ / "a-directory", "ivra-helper: " + tmp_ / "a-directory" + " is not a regular file\n"},
      {tmp_ / "missing", "ivra-helper: stat " + tmp_ / "missing" + ": " + os_error_text(ENOENT) + "\n"},
      {"", "ivra-helper: stat : " + os_error_text(ENOENT) + "\n"},
  };
  for (const Case& c : cases) {
    RunResult r = helper({"install", "--from", c.from});
    EXPECT_EQ(r.status, 2) << c.from;
    EXPECT_EQ(r.out, "") << c.from;
    EXPECT_EQ(r.err, c.err) << c.from;
  }
  // The source is checked before any directory is made, so not even the topmost one exists after
  // the refusals.
  EXPECT_FALSE(fs::exists(home_ + "/.local"));
}

TEST_F(InstallTest, FilesWhereDirectoriesShouldBe) {
  fs::create_directories(home_ + "/.local/share");
  // First obstacle: a plain file where the install directory belongs, so nothing can be installed.
  write_file(dir_, "");
  RunResult r = helper({"install", "--from", source_});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ivra-helper: mkdir " + dir_ + ": " + os_error_text(EEXIST) + "\n");

  fs::remove(dir_);
  fs::create_directory(dir_);
  // Second obstacle: the install directory is fine but bin is a file, so the run fails only when
  // it comes to the shim's directory.
  write_file(bin_, "");
  r = helper({"install", "--from", source_});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ivra-helper: mkdir " + bin_ + ": " + os_error_text(EEXIST) + "\n");
  // The steps before bin stay done.
  EXPECT_EQ(read_file_text(layout_.helper), "first build");
  EXPECT_TRUE(fs::is_regular_file(layout_.manifest));
  // bin_ is a plain file here and cannot be iterated.
  expect_no_temporaries({dir_});
}

TEST_F(InstallTest, CommandLineMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string required = "ivra-helper: install: --from <path> is required\n";
  // Arguments are judged from left to right, so "-f" is reported before the --from that lacks its
  // path. An option takes the next word as its value whatever it looks like: "--from --by" tries
  // to stat a file named "--by".
  const Case cases[] = {
      {{"install"}, required},
      {{"install", "--by", "me"}, required},
      {{"install", "--from"}, "ivra-helper: --from needs a path\n"},
      {{"install", "--from", source_, "--by"}, "ivra-helper: --by needs a label\n"},
      {{"install", "--from", source_, "--force"}, "ivra-helper: install: unexpected argument \"--force\"\n"},
      {{"install", "-f", "--from"}, "ivra-helper: install: unexpected argument \"-f\"\n"},
      {{"install", "--from", source_, "a\tb"}, "ivra-helper: install: unexpected argument \"a\\tb\"\n"},
      {{"install", "--from", "--by"}, "ivra-helper: stat --by: " + os_error_text(ENOENT) + "\n"},
      {{"uninstall", "yes"}, "ivra-helper: uninstall: unexpected argument \"yes\"\n"},
      {{"uninstall", "--yes", "-n"}, "ivra-helper: uninstall: unexpected argument \"-n\"\n"},
  };
  for (const Case& c : cases) {
    RunResult r = helper(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home_ + "/.local"));
}

TEST_F(InstallTest, UninstallCommand) {
  const std::string nothing_removed = "\nNothing removed. Re-run with --yes to remove them.\n";
  RunResult r = helper({"uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, plan_lines(false, false, false) + nothing_removed);
  r = helper({"uninstall", "--yes", "-y"});
  EXPECT_EQ(r.out, plan_lines(false, false, false) + "\nNothing to remove.\n");

  ASSERT_EQ(helper({"install", "--from", source_}).status, 0);
  r = helper({"uninstall"});
  EXPECT_EQ(r.out, plan_lines(true, true, true) + nothing_removed);
  EXPECT_TRUE(fs::exists(layout_.helper));
  r = helper({"uninstall", "-y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, plan_lines(true, true, true) + "\nremoved " + layout_.helper + "\nremoved " + layout_.manifest +
                       "\nremoved " + layout_.shim + "\n");
  // bin is removed once the shim has left it empty, but the install directory stays even when
  // empty.
  EXPECT_FALSE(fs::exists(bin_));
  EXPECT_TRUE(fs::is_directory(dir_));

  // A dangling link is not present to stat, yet it is removed.
  fs::create_directory(bin_);
  // The target does not exist, so the plan calls the shim absent although the link itself is
  // there.
  fs::create_symlink(tmp_ / "nowhere", layout_.shim);
  r = helper({"uninstall", "--yes"});
  EXPECT_EQ(r.out, plan_lines(false, false, false) + "\nremoved " + layout_.shim + "\n");

  // A failure stops the removal after the plan was printed.
  fs::create_directory(layout_.helper);
  // The helper's path is now a directory, which unlink refuses. The manifest comes next in the
  // order, so it shows whether removal went on after the failure.
  write_file(layout_.manifest, "{}");
  r = helper({"uninstall", "--yes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, plan_lines(true, true, false));
  // Linux reports unlink of a directory as EISDIR, macOS as EPERM.
  EXPECT_EQ(r.err,
            "ivra-helper: remove " + layout_.helper + ": " + os_error_text(host::unlink_directory_errno()) + "\n");
  EXPECT_TRUE(fs::exists(layout_.manifest));
}

TEST_F(InstallTest, UninstallMethods) {
  ServeProcess serve({{"HOME", home_}});
  int id = 0;
  // A missing answer turns into a text that matches no expected line, so the comparison fails and
  // the test goes on.
  auto call = [&](const std::string& method) {
    serve.send(request(++id, method));
    return serve.read_line().value_or("(no answer)");
  };
  // Reads id by reference, so it gives the id of the latest call and must run after it.
  auto result = [&](const std::string& body) { return result_line(id, body); };
  // An output longer than the opening bracket already holds a path, and so needs a comma first.
  // Paths are not escaped, so they must not contain quotes or backslashes.
  auto list = [](const std::vector<std::string>& paths) {
    std::string out = "[";
    for (const std::string& p : paths) out += (out.size() > 1 ? ",\"" : "\"") + p + "\"";
    return out + "]";
  };
  // The answer is read before the expected text is formed with its id.
  auto expect_result = [&](const std::string& method, const std::string& body) {
    std::string line = call(method);
    EXPECT_EQ(line, result(body)) << method;
  };
  const std::string all = list({layout_.helper, layout_.manifest, layout_.shim});

  // The plan names all three paths even when none exists, while apply reports only what it really
  // removed.
  expect_result("uninstall.plan", R"({"paths":)" + all + "}");
  expect_result("uninstall.apply", R"({"removed":[]})");

  fs::create_directories(dir_);
  write_file(layout_.manifest, "{}");
  expect_result("uninstall.apply", R"({"removed":)" + list({layout_.manifest}) + "}");
  expect_result("uninstall.apply", R"({"removed":[]})");

  fs::create_directory(bin_);
  fs::create_symlink(tmp_ / "nowhere", layout_.shim);
  expect_result("uninstall.apply", R"({"removed":)" + list({layout_.shim}) + "}");
  EXPECT_FALSE(fs::exists(bin_));

  ASSERT_EQ(helper({"install", "--from", source_}).status, 0);
  // A foreign file in bin must survive, and it keeps bin itself from being removed.
  write_file(bin_ + "/not-ours", "");
  expect_result("uninstall.apply", R"({"removed":)" + all + "}");
  EXPECT_TRUE(fs::exists(bin_ + "/not-ours"));
  fs::remove(bin_ + "/not-ours");

  ASSERT_EQ(helper({"install", "--from", source_}).status, 0);
  expect_result("uninstall.apply", R"({"removed":)" + all + "}");
  EXPECT_FALSE(fs::exists(bin_));
  EXPECT_TRUE(fs::is_directory(dir_));

  fs::create_directory(layout_.helper);
  write_file(layout_.manifest, "{}");
  // Called directly because expect_result wraps its body as a successful result, and this answer
  // is an error.
  std::string line = call("uninstall.apply");
  EXPECT_EQ(line, R"({"error":{"code":-32000,"data":{"errno":)" + std::to_string(host::unlink_directory_errno()) +
                      R"(,"op":"remove","path":")" + layout_.helper + R"("},"message":"remove )" + layout_.helper +
                      ": " + os_error_text(host::unlink_directory_errno()) + R"("},"id":)" + std::to_string(id) +
                      R"(,"jsonrpc":"2.0"})");
  EXPECT_TRUE(fs::exists(layout_.manifest));
  EXPECT_EQ(serve.finish(), 0);
}

}  // namespace
}  // namespace ivra::testing
