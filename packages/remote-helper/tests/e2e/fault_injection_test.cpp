// Install and uninstall with failing system calls: the preloaded library of tests/faults fails
// (or SIGKILLs the helper at) the n-th call of one function, for every n that the undisturbed
// run makes, and the test checks the message, the exit status and that each of the three files
// is whole under its name, old or new, with no temporary left behind.
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "install.h"
#include "support.h"

namespace ivra::testing {
namespace {

namespace fs = std::filesystem;

#ifdef __linux__

// The step of install a call belongs to. After a failure or a kill there, the files of earlier
// steps are new and the others as they were; DONE is a finished install.
enum Stage { DIR_STAGE, HELPER, MANIFEST, BIN, SHIM, DONE };

// What a failing call does to the install.
enum Effect {
  STOPS,          // install fails at this step
  IGNORED,        // install goes on and succeeds
  FIRST_IGNORED,  // the first such call on the file is taken over by another way; later ones stop
};

enum Scenario : unsigned {
  FIRST = 1,  // nothing installed yet
  AGAIN = 2,  // an older install present; the data copy falls back to read and write
  SAME = 4,   // --from names the installed helper itself
  ALL = FIRST | AGAIN | SAME,
};

// One call site of install: the call, the file it works on (a glob: H is the home directory,
// D the install directory, S the source), its step and what a failure there does.
struct Site {
  const char* call;
  const char* target;
  Stage stage;
  unsigned scenarios;
  bool temp_made = false;  // the step's temporary exists when the call is made
  Effect effect = STOPS;
};

const Site INSTALL_SITES[] = {
    {"mkdir", "H/.local", DIR_STAGE, FIRST},
    {"mkdir", "H/.local/share", DIR_STAGE, FIRST},
    {"mkdir", "D", DIR_STAGE, ALL},
    {"unlink", "D/.ivra-helper.tmp.*", HELPER, FIRST | AGAIN, false, IGNORED},  // a stale one of this pid
    {"open", "S", HELPER, FIRST | AGAIN},
    {"open", "D/.ivra-helper.tmp.*", HELPER, FIRST | AGAIN},
    // Nothing copied yet: read and write take over, as where the kernel cannot copy.
    {"copy_file_range", "D/.ivra-helper.tmp.*", HELPER, FIRST, true, FIRST_IGNORED},
    {"read", "S", HELPER, AGAIN, true},
    {"write", "D/.ivra-helper.tmp.*", HELPER, AGAIN, true},
    {"fsync", "D/.ivra-helper.tmp.*", HELPER, FIRST | AGAIN, true},
    {"close", "D/.ivra-helper.tmp.*", HELPER, FIRST | AGAIN, true},
    {"close", "S", HELPER, FIRST | AGAIN, true, IGNORED},  // the source, only read
    {"chmod", "D/.ivra-helper.tmp.*", HELPER, FIRST | AGAIN, true},
    {"rename", "D/.ivra-helper.tmp.*", HELPER, FIRST | AGAIN, true},
    {"chmod", "D/ivra-helper", HELPER, SAME},
    {"unlink", "D/.helper.json.tmp.*", MANIFEST, ALL, false, IGNORED},
    {"open", "D/.helper.json.tmp.*", MANIFEST, ALL},
    {"fchmod", "D/.helper.json.tmp.*", MANIFEST, AGAIN | SAME, true},  // keeps the old file's mode
    {"write", "D/.helper.json.tmp.*", MANIFEST, ALL, true},
    {"fsync", "D/.helper.json.tmp.*", MANIFEST, ALL, true},
    {"close", "D/.helper.json.tmp.*", MANIFEST, ALL, true},
    {"rename", "D/.helper.json.tmp.*", MANIFEST, ALL, true},
    {"mkdir", "D/bin", BIN, ALL},
    {"unlink", "D/bin/.ivra.tmp.*", SHIM, ALL, false, IGNORED},
    {"open", "D/bin/.ivra.tmp.*", SHIM, ALL},
    {"write", "D/bin/.ivra.tmp.*", SHIM, ALL, true},
    {"fsync", "D/bin/.ivra.tmp.*", SHIM, ALL, true},
    {"close", "D/bin/.ivra.tmp.*", SHIM, ALL, true},
    {"chmod", "D/bin/.ivra.tmp.*", SHIM, ALL, true},
    {"rename", "D/bin/.ivra.tmp.*", SHIM, ALL, true},
};

const int ERRNOS[] = {ENOSPC, EIO, EACCES};

mode_t mode_of(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What the preloaded library wrote: every watched call in order, with its outcome.
struct FaultLog {
  struct Entry {
    std::string call, path, outcome;  // outcome: "ok", an errno number or "kill"
  };
  std::vector<Entry> entries;

  static FaultLog read(const std::string& path) {
    FaultLog log;
    std::istringstream lines(read_file_text(path));
    for (std::string line; std::getline(lines, line);) {
      std::size_t first = line.find(' '), last = line.rfind(' ');
      log.entries.push_back({line.substr(0, first), line.substr(first + 1, last - first - 1), line.substr(last + 1)});
    }
    return log;
  }

  int fault_count() const {
    int n = 0;
    for (const Entry& e : entries) n += e.outcome != "ok";
    return n;
  }

  // The first fault injected into `call`.
  const Entry* fault(const std::string& call) const {
    for (const Entry& e : entries) {
      if (e.call == call && e.outcome != "ok") return &e;
    }
    return nullptr;
  }
};

// One watched call of an undisturbed install: the n-th call of its name, and its table row.
struct Point {
  std::string call;
  long n = 0;
  const Site* site = nullptr;
  bool first_on_site = false;
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  FaultInjectionTest()
      : root_(fs::canonical(tmp_.path()).string()),
        home_(root_ + "/home"),
        dir_(home_ + "/.local/share/ivra"),
        bin_(dir_ + "/bin"),
        layout_(install_layout(dir_)),
        log_(root_ + "/faults.log") {}

  // Runs the helper with `args` and the fault rules, and reads the log.
  RunResult helper(const std::vector<std::string>& args, const std::string& rules, FaultLog& log) {
    fs::remove(log_);
    RunResult r = run(args, RunOptions{.env = fault_env(rules), .cwd = root_});
    log = FaultLog::read(log_);
    return r;
  }

  EnvChanges fault_env(const std::string& rules) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer build of the helper insists on its runtime coming first in the library list.
    // The exit-time leak scan would take most of each of these hundred runs; the other tests
    // run the same paths with it.
    return {{"HOME", home_},
            {"LD_PRELOAD", IVRA_FAULT_LIB},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0"},
            {"IVRA_FAULTS", rules},
            {"IVRA_FAULT_UNDER", root_},
            {"IVRA_FAULT_LOG", log_}};
  }

  // The installed state before the run: nothing, or an older install with a manifest of mode
  // 0600 and, for SAME, a helper of mode 0644 that is also the source.
  void prepare(Scenario scenario) {
    fs::remove_all(home_);
    fs::create_directory(home_);
    source_ = root_ + "/build-of-the-helper";
    write_file(source_, "second build");
    if (scenario == FIRST) return;
    fs::create_directories(bin_);
    write_file(layout_.helper, "first build");
    ::chmod(layout_.helper.c_str(), scenario == SAME ? 0644 : 0755);
    write_file(layout_.manifest, old_manifest());
    ::chmod(layout_.manifest.c_str(), 0600);
    write_file(layout_.shim, "#!/bin/sh\n# an older shim\n");
    ::chmod(layout_.shim.c_str(), 0755);
    if (scenario == SAME) source_ = layout_.helper;
  }

  static std::string old_manifest() {
    return encode_manifest({.version = "0.1.0", .installed_at = "2000-01-01T00:00:00Z", .installed_by = "old"});
  }

  std::vector<std::string> install_args() const { return {"install", "--from", source_, "--by", "new"}; }

  std::string expand(const std::string& glob) const {
    if (glob == "S") return source_;
    if (glob.starts_with("H")) return home_ + glob.substr(1);
    return dir_ + glob.substr(1);
  }

  const Site* site_of(Scenario scenario, const std::string& call, const std::string& path) const {
    for (const Site& site : INSTALL_SITES) {
      if ((site.scenarios & scenario) != 0 && call == site.call &&
          ::fnmatch(expand(site.target).c_str(), path.c_str(), 0) == 0) {
        return &site;
      }
    }
    return nullptr;
  }

  // "ivra-helper: {op} {path}: {error}" for a failure at `stage`.
  std::string message(Scenario scenario, Stage stage, int e) const {
    const char* op = stage == DIR_STAGE || stage == BIN    ? "mkdir"
                     : stage == MANIFEST                   ? "write"
                     : stage == HELPER && scenario == SAME ? "chmod"
                                                           : "install";
    const std::string& path = stage == DIR_STAGE  ? dir_
                              : stage == BIN      ? bin_
                              : stage == HELPER   ? layout_.helper
                              : stage == MANIFEST ? layout_.manifest
                                                  : layout_.shim;
    return "ivra-helper: " + std::string(op) + " " + path + ": " + os_error_text(e) + "\n";
  }

  // Each of the three files is whole: new when its stage came before `reached`, else as it was.
  void expect_files(Scenario scenario, Stage reached) const {
    const bool helper_new = reached > HELPER, manifest_new = reached > MANIFEST, shim_new = reached > SHIM;
    if (helper_new) {
      EXPECT_EQ(read_file_text(layout_.helper), scenario == SAME ? "first build" : "second build");
      EXPECT_EQ(mode_of(layout_.helper), 0755u);
    } else if (scenario == FIRST) {
      EXPECT_FALSE(fs::exists(layout_.helper));
    } else {
      EXPECT_EQ(read_file_text(layout_.helper), "first build");
      EXPECT_EQ(mode_of(layout_.helper), scenario == SAME ? 0644u : 0755u);
    }
    if (manifest_new) {
      EXPECT_TRUE(
          std::regex_match(read_file_text(layout_.manifest),
                           std::regex("\\{\n  \"version\": \"0\\.2\\.0\",\n  \"installed_at\": \"[-0-9T:]+Z\",\n"
                                      "  \"installed_by\": \"new\"\n\\}\n")));
      EXPECT_EQ(mode_of(layout_.manifest), scenario == FIRST ? 0666 & ~current_umask() : 0600u);
    } else if (scenario == FIRST) {
      EXPECT_FALSE(fs::exists(layout_.manifest));
    } else {
      EXPECT_EQ(read_file_text(layout_.manifest), old_manifest());
      EXPECT_EQ(mode_of(layout_.manifest), 0600u);
    }
    if (shim_new) {
      EXPECT_EQ(read_file_text(layout_.shim), std::string(SHIM_SCRIPT));
      EXPECT_EQ(mode_of(layout_.shim), 0755u);
    } else if (scenario == FIRST) {
      EXPECT_FALSE(fs::exists(layout_.shim));
    } else {
      EXPECT_EQ(read_file_text(layout_.shim), "#!/bin/sh\n# an older shim\n");
    }
  }

  // The names that look like temporaries, in the install directory and bin.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const std::string& d : {dir_, bin_}) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(d, ignored)) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) found.push_back(entry.path());
      }
    }
    return found;
  }

  // The calls of an undisturbed install, each matched to its row; every row of the scenario
  // must be among them. Calls that `base_rules` fail throughout are left out.
  std::vector<Point> census(Scenario scenario, const std::string& base_rules) {
    prepare(scenario);
    FaultLog log;
    RunResult clean = helper(install_args(), base_rules, log);
    EXPECT_EQ(clean.status, 0) << clean.err;
    std::map<std::string, long> counts;
    std::set<const Site*> seen;
    std::vector<Point> points;
    for (const FaultLog::Entry& entry : log.entries) {
      const long n = ++counts[entry.call];
      if (entry.outcome != "ok") continue;
      const Site* site = site_of(scenario, entry.call, entry.path);
      if (site == nullptr) {
        ADD_FAILURE() << "a call missing from the table: " << entry.call << " " << entry.path;
        continue;
      }
      points.push_back({entry.call, n, site, seen.insert(site).second});
    }
    for (const Site& site : INSTALL_SITES) {
      if ((site.scenarios & scenario) != 0) {
        EXPECT_EQ(seen.count(&site), 1u) << "never reached: " << site.call << " " << site.target;
      }
    }
    return points;
  }

  // Runs the install with the n-th call of `point` failing with `e` and checks the outcome. With
  // `cleanup_fails` every unlink fails as well, so a temporary that was made stays behind.
  void fail_at(Scenario scenario, const std::string& base_rules, const Point& point, int e, bool cleanup_fails) {
    std::string rules = point.call + ":" + std::to_string(point.n) + ":" + std::to_string(e);
    if (!base_rules.empty()) rules += "," + base_rules;
    if (cleanup_fails) rules += ",unlink:*:" + std::to_string(EACCES);
    SCOPED_TRACE(rules + " on " + point.site->target);
    prepare(scenario);
    FaultLog log;
    RunResult r = helper(install_args(), rules, log);
    const FaultLog::Entry* fault = log.fault(point.call);
    ASSERT_NE(fault, nullptr) << r.err;
    ASSERT_EQ(site_of(scenario, fault->call, fault->path), point.site) << fault->path;

    const Stage stage = point.site->stage;
    if (point.site->effect == IGNORED || (point.site->effect == FIRST_IGNORED && point.first_on_site)) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      expect_files(scenario, DONE);
      EXPECT_EQ(temporaries(), std::vector<std::string>{});
      return;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message(scenario, stage, e));
    expect_files(scenario, stage);
    if (cleanup_fails && point.site->temp_made) {
      const std::vector<std::string> left = temporaries();
      const char* glob = stage == HELPER     ? "D/.ivra-helper.tmp.*"
                         : stage == MANIFEST ? "D/.helper.json.tmp.*"
                                             : "D/bin/.ivra.tmp.*";
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(::fnmatch(expand(glob).c_str(), left[0].c_str(), 0), 0) << left[0];
    } else {
      EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
  }

  // Fails every call of the census in turn, rotating the errors; every other run also keeps
  // the failed step's temporary from being deleted.
  void fail_everywhere(Scenario scenario, const std::string& base_rules, std::optional<Stage> only = std::nullopt) {
    int i = 0;
    for (const Point& point : census(scenario, base_rules)) {
      if (only && point.site->stage != *only) continue;
      fail_at(scenario, base_rules, point, ERRNOS[i % 3], point.call != "unlink" && i % 2 == 1);
      ++i;
    }
  }

  TempDir tmp_;
  const std::string root_, home_, dir_, bin_;
  const InstallLayout layout_;
  const std::string log_;
  std::string source_;
};

