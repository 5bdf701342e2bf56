// The file methods through the built executable on real temporary trees, with responses compared
// line for line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json_reader.h"
#include "run_as.h"
#include "support.h"

namespace ivra::testing {
namespace {

constexpr std::int64_t T = 1700000000;  // the time of every fixture entry but two

// The message goes through js, so quotes inside it, as in the refusal of the relative path
// "docs/a.txt", are compared in their escaped form. The code -32602 is JSON-RPC's "Invalid
// params".
std::string params_refusal(int id, const std::string& message) {
  return error_line(id, R"({"code":-32602,"message":)" + js(message) + "}");
}

// The response lines of one serve run fed `input`.
std::vector<std::string> answers(const std::string& input, const EnvChanges& env = {}) {
  // Refused and failed calls are part of the normal dialogue: they come back as response lines, so
  // standard error stays empty and the exit status 0 even for input made up of bad requests.
  RunResult r = run({"serve"}, {.input = input, .env = env});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Counts only text closed by a line feed. "a\nb\n" gives "a" and "b"; a tail without its line
  // feed is dropped and then shows up as a wrong line count in the caller.
  for (std::size_t lf; (lf = r.out.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(r.out.substr(start, lf - start));
  }
  return lines;
}

struct Call {
  const char* label;
  std::string method;
  std::string params;
  std::string expected;  // the whole response line, for the call's position as id
};

// Sends every call in one run, with ids 1, 2, ...; the expected lines use the same ids.
void expect_answers(const std::vector<Call>& calls, const EnvChanges& env = {}) {
  std::string input;
  // The id is the position plus one, while the tables write it out inside each expected line. A
  // call inserted in the middle of a table therefore means renumbering the ones after it.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    input += request(static_cast<int>(i + 1), calls[i].method, calls[i].params);
  }
  std::vector<std::string> lines = answers(input, env);
  // Has to end the function on a mismatch, because the loop below indexes `lines` by the position
  // of the call.
  ASSERT_EQ(lines.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(lines[i], calls[i].expected) << calls[i].label;
}

// fs.stat's result for a path whose time and size the test takes from the system.
std::string status_json(const std::string& path, const std::string& kind) {
  // lstat, so a symlink would be described itself and not its target. The mask 07777 keeps the
  // permission, set-uid, set-gid and sticky bits and drops the file type, which `kind` expresses.
  struct stat s = lstat_of(path);
  return entry_object(kind, s.st_mode & 07777, s.st_mtime, std::nullopt, static_cast<std::uint64_t>(s.st_size));
}

// Sets the time of the entry itself. Without AT_SYMLINK_NOFOLLOW the call would fail on the
// dangling link and, for a link to a directory, change the directory instead. Negative seconds
// give times before 1970.
void set_mtime(const std::string& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The order matters: writing updates the modification time and may clear a set-uid bit, so the
// content comes first, then the mode, then the time. The explicit chmod makes the mode independent
// of the umask.
void make_file(const std::string& path, const std::string& content, mode_t mode, std::int64_t mtime = T) {
  write_file(path, content);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  set_mtime(path, mtime);
}

void make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array (108 bytes on Linux), so a long temporary directory is
  // reported here instead of overflowing it. The comparison is strict because the copy includes
  // the terminating NUL.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Binding is what creates the directory entry, and the entry outlives the closed descriptor.
  // Nothing listens on it; the tests only need its kind, mode and time.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// Creates the empty file `path`; why this system refuses its name by design, if it does.
std::optional<std::string> refused_name(const std::string& path) {
  // On success the probe leaves its empty file behind, which the fixture then fills through
  // make_file. On failure errno is passed on before another call can change it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return host::refused_fixture(errno);
  ::close(fd);
  return std::nullopt;
}

// The bytes 0xff and 0xfe do not occur in valid UTF-8, so this name and the next cannot be put
// into JSON as they are.
const std::string BAD_FF =
    "bad\xff"
    "name";
const std::string BAD_FE =
    "bad\xfe"
    "name";
// The bytes ef bf bd are U+FFFD, the replacement character. Both names above are expected in this
// form, so a listing shows two entries that differ only in size.
const std::string BAD_SHOWN =
    "bad\xef\xbf\xbd"
    "name";

// The listing fixture: every kind, names that sort by bytes, two names that display alike,
// and times before, at and after 1970.
struct Tree {
  // Must stay declared before `root`, whose initializer uses it. The tree is a subdirectory, so a
  // test can make this directory the home and reach the fixture as ~/tree.
  TempDir dir;
  std::string root = dir / "tree";
  // Why this system refuses the names that are not UTF-8 by design, for the tests to skip with.
  std::optional<std::string> refused;

  Tree() {
    EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    const std::string r = root + "/";
    make_file(r + ".profile", "x", 0644);
    make_file(r + "B", "", 0644);
    make_file(r + "a", "abc", 0600);
    make_file(r + "Z", "zz", 0644);
    make_file(r + "\xc3\x84", "\xc3\xa4", 0644);
    // One name stands for both: if the system refuses it, neither is created, and the tests that
    // compare the full listing skip themselves.
    refused = refused_name(r + BAD_FF);
    if (!refused) {
      make_file(r + BAD_FF, "1", 0644);
      make_file(r + BAD_FE, "22", 0644);
    }
    // The leading 4 is the set-uid bit; it checks that modes are reported with more than the nine
    // permission bits.
    make_file(r + "setuid", "#!", 04755);
    make_file(r + "old", "", 0644, -1);
    make_file(r + "epoch", "", 0644, 0);
    make_file(r + "long-name-b", "b", 0644);  // the same first eight bytes as the next
    make_file(r + "long-name-a", "", 0644);
    // Nothing may be created inside `ab` after its time is set, since that would update it. It
    // also serves as the empty directory of the fs.list table.
    EXPECT_EQ(::mkdir((r + "ab").c_str(), 0755), 0);
    set_mtime(r + "ab", T);
    EXPECT_EQ(::symlink("ab", (r + "dirlink").c_str()), 0);
    EXPECT_EQ(::symlink("missing/target", (r + "dangling").c_str()), 0);
    EXPECT_EQ(::mkfifo((r + "fifo").c_str(), 0644), 0);
    // mkfifo and bind both apply the umask, so the modes of the FIFO and the socket are fixed
    // afterwards by chmod.
    EXPECT_EQ(::chmod((r + "fifo").c_str(), 0640), 0);
    make_socket(r + "sock");
    EXPECT_EQ(::chmod((r + "sock").c_str(), 0755), 0);
    for (const char* name : {"dirlink", "dangling", "fifo", "sock"}) set_mtime(r + name, T);
  }

  // The listing as fs.list writes it; `.profile` only with `hidden`.
  std::string listing(bool hidden) const {
    const std::string r = root + "/";
    // The system, not the fixture, chooses the mode of a symlink (0777 on Linux), so it is read
    // from one link and used for both.
    const auto link_mode = lstat_of(r + "dirlink").st_mode & 07777;
    // Equal display names keep the order in which the directory gave them.
    std::vector<std::string> alike;
    // Scans the directory just as it lies on disk and keeps the two undisplayable names in the
    // order met. The directory must not change between this scan and the helper's.
    DIR* d = ::opendir(root.c_str());
    while (const struct dirent* e = ::readdir(d)) {
      if (e->d_name == BAD_FF || e->d_name == BAD_FE) alike.push_back(e->d_name);
    }
    ::closedir(d);
    // The order below is the byte order of the real names: the dot (0x2e), capitals, small
    // letters, then the name that starts with 0xc3. An entry added to the fixture needs its line
    // at the matching place.
    std::vector<std::string> entries;
    if (hidden) entries.push_back(entry_object("file", 0644, T, ".profile", 1));
    entries.push_back(entry_object("file", 0644, T, "B", 0));
    entries.push_back(entry_object("file", 0644, T, "Z", 2));
    entries.push_back(entry_object("file", 0600, T, "a", 3));
    // The size of a directory depends on the file system, so it is the one size here that is read
    // and not written out.
    entries.push_back(entry_object("dir", 0755, T, "ab", static_cast<std::uint64_t>(lstat_of(r + "ab").st_size)));
    // The sizes 1 and 2 given by the fixture are what tells the two equal display names apart, so
    // a swapped pair is noticed.
    for (const std::string& name : alike)
      entries.push_back(entry_object("file", 0644, T, BAD_SHOWN, name == BAD_FF ? 1 : 2));
    // A link's size is the length of its target text: 14 bytes for "missing/target", 2 for "ab".
    // That the first target does not exist makes no difference.
    entries.push_back(entry_object("symlink", link_mode, T, "dangling", 14, "missing/target"));
    entries.push_back(entry_object("symlink", link_mode, T, "dirlink", 2, "ab"));
    entries.push_back(entry_object("file", 0644, 0, "epoch", 0));
    entries.push_back(entry_object("other", 0640, T, "fifo", 0));
    entries.push_back(entry_object("file", 0644, T, "long-name-a", 0));
    entries.push_back(entry_object("file", 0644, T, "long-name-b", 1));
    entries.push_back(entry_object("file", 0644, -1, "old", 0));
    entries.push_back(entry_object("file", 04755, T, "setuid", 2));
    entries.push_back(entry_object("other", 0755, T, "sock", 0));
    entries.push_back(entry_object("file", 0644, T, "\xc3\x84", 2));
    std::string out = R"({"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? "," : "") + entries[i];
    return out + "]}";
  }
};

// ---- path resolution ----

TEST(ResolvePath, WithoutHomeOrPasswdEntry) {
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  const std::string home_error =
      R"({"code":-32000,"message":"cannot determine the home directory: $HOME is unset and this uid has no passwd entry"})";
  // The first two paths need a home directory; the empty path and the absolute one do not. The
  // missing home must fail only the former, and the run must go on to answer the rest.
  const std::string input = request(1, "fs.stat", R"({"path":"~"})") + request(2, "fs.list", R"({"path":"~/x"})") +
                            request(3, "fs.read", R"({"path":""})") + request(4, "fs.stat", R"({"path":"/dev/null"})");
  // One run without HOME and one with a relative value. Both expect the same answer, so a relative
  // HOME counts as none at all.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    std::optional<RunResult> r = serve_as(uid, input, {{"HOME", home}});
    if (!r) GTEST_SKIP() << "needs root and setpriv to run as a uid without a passwd entry";
    EXPECT_EQ(r->out, error_line(1, home_error) + "\n" + error_line(2, home_error) + "\n" +
                          params_refusal(3, "path must not be empty") + "\n" +
                          result_line(4, status_json("/dev/null", "other")) + "\n");
  }
}

// ---- fs.list and fs.stat end to end ----

TEST(FsList, Table) {
  Tree tree;
  if (tree.refused) GTEST_SKIP() << *tree.refused;
  const std::string listing = tree.listing(false);
  const std::string root = js(tree.root);
  // Cut at the NUL byte, this path would name the existing tree and be listed. The expected
  // failure, which has no errno, shows that the whole path is looked at.
  const std::string nul_path = tree.root + std::string(1, '\0') + "x";
  // HOME is the parent of the tree, so "~/tree" must give the same listing as the absolute path.
  // Errno 20 is ENOTDIR and 2 is ENOENT. Case 9 has two faults, a relative path and a `hidden` of
  // the wrong type; the answer names only the second, which fixes the order of the checks.
  expect_answers(
      {
          {"sorted by bytes, dot-files left out", "fs.list", R"({"path":)" + root + "}", result_line(1, listing)},
          {"hidden lists dot-files", "fs.list", R"({"path":)" + root + R"(,"hidden":true})",
           result_line(2, tree.listing(true))},
          {"hidden null", "fs.list", R"({"path":)" + root + R"(,"hidden":null})", result_line(3, listing)},
          {"through the home directory", "fs.list", R"({"path":"~/tree"})", result_line(4, listing)},
          {"empty directory", "fs.list", R"({"path":)" + js(tree.root + "/ab") + "}",
           result_line(5, R"({"entries":[]})")},
          {"a file", "fs.list", R"({"path":)" + js(tree.root + "/a") + "}",
           io_failure_line(6, "list", tree.root + "/a", 20)},
          {"missing", "fs.list", R"({"path":)" + js(tree.root + "/nope") + "}",
           io_failure_line(7, "list", tree.root + "/nope", 2)},
          {"NUL byte", "fs.list", R"({"path":)" + js(nul_path) + "}",
           io_failure_line(8, "list", nul_path, std::nullopt)},
          {"hidden read before the path is resolved", "fs.list", R"({"path":"x","hidden":"yes"})",
           params_refusal(9, "hidden must be a boolean")},
          {"no path", "fs.list", "{}", params_refusal(10, "missing required param: path")},
      },
      {{"HOME", tree.dir.path()}});
}

// Names that share long beginnings and differ past them, in any of the eight bytes compared
// together, by bytes above 0x7F, or by one being the other's beginning: ordered by their bytes.
TEST(FsList, LongSharedBeginningsSortByBytes) {
  TempDir dir;
  const std::string shared = "shared-beginning-";  // two words and a byte
  // With 17 shared bytes, a letter added directly falls at index 17, inside the third word of
  // eight, while the digit after "aaaaaaa" falls at index 24, the first byte of the fourth.
  // "shared-b" fills exactly one word and is also the beginning of "shared-beginning-", so an
  // equal first word alone must not count as an equal name.
  std::vector<std::string> names = {
      shared,
      shared + "a",
      shared + "Z",
      shared + "\xc3\x84",
      shared + "\xe2\x82\xac",
      shared + "aaaaaaa1",
      shared + "aaaaaaa0",
      shared + "aaaaaaa0b",
      shared + "aaaaaaa\xc3\x84",
      shared + "1aaaaaaa",
      shared.substr(0, 15),
      shared.substr(0, 16) + "\xc3\x84",
      "shared-b",
      "shared-c",
  };
  for (const std::string& name : names) write_file(dir / name, "");
  std::sort(names.begin(), names.end());  // std::string orders as unsigned bytes
  std::string listing = R"({"entries":[)";
  for (const std::string& name : names) {
    // An entry ends in a brace, so only the first one finds the opening bracket at the end and
    // goes without a comma.
    if (listing.back() != '[') listing += ',';
    // write_file leaves mode and time to the umask and the clock, so the expected values come from
    // the files themselves. The size is 0 for all.
    const struct stat status = lstat_of(dir / name);
    listing += entry_object("file", status.st_mode & 07777, status.st_mtime, name, 0);
  }
  listing += "]}";
  expect_answers({{"sorted by bytes", "fs.list", R"({"path":)" + js(dir.path()) + "}", result_line(1, listing)}});
}

TEST(FsList, ReadableButNotSearchableAsAnotherUser) {
  TempDir dir;
  // The other user has to pass through this directory to reach the two below it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const char* name : {"closed", "private"}) ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
  // The files go in before the modes are reduced: without search permission on `closed`, an owner
  // other than root could not create one there.
  write_file(dir / "closed/x", "");
  write_file(dir / "private/y", "");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
  // With mode 0644 the names in `closed` can be read but their status cannot, so the entry is left
  // out and the list is empty, not an error. With 0700 the other user cannot even open `private`,
  // which fails with EACCES (13).
  std::optional<RunResult> r = serve_as(NOBODY, request(1, "fs.list", R"({"path":)" + js(dir / "closed") + "}") +
                                                    request(2, "fs.list", R"({"path":)" + js(dir / "private") + "}"));
  if (!r) GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
  EXPECT_EQ(r->out,
            result_line(1, R"({"entries":[]})") + "\n" + io_failure_line(2, "list", dir / "private", 13) + "\n");
}

TEST(FsStat, Table) {
  Tree tree;
  if (tree.refused) GTEST_SKIP() << *tree.refused;
  const std::string r = tree.root + "/";
  const auto link_mode = lstat_of(r + "dirlink").st_mode & 07777;
  // Cut at the NUL byte this would be /tmp, which normally exists, and the call would wrongly
  // succeed.
  const std::string nul_path = "/tmp" + std::string(1, '\0') + "x";
  // Links are described and not followed, hence kind symlink for the link to a directory. The mode
  // 2541 is octal 04755 in decimal, the form in which JSON carries it. A failure names the path
  // after ~ was expanded, and a path below a regular file gives ENOTDIR (20), not ENOENT.
  expect_answers(
      {
          {"root directory", "fs.stat", R"({"path":"/"})", result_line(1, status_json("/", "dir"))},
          {"home directory", "fs.stat", R"({"path":"~"})", result_line(2, status_json(tree.dir.path(), "dir"))},
          {"link to a directory", "fs.stat", R"({"path":"~/tree/dirlink"})",
           result_line(3, entry_object("symlink", link_mode, T, std::nullopt, 2, "ab"))},
          {"dangling link", "fs.stat", R"({"path":)" + js(r + "dangling") + "}",
           result_line(4, entry_object("symlink", link_mode, T, std::nullopt, 14, "missing/target"))},
          {"set-uid file", "fs.stat", R"({"path":)" + js(r + "setuid") + "}",
           result_line(5, entry_object("file", 2541, T, std::nullopt, 2))},
          {"before 1970", "fs.stat", R"({"path":)" + js(r + "old") + "}",
           result_line(6, entry_object("file", 0644, -1, std::nullopt, 0))},
          {"character device", "fs.stat", R"({"path":"/dev/null"})", result_line(7, status_json("/dev/null", "other"))},
          {"missing, with the expanded path", "fs.stat", R"({"path":"~/nope"})",
           io_failure_line(8, "stat", tree.dir / "nope", 2)},
          {"below a file", "fs.stat", R"({"path":)" + js(r + "a/x") + "}", io_failure_line(9, "stat", r + "a/x", 20)},
          {"NUL byte", "fs.stat", R"({"path":)" + js(nul_path) + "}",
           io_failure_line(10, "stat", nul_path, std::nullopt)},
          {"no params", "fs.stat", "null", params_refusal(11, "missing required param: path")},
          {"path null", "fs.stat", R"({"path":null})", params_refusal(12, "path must be a string")},
          {"path a number", "fs.stat", R"({"path":5})", params_refusal(13, "path must be a string")},
          {"relative", "fs.stat", R"({"path":"docs/a.txt"})",
           params_refusal(14, "path \"docs/a.txt\" must be absolute or start with ~/")},
      },
      {{"HOME", tree.dir.path()}});
}

// ---- fs.read end to end ----

// Standard Base64 with padding, decoded without the helper's tables; nullopt when malformed.
std::optional<std::string> decode_base64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int value_of[256];
  // -1 marks bytes outside the alphabet. That includes '=', which is why the loop has to test for
  // padding before it rejects negative values.
  std::fill(std::begin(value_of), std::end(value_of), -1);
  for (std::size_t v = 0; v < alphabet.size(); ++v)
    value_of[static_cast<unsigned char>(alphabet[v])] = static_cast<int>(v);
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t bits = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = value_of[static_cast<unsigned char>(c)];
      // Padding counts only in the third or fourth place of the last group. Once one '=' was seen,
      // any other character is malformed: "YW=I" is refused, "YQ==" is accepted.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v = 0;
      } else if (v < 0 || pad > 0) {
        return std::nullopt;
      }
      // Collects four values of six bits into 24. "YWI=" gives 24, 22, 8 and 0, that is 0x616200;
      // with one pad the first two bytes are taken, 0x61 and 0x62, "ab".
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    for (int k = 0; k < 3 - pad; ++k) out += static_cast<char>((bits >> (16 - 8 * k)) & 0xff);
  }
  return out;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same bytes come out on every
  // run and platform.
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

