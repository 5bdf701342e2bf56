// Names that hold terminal controls (ESC, BEL, a line feed) and bytes that are not UTF-8, under
// a home directory that holds them too. Whatever serve lists, stats, reads or names in a failure
// reaches standard output as JSON escapes: a file planted on the host never writes a raw control
// byte to the terminal. The commands print paths in display form, controls and all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install.h"
#include "json_reader.h"
#include "support.h"
#include "text.h"

namespace ivra::testing {
namespace {

// A window title change, a screen clear and a line feed; then bytes that are not UTF-8: a byte
// that never starts a character, an overlong lead, a byte that never appears, an overlong form of
// NUL (three bytes, each its own U+FFFD) and a surrogate.
const std::string CONTROLS = "\x1b]0;owned\x07\x1b[2J\n";
const std::string NOT_UTF8 = "\xff\xc0\xfe\xe0\x80\x80\xed\xa0\x80";
// NOT_UTF8 as the display form must show it, written out: nine U+FFFD.
const std::string NOT_UTF8_SHOWN =
    "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
constexpr std::int64_t T = 1700000000;

std::string message_error(int id, int code, const std::string& message) {
  return error_line(id, R"({"code":)" + std::to_string(code) + R"(,"message":)" + js(message) + "}");
}

// The JSON of an entry as fs.list and fs.stat write it, from the entry's own status; `name` and
// `target` are the texts expected on the wire.
std::string entry_json(const std::string& path, const std::optional<std::string>& name,
                       const std::optional<std::string>& target = std::nullopt) {
  const struct stat s = lstat_of(path);
  const char* kind = S_ISLNK(s.st_mode) ? "symlink" : S_ISDIR(s.st_mode) ? "dir" : "file";
  std::string out = R"({"kind":")" + std::string(kind) + R"(","mode":)" + std::to_string(s.st_mode & 07777) +
                    R"(,"mtime":)" + std::to_string(T);
  if (name) out += R"(,"name":)" + js(*name);
  out += R"(,"size":)" + std::to_string(s.st_size);
  if (target) out += R"(,"target":)" + js(*target);
  return out + "}";
}

class HostileNames : public ::testing::Test {
 protected:
  HostileNames()
      : home_(tmp_ / ("home" + CONTROLS + NOT_UTF8)), home_shown_(tmp_ / ("home" + CONTROLS + NOT_UTF8_SHOWN)) {}

  void SetUp() override {
    IVRA_MAKE_FIXTURE(::mkdir(home_.c_str(), 0755));
    make_file(home_ + "/" + file_, CONTROLS + NOT_UTF8);
    make_file(home_ + "/" + bad_file_, "");
    EXPECT_EQ(::symlink(target_.c_str(), (home_ + "/" + link_).c_str()), 0);
    EXPECT_EQ(::mkdir((home_ + "/" + dir_).c_str(), 0755), 0);
    make_file(home_ + "/" + dir_ + "/" + inner_, "");
    for (const std::string& name : {link_, dir_}) set_mtime(home_ + "/" + name);
  }

  void make_file(const std::string& path, const std::string& content) {
    write_file(path, content);
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    set_mtime(path);
  }