TEST_F(FaultInjectionTest, FirstInstallFailingAtEveryCall) { fail_everywhere(FIRST, ""); }

// EXDEV throughout, as between two file systems: the copy goes through read and write.
TEST_F(FaultInjectionTest, ReinstallFailingAtEveryCall) { fail_everywhere(AGAIN, "copy_file_range:*:18"); }

// Only the helper's step differs from a reinstall.
TEST_F(FaultInjectionTest, SameFileInstallFailingAtEveryCall) { fail_everywhere(SAME, "", HELPER); }

// A kill at the first call of every site: each name holds the old file or the new one, whole,
// whatever temporaries remain; a later install succeeds beside them.
TEST_F(FaultInjectionTest, ReinstallKilledAtEveryCall) {
  const std::string base_rules = "copy_file_range:*:18";
  for (const Point& point : census(AGAIN, base_rules)) {
    if (!point.first_on_site) continue;
    const std::string rules = point.call + ":" + std::to_string(point.n) + ":kill," + base_rules;
    SCOPED_TRACE(rules + " on " + point.site->target);
    prepare(AGAIN);
    FaultLog log;
    RunResult r = helper(install_args(), rules, log);
    ASSERT_NE(log.fault(point.call), nullptr) << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL);
    expect_files(AGAIN, point.site->stage);
  }
  FaultLog log;
  RunResult r = helper(install_args(), "", log);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_files(AGAIN, DONE);
}