TEST(FsRead, Table) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  write_file(dir / "two", "ab");
  const std::string ten = js(dir / "ten");
  const std::string nul_path = dir / "ten" + std::string(1, '\0');
  auto read_result = [](int id, const std::string& data, bool eof) {
    return result_line(id, R"({"data":")" + data + R"(","eof":)" + (eof ? "true" : "false") + "}");
  };
  // `eof` tells whether the window reaches the size the system reports: bytes 8 to 10 of ten do,
  // an empty window at 10 does, one at 0 does not. /dev/zero reports size 0, so it is true there
  // although data was returned. An offset of 2^63 does not fit a signed 64-bit file offset and
  // gives EINVAL (22). The last cases fix the order: path present, then offset and len, then path
  // resolution.
  expect_answers({
      {"whole small file", "fs.read", R"({"path":)" + ten + "}", read_result(1, "MDEyMzQ1Njc4OQ==", true)},
      {"two bytes, one pad", "fs.read", R"({"path":)" + js(dir / "two") + "}", read_result(2, "YWI=", true)},
      {"short window", "fs.read", R"({"path":)" + ten + R"(,"len":5})", read_result(3, "MDEyMzQ=", false)},
      {"window past the end", "fs.read", R"({"path":)" + ten + R"(,"offset":8,"len":3})", read_result(4, "ODk=", true)},
      {"len 0 before the end", "fs.read", R"({"path":)" + ten + R"(,"len":0})", read_result(5, "", false)},
      {"len 0 at the end", "fs.read", R"({"path":)" + ten + R"(,"offset":10,"len":0})", read_result(6, "", true)},
      {"offset past the end", "fs.read", R"({"path":)" + ten + R"(,"offset":20})", read_result(7, "", true)},
      {"offset null is 0", "fs.read", R"({"path":)" + ten + R"(,"offset":null,"len":2})",
       read_result(8, "MDE=", false)},
      {"device of size 0", "fs.read", R"({"path":"/dev/zero","len":3})", read_result(9, "AAAA", true)},
      {"offset 2^63", "fs.read", R"({"path":)" + ten + R"(,"offset":9223372036854775808})",
       io_failure_line(10, "read", dir / "ten", 22)},
      {"directory", "fs.read", R"({"path":)" + js(dir.path()) + "}",
       error_line(11, R"({"code":-32000,"message":)" + js("read " + dir.path() + ": Is a directory") + "}")},
      {"missing", "fs.read", R"({"path":)" + js(dir / "nope") + "}", io_failure_line(12, "read", dir / "nope", 2)},
      {"NUL byte", "fs.read", R"({"path":)" + js(nul_path) + "}", io_failure_line(13, "read", nul_path, std::nullopt)},
      {"offset with a fraction", "fs.read", R"({"path":"/x","offset":2.0})",
       params_refusal(14, "offset must be a non-negative integer")},
      {"negative offset", "fs.read", R"({"path":"/x","offset":-1})",
       params_refusal(15, "offset must be a non-negative integer")},
      {"offset as text", "fs.read", R"({"path":"/x","offset":"5"})", params_refusal(16, "offset must be a number")},
      {"len read before the path is resolved", "fs.read", R"({"path":"x","len":true})",
       params_refusal(17, "len must be a number")},
      {"path read first", "fs.read", R"({"offset":-1})", params_refusal(18, "missing required param: path")},
  });
}