  void set_mtime(const std::string& path) {
    const struct timespec times[2] = {{T, 0}, {T, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // The path text of a name in the home directory, as a JSON string: only the names that are
  // valid UTF-8 can be asked for.
  static std::string at_home(const std::string& name) { return js("~/" + name); }

  std::string in_home(const std::string& name) const { return home_ + "/" + name; }

  TempDir tmp_;  // its path is ASCII, so it shows as it is
  const std::string home_;
  const std::string home_shown_;
  const std::string file_ = "file" + CONTROLS;
  const std::string bad_file_ = "bad" + CONTROLS + NOT_UTF8;
  const std::string bad_file_shown_ = "bad" + CONTROLS + NOT_UTF8_SHOWN;
  const std::string link_ = "link" + CONTROLS;
  const std::string target_ = "target" + CONTROLS + NOT_UTF8;
  const std::string target_shown_ = "target" + CONTROLS + NOT_UTF8_SHOWN;
  const std::string dir_ = "dir" + CONTROLS;
  const std::string inner_ = "inner" + CONTROLS + NOT_UTF8;
  const std::string inner_shown_ = "inner" + CONTROLS + NOT_UTF8_SHOWN;
};

TEST_F(HostileNames, ServeWritesOnlyEscapedText) {
  struct Call {
    const char* label;
    std::string method, params, expected;  // the expected line for the call's position as id
  };
  const std::string missing = "missing" + CONTROLS;
  const std::string dir_shown = home_shown_ + "/.local/share/ivra";
  const std::vector<Call> calls = {
      {"list the home directory", "fs.list", R"({"path":"~","hidden":true})",
       R"({"entries":[)" + entry_json(in_home(bad_file_), bad_file_shown_) + "," + entry_json(in_home(dir_), dir_) +
           "," + entry_json(in_home(file_), file_) + "," + entry_json(in_home(link_), link_, target_shown_) + "]}"},
      {"list a named directory", "fs.list", R"({"path":)" + at_home(dir_) + "}",
       R"({"entries":[)" + entry_json(in_home(dir_ + "/" + inner_), inner_shown_) + "]}"},
      {"stat a link", "fs.stat", R"({"path":)" + at_home(link_) + "}", entry_json(in_home(link_), {}, target_shown_)},
      {"stat a file", "fs.stat", R"({"path":)" + at_home(file_) + "}", entry_json(in_home(file_), {})},
      {"read a file of controls", "fs.read", R"({"path":)" + at_home(file_) + "}",
       R"({"data":)" + js(text::base64(CONTROLS + NOT_UTF8)) + R"(,"eof":true})"},
      {"read a missing file", "fs.read", R"({"path":)" + at_home(missing) + "}", ""},
      {"stat a missing file", "fs.stat", R"({"path":)" + at_home(missing) + "}", ""},
      {"list a file", "fs.list", R"({"path":)" + at_home(file_) + "}", ""},
      {"read a directory", "fs.read", R"({"path":)" + at_home(dir_) + "}", ""},
      {"statistics of a missing path", "stats.get", R"({"path":)" + at_home(missing) + "}", ""},
      {"relative path text", "fs.stat", R"({"path":)" + js("rel" + CONTROLS) + "}", ""},
      {"~user path text", "fs.list", R"({"path":)" + js("~" + CONTROLS) + "}", ""},
      {"uninstall plan", "uninstall.plan", "{}",
       R"({"paths":[)" + js(dir_shown + "/ivra-helper") + "," + js(dir_shown + "/helper.json") + "," +
           js(dir_shown + "/bin/ivra") + "]}"},
  };
  // The failures, by position: each names the path as resolved, in display form.
  const std::vector<std::string> failures = {
      io_failure_line(6, "read", home_shown_ + "/" + missing, ENOENT),
      io_failure_line(7, "stat", home_shown_ + "/" + missing, ENOENT),
      io_failure_line(8, "list", home_shown_ + "/" + file_, ENOTDIR),
      message_error(9, -32000, "read " + home_shown_ + "/" + dir_ + ": Is a directory"),
      io_failure_line(10, "statvfs", home_shown_ + "/" + missing, ENOENT),
      message_error(11, -32602, "path " + text::quoted("rel" + CONTROLS) + " must be absolute or start with ~/"),
      message_error(
          12, -32602,
          "path " + text::quoted("~" + CONTROLS) + ": ~user expansion is not supported; send an absolute path"),
  };

  std::string input;
  for (std::size_t i = 0; i < calls.size(); ++i)
    input += request(static_cast<int>(i + 1), calls[i].method, calls[i].params);
  RunResult r = run({"serve"}, RunOptions{.input = input, .env = {{"HOME", home_}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // No byte below 0x20 but the line feed that ends each line, and no DEL.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(r.out[i]);
    if (byte == '\n') {
      lines.push_back(r.out.substr(start, i - start));
      start = i + 1;
    } else {
      EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "raw byte " << int{byte} << " at " << i;
    }
  }
  EXPECT_EQ(start, r.out.size()) << "output ends inside a line";
  ASSERT_EQ(lines.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].label);
    EXPECT_TRUE(text::is_utf8(lines[i]));
    EXPECT_TRUE(json::parse(lines[i]).ok());
    const int id = static_cast<int>(i + 1);
    const std::string expected = calls[i].expected.empty() ? failures[i + 1 - 6] : result_line(id, calls[i].expected);
    EXPECT_EQ(lines[i], expected);
  }
}

// The commands print the paths of a hostile HOME in display form: invalid UTF-8 shows as U+FFFD,
// while the controls of the user's own HOME reach the terminal as they are.
TEST_F(HostileNames, CommandsShowTheHomeInDisplayForm) {
  const InstallLayout layout = install_layout(install_dir(home_));
  const std::string dir_shown = home_shown_ + "/.local/share/ivra";
  const std::string source = tmp_ / "helper-build";
  write_file(source, "build");
  const RunOptions options{.env = {{"HOME", home_}}};

  RunResult r = run({"install", "--from", source}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed ivra-helper 0.2.0 to " + dir_shown + "\n  " + dir_shown + "/helper.json\n  " + dir_shown +
                       "/bin/ivra\n");

  r = run({"uninstall"}, options);
  const std::string plan = "ivra-helper uninstall would remove:\n  " + dir_shown + "/ivra-helper\n  " + dir_shown +
                           "/helper.json\n  " + dir_shown + "/bin/ivra\n";
  EXPECT_EQ(r.out, plan + "\nNothing removed. Re-run with --yes to remove them.\n");

  ASSERT_EQ(::unlink(layout.helper.c_str()), 0);
  ASSERT_EQ(::mkdir(layout.helper.c_str(), 0755), 0);
  r = run({"uninstall", "--yes"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, plan);
  EXPECT_EQ(r.err, "ivra-helper: remove " + dir_shown +
                       "/ivra-helper: " + os_error_text(host::unlink_directory_errno()) + "\n");
}

}  // namespace
}  // namespace ivra::testing