// uninstall --yes: the n-th unlink fails (or the helper is killed there) after the plan was
// printed; what came before is removed, the rest is untouched.
TEST_F(FaultInjectionTest, UninstallFailingAtEveryCall) {
  struct Case {
    const char* rules;
    int removed;                // files removed before the failing call, in plan order
    std::optional<int> errnum;  // the reported failure; none when the run succeeds or is killed
  };
  const Case cases[] = {
      {"unlink:1:28", 0, ENOSPC},
      {"unlink:2:5", 1, EIO},
      {"unlink:3:13", 2, EACCES},
      {"unlink:1:5", 0, EIO},
      {"unlink:2:13", 1, EACCES},
      {"unlink:3:28", 2, ENOSPC},
      // bin stays; the removal still succeeds
      {"rmdir:1:13", 3, {}},
      {"unlink:1:kill", 0, {}},
      {"unlink:2:kill", 1, {}},
      {"unlink:3:kill", 2, {}},
      {"rmdir:1:kill", 3, {}},
  };
  const std::vector<std::string> paths = uninstall_plan(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    prepare(AGAIN);
    FaultLog log;
    RunResult r = helper({"uninstall", "--yes"}, c.rules, log);
    ASSERT_EQ(log.fault_count(), 1);
    const bool killed = std::string(c.rules).ends_with("kill");
    std::string plan = "ivra-helper uninstall would remove:\n";
    for (const std::string& p : paths) plan += "  " + p + "\n";
    if (killed) {
      EXPECT_EQ(r.status, 128 + SIGKILL);
    } else if (c.errnum) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, plan);
      EXPECT_EQ(r.err, "ivra-helper: remove " + paths[c.removed] + ": " + os_error_text(*c.errnum) + "\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, plan + "\nremoved " + paths[0] + "\nremoved " + paths[1] + "\nremoved " + paths[2] + "\n");
      EXPECT_TRUE(fs::is_directory(bin_));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fs::exists(paths[i]), i >= c.removed) << paths[i];
    if (c.removed < 2) {
      EXPECT_EQ(read_file_text(layout_.manifest), old_manifest());
    }
    if (c.removed < 3) {
      EXPECT_EQ(read_file_text(layout_.shim), "#!/bin/sh\n# an older shim\n");
    }
  }
}