TEST(FsRead, WindowsDecodeToTheFileBytes) {
  TempDir dir;
  // One window holds at most 1048576 bytes. The first file fills it exactly and must already
  // report the end; the second has one byte more, which takes a second request at offset 1048576.
  const std::string mib = random_bytes(1048576, 1);
  const std::string mib1 = random_bytes(1048577, 2);
  write_file(dir / "mib", mib);
  write_file(dir / "mib1", mib1);
  struct Case {
    const char* label;
    std::string params;
    std::string bytes;
    bool eof;
  };
  std::vector<Case> cases = {
      {"a full window that ends the file", R"({"path":)" + js(dir / "mib") + "}", mib, true},
      {"a full window before the end", R"({"path":)" + js(dir / "mib1") + "}", mib1.substr(0, 1048576), false},
      {"the last byte", R"({"path":)" + js(dir / "mib1") + R"(,"offset":1048576})", mib1.substr(1048576), true},
      {"len above the limit", R"({"path":)" + js(dir / "mib1") + R"(,"len":5000000})", mib1.substr(0, 1048576), false},
      {"device: a full window of zeros", R"({"path":"/dev/zero"})", std::string(1048576, '\0'), true},
  };
  // Reads of a few kilobytes each, most not a multiple of 3: bytes carry over between reads.
  if (std::string symbols = read_file_text("/proc/kallsyms"); !symbols.empty()) {
    // Files in /proc report size 0, so `eof` is expected to be true even where len cuts the text
    // short. If the file cannot be read or is empty, the case is left out.
    cases.push_back({"short reads", R"({"path":"/proc/kallsyms","len":300000})", symbols.substr(0, 300000), true});
  }
  // The sizes 0 to 7 cover every remainder by 3, and so each form of padding, with and without
  // full groups before it.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 100, 65537}) {
    const std::string name = "random" + std::to_string(n);
    cases.push_back(
        {"random bytes", R"({"path":)" + js(dir / name) + "}", random_bytes(n, static_cast<std::uint32_t>(n)), true});
    write_file(dir / name, cases.back().bytes);
  }
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) input += request(static_cast<int>(i + 1), "fs.read", cases[i].params);
  std::vector<std::string> lines = answers(input);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto response = json::parse(lines[i]);
    ASSERT_TRUE(response.ok()) << cases[i].label;
    // Points into `response`, which therefore has to live until the end of the loop body.
    const json::Value* result = response.value().find("result");
    ASSERT_NE(result, nullptr) << cases[i].label << ": " << lines[i].substr(0, 200);
    std::optional<std::string> bytes = decode_base64(result->find("data")->as_string());
    // Compared inside EXPECT_TRUE, so a mismatch prints the label and size and not a megabyte of
    // data. Malformed Base64 is nullopt, which equals no expected string.
    EXPECT_TRUE(bytes == cases[i].bytes) << cases[i].label << " (" << cases[i].bytes.size() << " bytes)";
    EXPECT_EQ(result->find("eof")->as_bool(), cases[i].eof) << cases[i].label;
  }
}

// A 32-bit executable holds sizes and offsets in 32 bits unless told otherwise, and times in
// 32 bits with older C libraries: a sparse file of 5 GiB whose last bytes lie past 2^32, with a
// modification time past 2038 (and past 2^32 seconds), must come out exact in every method.
TEST(LargeFile, OffsetsSizesAndTimesPast32Bits) {
  TempDir dir;
  const std::string path = dir / "sparse";
  // 5368709127. Cut to 32 bits it would be 1073741831, which lies in the hole, so a read there
  // would give zeros and not the tail.
  const std::uint64_t tail_at = (std::uint64_t{5} << 30) + 7;
  const std::string tail = "past four gibibytes";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Writing far past the end of the empty file leaves a hole that reads as zeros and normally
  // takes no disk space.
  const ssize_t wrote = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(tail_at));
  ::close(fd);
  ASSERT_EQ(wrote, static_cast<ssize_t>(tail.size()));
  const std::uint64_t size = tail_at + tail.size();
  // 2^31 is the first second a signed 32-bit time cannot hold; 2^32 + 5 would come out as 5 if cut
  // to 32 bits.
  for (const std::int64_t mtime : {std::int64_t{2147483648}, std::int64_t{4294967301}}) {
    SCOPED_TRACE(mtime);
    set_mtime(path, mtime);
    const std::string p = js(path);
    // The third request starts two bytes before the tail and expects two zeros and the 19 bytes of
    // text: 21 bytes, 28 characters without padding. The fourth starts at exactly 2^32, inside the
    // hole and far from the end, so `eof` is false.
    std::vector<std::string> lines = answers(
        request(1, "fs.stat", R"({"path":)" + p + "}") + request(2, "fs.list", R"({"path":)" + js(dir.path()) + "}") +
        request(3, "fs.read", R"({"path":)" + p + R"(,"offset":)" + std::to_string(tail_at - 2) + "}") +
        request(4, "fs.read", R"({"path":)" + p + R"(,"offset":4294967296,"len":3})"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], result_line(1, entry_object("file", 0644, mtime, std::nullopt, size)));
    EXPECT_EQ(lines[1], result_line(2, R"({"entries":[)" + entry_object("file", 0644, mtime, "sparse", size) + "]}"));
    EXPECT_EQ(lines[2], result_line(3, R"({"data":"AABwYXN0IGZvdXIgZ2liaWJ5dGVz","eof":true})"));
    EXPECT_EQ(lines[3], result_line(4, R"({"data":"AAAA","eof":false})"));
  }
}