// uninstall.apply answers a failed removal with the io failure, and serve goes on.
TEST_F(FaultInjectionTest, UninstallMethodFailureKeepsServing) {
  prepare(AGAIN);
  ServeProcess serve(fault_env("unlink:2:5"));
  serve.send(R"({"jsonrpc":"2.0","id":1,"method":"uninstall.apply"})"
             "\n");
  EXPECT_EQ(serve.read_line(), R"({"error":{"code":-32000,"data":{"errno":5,"op":"remove","path":")" +
                                   layout_.manifest + R"("},"message":"remove )" + layout_.manifest + ": " +
                                   os_error_text(EIO) + R"("},"id":1,"jsonrpc":"2.0"})");
  serve.send(R"({"jsonrpc":"2.0","id":2,"method":"uninstall.apply"})"
             "\n");
  EXPECT_EQ(serve.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{"removed":[")" + layout_.manifest + R"(",")" +
                                   layout_.shim + R"("]}})");
  EXPECT_EQ(serve.finish(), 0);
  EXPECT_FALSE(fs::exists(bin_));
}

// A line that failed part-way ends the protocol's output: anything written after it would land
// inside it. The first tick is cut short, by the fault library's `rules` or by a file size limit
// on standard output; the answer to hello that follows must not be written, and serve stops with
// the failure `error`.
void expect_nothing_after_a_cut_line(const std::string& rules, bool size_limit, int error) {
  const std::string answer = result_line(1, R"({"interval_ms":250,"ok":true})") + "\n";
  const std::string tick_start = R"({"jsonrpc":"2.0","method":"stats.tick","params":{)";
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  const std::string out = root + "/out";
  EnvChanges env;
  if (!rules.empty()) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env = {{"LD_PRELOAD", IVRA_FAULT_LIB},
           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
           {"IVRA_FAULTS", rules},
           {"IVRA_FAULT_UNDER", root}};
  }
  ServeProcess serve(ServeOptions{.env = env, .output_path = out});
  if (size_limit) {
    const rlim_t limit = answer.size() + tick_start.size() + 10;
    const struct rlimit cap = {limit, limit};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_FSIZE, &cap, nullptr), 0);
  }
  serve.send(request(1, "stats.subscribe", R"({"interval_ms":250})"));
  // Until the first tick has begun to go out (a guard against a hang, not a timing check).
  for (int waited = 0; waited < 2000 && fs::file_size(out) <= answer.size(); ++waited) ::usleep(10000);
  serve.send(request(2, "hello"));
  EXPECT_EQ(serve.finish(), 2);
  EXPECT_EQ(serve.err(), "ivra-helper: serve: " + os_error_text(error) + "\n");
  const std::string written = read_file_text(out);
  ASSERT_GT(written.size(), answer.size());
  EXPECT_EQ(written.substr(0, answer.size()), answer);
  const std::string cut = written.substr(answer.size());
  EXPECT_EQ(cut.substr(0, tick_start.size()), tick_start);
  EXPECT_EQ(cut.find('\n'), std::string::npos) << "a line after the cut one: " << cut;
}

// The answer to stats.subscribe goes out by write (its text holds its line feed); writev 1 is
// the first tick, in two pieces: half of it goes out, then the rest fails.
TEST_F(FaultInjectionTest, NothingFollowsALineCutByWritev) {
  expect_nothing_after_a_cut_line("writev:1:short,writev:2:5", false, EIO);
}

// Needs no preloaded library, so it also runs against a static executable.
// The helper starts with SIGXFSZ as a shell leaves it (tests/support), so a write past the limit
// fails with EFBIG only because the helper ignores the signal itself.
TEST(OutputAfterACutLine, NothingFollowsALineCutByAFileSizeLimit) { expect_nothing_after_a_cut_line("", true, EFBIG); }

#else

TEST(FaultInjectionTest, NeedsLinux) { GTEST_SKIP() << "the fault library preloads with LD_PRELOAD"; }

#endif

}  // namespace
}  // namespace ivra::testing