TEST(FsRead, FilesWithNothingToGiveAnswerAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test. This side
  // stays open until the helper has finished, since closing it would hang up the side being read.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string tty = ::ptsname(terminal);

  ServeProcess helper;
  helper.send(request(1, "fs.read", R"({"path":)" + js(dir / "fifo") + "}"));
  // Opening a FIFO for reading normally waits for a writer, so an answer within five seconds shows
  // that the helper does not wait. Errno 29 is ESPIPE: a FIFO has no offsets.
  EXPECT_EQ(helper.read_line(std::chrono::seconds(5)), io_failure_line(1, "read", dir / "fifo", 29))
      << "a FIFO without a writer";
  helper.send(request(2, "fs.read", R"({"path":)" + js(tty) + "}"));
  std::optional<std::string> line = helper.read_line(std::chrono::seconds(5));
  ASSERT_TRUE(line.has_value()) << "a terminal with nothing to read";
  // Only the beginning of the answer and the operation are compared, so any errno is accepted for
  // the terminal; what counts is that a failure arrives in time.
  EXPECT_EQ(line->rfind(R"({"error":{"code":-32000,"data":{"errno":)", 0), 0u) << *line;
  EXPECT_NE(line->find(R"("op":"read")"), std::string::npos) << *line;
  EXPECT_EQ(helper.finish(), 0);
  ::close(terminal);
}

}  // namespace
}  // namespace ivra::testing
